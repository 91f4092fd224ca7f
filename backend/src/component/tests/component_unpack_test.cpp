// Unpacking with its limits and refusals, tier layouts, activation with its
// pruning, and removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/text.h"
#include "component/component_download.h"
#include "component/component_store.h"
#include "component/component_unpack.h"
#include "component/verify.h"
#include "temp_dir.h"
#include "translate/service.h"
#include "zip_fixture.h"

using namespace testing_support;
using vorelin::Json;

namespace {
fs::path comp(const TempBase& t, const std::string& id) { return t.data_dir() / "components" / id; }

// Stages a package for `id` (and `tier`) as the finish step would leave it.
void stage(const TempBase& t, const std::string& id, const std::vector<ZipEntry>& entries,
           const std::string& tier = "") {
  // The finish step is bypassed, so no hash is checked. The names are the ones unpacking looks
  // for: "search" gives search.zip, "translate" with "zh-ja" gives translate-zh-ja.zip.
  write_zip(comp(t, id) / (tier.empty() ? id + ".zip" : id + "-" + tier + ".zip"), entries);
}

// Relative paths, with "/" after a folder so that an empty one is told from a file. Sorted,
// because directory iteration has no fixed order. A missing `dir` throws instead of giving an
// empty list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(UnpackLimits, DeclaredSizesAgainstTheLimits) {
  component::UnpackLimits limits;
  // Written out instead of read from `limits`, so a changed default makes these cases fail. 300 +
  // 300 + 200 MiB is exactly the total allowed, and one byte more is refused. Only numbers are
  // passed, so no large archive is needed.
  const uint64_t mib300 = 314572800, mib800 = 838860800;
  struct Case {
    std::vector<uint64_t> sizes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{mib300}, nullptr},
      {{mib300 + 1}, "组件包内有超大文件，已中止"},
      {{mib300, mib300, mib800 - 2 * mib300}, nullptr},
      {{mib300, mib300, mib800 - 2 * mib300 + 1}, "组件包解压后过大，已中止"},
      {{UINT64_MAX}, "组件包内有超大文件，已中止"},
  };
  for (auto& c : cases) {
    auto r = component::check_declared_sizes(c.sizes, limits);
    if (c.error)
      EXPECT_EQ(r.error(), c.error);
    else
      EXPECT_TRUE(r) << r.error();
  }
  // the total saturates instead of wrapping round
  component::UnpackLimits huge{UINT64_MAX, UINT64_MAX - 1, 10};
  // Wrapped round, the sum would be 4 and pass. Held at UINT64_MAX it is one above the total
  // limit. The entry limit is UINT64_MAX here, so the check of single entries cannot answer first.
  EXPECT_EQ(component::check_declared_sizes({UINT64_MAX - 5, 10}, huge).error(), "组件包解压后过大，已中止");
}

// Skipped names and a refused link do not fail the extraction. In the octal modes 0100000 marks a
// regular file; 04000 and 02000 are the setuid and setgid bits.
TEST(ExtractComponentZip, NamesSkipsLinksAndModes) {
  TempDir t;
  write_zip(t / "p.zip", {
                             zfile("__MACOSX/x", "mac"),
                             zfile("__MACOSX/._y", "mac"),
                             zfile("__MACOSXfoo", "kept"),
                             zfile("a\\b.txt", "backslash"),
                             zlink("evil", "/etc/passwd"),
                             zfile("py/bin/python3", "#!/bin/sh\n", 0104755),
                             zfile("g.sh", "x", 0102775),
                             zfile("plain.txt", "no unix attributes", 0),
                             zdir("home/.cache/huggingface/hub/"),
                         });
  auto r = component::extract_component_zip(t / "p.zip", t / "out");
  ASSERT_TRUE(r) << r.error();
  // "__MACOSXfoo" stays because only names under the folder "__MACOSX/" are skipped. "evil" is
  // absent, since its target is absolute.
  EXPECT_EQ(listing(t / "out"),
            (std::vector<std::string>{"__MACOSXfoo", "a/", "a/b.txt", "g.sh", "home/", "home/.cache/",
                                      "home/.cache/huggingface/", "home/.cache/huggingface/hub/", "plain.txt", "py/",
                                      "py/bin/", "py/bin/python3"}));
  EXPECT_EQ(read_text(t / "out" / "a" / "b.txt"), "backslash");
  // The permissions read back include the setuid and setgid bits, so equality with 0755 shows they
  // were dropped. For g.sh the mask also takes away group write: 0775 becomes 0755.
  auto mode = [&](const char* rel) { return fs::status(t / "out" / rel).permissions(); };
  EXPECT_EQ(mode("py/bin/python3"), fs::perms(0755));
  EXPECT_EQ(mode("g.sh"), fs::perms(0755));
  // An entry without Unix attributes gets 0644, not the 0 stored in the archive.
  EXPECT_EQ(mode("plain.txt"), fs::perms(0644));
}

// Targets are judged from the link's own folder. "sub/top" to ".." is `out` itself and is allowed,
// while "up" to ".." is its parent and is not. "sub/out" reads by name as `out`, but "top" already
// leads to `out`, so the two steps up from there end outside.
TEST(ExtractComponentZip, LinksAreMadeOnlyWhenTheyStayInsideTheFolder) {
  TempDir t;
  write_zip(t / "p.zip", {
                             zfile("py/bin/python3.11", "#!/bin/sh\n", 0100755),
                             zlink("py/bin/python3", "python3.11"),
                             zlink("py/lib/libpython.so", "../bin/python3.11"),
                             zlink("py/bin/system", "/usr/bin/python3"),
                             zlink("bin/python3", "../../x"),
                             zlink("up", ".."),
                             // inside by their names, outside once the link they pass through is followed
                             zlink("sub/top", ".."),
                             zlink("sub/out", "top/../.."),
                             // a link made inside another link's folder would land elsewhere
                             zlink("via", "py"),
                             zlink("via/made", "bin/python3.11"),
                         });
  auto r = component::extract_component_zip(t / "p.zip", t / "out");
  ASSERT_TRUE(r) << r.error();
  fs::path out = t / "out";
  EXPECT_TRUE(fs::is_symlink(out / "py/bin/python3"));
  EXPECT_EQ(fs::read_symlink(out / "py/bin/python3"), "python3.11");
  EXPECT_TRUE(fs::is_regular_file(out / "py/bin/python3"));  // followed, the interpreter
  EXPECT_EQ(fs::read_symlink(out / "py/lib/libpython.so"), "../bin/python3.11");
  EXPECT_EQ(fs::read_symlink(out / "sub/top"), "..");
  EXPECT_EQ(fs::read_symlink(out / "via"), "py");
  // symlink_status looks at the link itself. Plain exists would follow it and miss a link whose
  // target does not exist, such as "bin/python3". "py/made" is listed because "via/made" would
  // land there through the link "via".
  for (const char* refused : {"py/bin/system", "bin/python3", "up", "sub/out", "py/made", "via/made"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / refused))) << refused;
}

// Names, sizes and the number of entries are judged before the first write: "ok.txt" stands ahead
// of the bad name and is still not written. The destination folder itself is created even so.
TEST(ExtractComponentZip, RefusalsWriteNothing) {
  TempDir t;
  // In field order: 100 bytes for one entry, 150 in total, 4 entries. In the first case 100 + 101
  // also passes the total, and the error for a single entry is the one reported.
  component::UnpackLimits small{100, 150, 4};
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* error;
  } cases[] = {
      {"an entry at the limit is fine, one byte more is not",
       {zfile("a", std::string(100, 'a')), zfile("b", std::string(101, 'b'))},
       "组件包内有超大文件，已中止"},
      {"the total past its limit",
       {zfile("a", std::string(100, 'a')), zfile("b", std::string(51, 'b'))},
       "组件包解压后过大，已中止"},
      {"too many entries",
       {zfile("1", ""), zfile("2", ""), zfile("3", ""), zfile("4", ""), zfile("5", "")},
       "组件包条目过多，已中止"},
      {"a parent step", {zfile("ok.txt", "x"), zfile("../x", "x")}, "非法相对路径: ../x"},
      {"a drive name", {zfile("ok.txt", "x"), zfile("c:x", "x")}, "非法相对路径: c:x"},
  };
  for (auto& c : cases) {
    write_zip(t / "p.zip", c.entries);
    auto r = component::extract_component_zip(t / "p.zip", t / "out", small);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(fs::is_empty(t / "out")) << c.what;
    // Each case must start without the folder, or leftovers of one would fail the emptiness check
    // of the next.
    fs::remove_all(t / "out");
  }
  // Exactly at both limits: the largest entry has 100 bytes and the sum is 150.
  write_zip(t / "p.zip", {zfile("a", std::string(100, 'a')), zfile("b", std::string(50, 'b'))});
  EXPECT_TRUE(component::extract_component_zip(t / "p.zip", t / "out", small));
}

// The declared sizes can be false, so passing the check on them is not enough. Here 100000 bytes
// are declared as 10: the check before extraction accepts the archive, and inflating has to stop
// by itself.
TEST(ExtractComponentZip, AnEntryThatInflatesPastItsDeclaredSizeIsDamage) {
  TempDir t;
  ZipEntry big = zfile("big.bin", std::string(100000, '\0'));
  big.deflate = true;
  write_zip(t / "p.zip", {big});
  declare_sizes(t / "p.zip", 10);
  auto r = component::extract_component_zip(t / "p.zip", t / "out");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("组件包损坏: big.bin")) << r.error();
  // A partly written file may remain after the failure, but it cannot hold more than the 10 bytes
  // declared.
  EXPECT_LE(fs::file_size(t / "out" / "big.bin"), 10u);  // never more than it declared

  write_text(t / "not.zip", "plain text");
  EXPECT_TRUE(component::extract_component_zip(t / "not.zip", t / "out2").error().starts_with("组件包损坏: "));
  // A missing file fails on opening, with a prefix of its own, while a file that is no archive is
  // reported as damaged.
  EXPECT_TRUE(component::extract_component_zip(t / "none.zip", t / "out3").error().starts_with("打开组件包失败: "));
}

TEST(ComponentUnpack, AFailedUnpackLeavesNoVersionFolder) {
  TempBase t;
  EXPECT_EQ(component::component_unpack("search", "1.0", std::nullopt).error(), "组件包不存在，请重新下载");
  stage(t, "search", {zfile("run.py", "x"), zfile("../x", "x")});
  EXPECT_EQ(component::component_unpack("search", "1.0", std::nullopt).error(), "非法相对路径: ../x");
  EXPECT_FALSE(fs::exists(comp(t, "search") / "1.0"));
  EXPECT_FALSE(fs::exists(comp(t, "x")));

  // an existing version folder is replaced whole; the staged package stays for activation
  write_text(comp(t, "search") / "1.0" / "stale.txt", "old");
  stage(t, "search", {zfile("run.py", "new")});
  // The version is trimmed before it names a folder, so " 1.0 " replaces "1.0". stale.txt
  // disappears because the new content is not merged into the old.
  ASSERT_TRUE(component::component_unpack("search", " 1.0 ", std::nullopt));
  EXPECT_EQ(listing(comp(t, "search") / "1.0"), std::vector<std::string>{"run.py"});
  EXPECT_TRUE(fs::exists(comp(t, "search") / "search.zip"));
}

TEST(ComponentUnpack, AReinstallThatFailsHalfWayKeepsTheVersionInUse) {
  TempBase t;
  fs::path dir = comp(t, "search");
  // These three entries are what the search status asks for: run.py, the interpreter and the model
  // cache folder. Without one of them the status would be "broken" and the later checks of "ready"
  // would mean nothing.
  const std::vector<ZipEntry> working = {zfile("run.py", "old"), zfile("py/bin/python3", "#!/bin/sh\n", 0100755),
                                         zdir("home/.cache/huggingface/hub/")};
  stage(t, "search", working);
  ASSERT_TRUE(component::component_unpack("search", "1.0", std::nullopt));
  ASSERT_TRUE(component::component_activate("search", "1.0"));
  // Kept as text, install time included, so the comparison after the failed unpack also shows that
  // the pointer was not written again.
  const std::string pointer = read_text(dir / "current.json");
  ASSERT_EQ(component::zq_search_status()["ready"], true);

  // the same version again: run.py is written, then an entry inflates past its declared size
  ZipEntry big = zfile("big.bin", std::string(100000, '\0'));
  big.deflate = true;
  stage(t, "search", {zfile("run.py", "new"), big});
  declare_sizes(dir / "search.zip", 10, "big.bin");
  auto r = component::component_unpack("search", "1.0", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("组件包损坏: big.bin")) << r.error();
  // The archive's run.py was extracted before the damage was found, so reading "old" here shows
  // that extraction does not go straight into the version folder.
  EXPECT_EQ(read_text(dir / "1.0" / "run.py"), "old");
  EXPECT_EQ(read_text(dir / "current.json"), pointer);
  EXPECT_EQ(component::zq_search_status()["ready"], true);
  // The full listing shows that the failed unpack removed its working folder. The staged package
  // stays, although it cannot be unpacked.
  EXPECT_EQ(listing(dir),
            (std::vector<std::string>{"1.0/", "1.0/home/", "1.0/home/.cache/", "1.0/home/.cache/huggingface/",
                                      "1.0/home/.cache/huggingface/hub/", "1.0/py/", "1.0/py/bin/",
                                      "1.0/py/bin/python3", "1.0/run.py", "current.json", "search.zip"}));

  // a package that unpacks whole takes the folder's place, and nothing is left beside it
  write_text(dir / ".unpack-1.0-17", "left by an unpack that never ended");
  stage(t, "search", {zfile("run.py", "new"), zfile("py/bin/python3", "#!/bin/sh\n", 0100755)});
  ASSERT_TRUE(component::component_unpack("search", "1.0", std::nullopt));
  // The home/ folder is gone because the new package does not carry it. The leftover
  // ".unpack-1.0-17" is gone too, so unpacking a version clears what earlier attempts at it left
  // behind, even a plain file.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"1.0/", "1.0/py/", "1.0/py/bin/", "1.0/py/bin/python3",
                                                    "1.0/run.py", "current.json", "search.zip"}));
  EXPECT_EQ(read_text(dir / "1.0" / "run.py"), "new");
}

// The swap is two renames, and the second can fail when the target has already been moved away.
// These checks cover the way back, the normal replacement and a target that does not exist yet.
TEST(ComponentUnpack, TheSwapPutsTheOldFolderBackWhenTheNewOneCannotTakeItsPlace) {
  TempDir t;
  write_text(t / "1.0" / "run.py", "old");
  // the fresh folder is gone when its turn comes: the old one has been moved aside already
  auto r = component::swap_folder_into_place(t / ".unpack-1.0-1", t / "1.0");
  ASSERT_FALSE(r);
  // One folder and nothing else: the old content is back under its own name, not left under the
  // one it was moved aside to.
  EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"1.0/", "1.0/run.py"}));
  EXPECT_EQ(read_text(t / "1.0" / "run.py"), "old");

  write_text(t / ".unpack-1.0-2" / "run.py", "new");
  ASSERT_TRUE(component::swap_folder_into_place(t / ".unpack-1.0-2", t / "1.0"));
  // After a successful swap the folder moved aside is deleted, so old content does not pile up
  // next to the version.
  EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"1.0/", "1.0/run.py"}));
  EXPECT_EQ(read_text(t / "1.0" / "run.py"), "new");
  // nothing in the way: a plain rename
  write_text(t / "fresh" / "a", "a");
  ASSERT_TRUE(component::swap_folder_into_place(t / "fresh", t / "2.0"));
  EXPECT_EQ(read_text(t / "2.0" / "a"), "a");
}

TEST(ComponentUnpack, ARuntimeWithItsInterpreterLinkedIsUsable) {
  TempBase t;
  stage(t, "runtime",
        {zfile("run.py", "x"), zfile("py/bin/python3.11", "#!/bin/sh\n", 0100755),
         zlink("py/bin/python3", "python3.11")});
  EXPECT_FALSE(component::find_python_exe());
  ASSERT_TRUE(component::component_unpack("runtime", "3.11.9", std::nullopt));
  ASSERT_TRUE(component::component_activate("runtime", "3.11.9"));
  // The path found is the link python3, not the python3.11 it leads to. Were the link left out at
  // extraction, the runtime would have no interpreter under the expected name.
  EXPECT_EQ(component::find_python_exe(), comp(t, "runtime") / "3.11.9" / "py" / "bin" / "python3");
}

// A tier package may hold its files at three depths, and each layout must end as the same flat
// tier folder. The second is mixed: the manifest lies at the root and the model one folder down.
TEST(ComponentUnpack, TheThreeTierLayouts) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"under tiers/zh-ja/", {zfile("tiers/zh-ja/manifest.json", "{}"), zfile("tiers/zh-ja/model.bin", "m")}},
      {"under zh-ja/ with the manifest at the root", {zfile("manifest.json", "{}"), zfile("zh-ja/model.bin", "m")}},
      {"at the root", {zfile("manifest.json", "{}"), zfile("model.bin", "m")}},
  };
  for (auto& c : cases) {
    TempBase t;
    // An older file in the same tier. It is missing from the listing below, so a tier is replaced
    // as a whole, like a version folder.
    write_text(comp(t, "translate") / "2.0" / "tiers" / "zh-ja" / "old.bin", "old");
    stage(t, "translate", c.entries, "zh-ja");
    auto r = component::component_unpack("translate", "2.0", "zh-ja");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    fs::path tier = comp(t, "translate") / "2.0" / "tiers" / "zh-ja";
    EXPECT_EQ(listing(tier), (std::vector<std::string>{"manifest.json", "model.bin"})) << c.what;
    EXPECT_FALSE(fs::exists(comp(t, "translate") / "2.0" / ".unpack-tmp")) << c.what;
    // A tier's package is deleted once it is unpacked. A whole component's stays, because
    // activation still has to hash it.
    EXPECT_FALSE(fs::exists(comp(t, "translate") / "translate-zh-ja.zip")) << c.what;
  }

  TempBase t;
  stage(t, "translate", {zfile("model.bin", "m")}, "base");
  EXPECT_EQ(component::component_unpack("translate", "2.0", "base").error(),
            "组件包内容不完整（缺少 manifest.json），请重新下载");
  EXPECT_FALSE(fs::exists(comp(t, "translate") / "2.0" / "tiers" / "base"));
  // a tier in place stays when the package for it lacks its manifest
  write_text(comp(t, "translate") / "2.0" / "tiers" / "base" / "manifest.json", "{}");
  // Nothing is staged again for this call, and the error is the same as before: a refused tier
  // package stays in place. The manifest is looked for before the existing tier is touched.
  EXPECT_EQ(component::component_unpack("translate", "2.0", "base").error(),
            "组件包内容不完整（缺少 manifest.json），请重新下载");
  EXPECT_EQ(listing(comp(t, "translate") / "2.0"),
            (std::vector<std::string>{"tiers/", "tiers/base/", "tiers/base/manifest.json"}));
}

TEST(ComponentActivate, PointerAndPruning) {
  TempBase t;
  fs::path dir = comp(t, "search");
  for (auto v : {"1.0", "1.1", "1.2"}) fs::create_directories(dir / v);
  fs::create_directories(dir / "not a version");
  write_text(dir / "notes.txt", "kept");
  auto now = fs::file_time_type::clock::now();
  // The folders were made moments apart, so their ages are set by hand: 1.0 is two hours old and
  // 1.1 one hour. With 1.2 active, 1.1 is the newest other version and stays, while 1.0 is pruned.
  fs::last_write_time(dir / "1.0", now - std::chrono::hours(2));
  fs::last_write_time(dir / "1.1", now - std::chrono::hours(1));
  // Not a ZIP at all: activation hashes the staged file's bytes and does not open it as an
  // archive.
  write_text(dir / "search.zip", "staged package");
  std::string staged_hash = component::sha256_hex("staged package");

  // The version folder is checked before anything is written, so a refused activation creates no
  // pointer.
  EXPECT_EQ(component::component_activate("search", "0.9").error(), "组件尚未解压完成");
  EXPECT_FALSE(fs::exists(dir / "current.json"));

  // Taken before the call, so the install time can be checked as "not earlier" without knowing the
  // exact moment.
  uint64_t before = vorelin::unix_now_ms();
  ASSERT_TRUE(component::component_activate("search", "1.2"));
  Json pointer = Json::parse(read_text(dir / "current.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : pointer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sha256", "installedAt"}));
  EXPECT_EQ(pointer["version"], "1.2");
  EXPECT_EQ(pointer["sha256"], staged_hash);
  EXPECT_GE(pointer["installedAt"].get<uint64_t>(), before);
  EXPECT_EQ(read_text(dir / "current.json").find(' '), std::string::npos);  // written compactly
  // Activation has used up search.zip. "not a version" is kept because its blanks make it no valid
  // version name, so pruning passes over it.
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"1.1/", "1.2/", "current.json", "not a version/", "notes.txt"}));

  // a version that was never unpacked keeps the old pointer
  EXPECT_EQ(component::component_activate("search", "2.0").error(), "组件尚未解压完成");
  EXPECT_EQ(component::component_current_version("search"), "1.2");
  // without a staged package the hash is empty
  ASSERT_TRUE(component::component_activate("search", "1.1"));
  // The first activation removed the staged package, so this one has nothing to hash. Going back
  // to an older version still succeeds, with the pointer's hash left empty.
  EXPECT_EQ(Json::parse(read_text(dir / "current.json"))["sha256"], "");
}

TEST(ComponentRemove, TiersAndWholeComponents) {
  TempBase t;
  fs::path dir = comp(t, "translate");
  write_text(dir / "translate-base.part", "p");
  write_text(dir / "translate-base.zip", "z");
  // without an active version only the tier's files go
  ASSERT_TRUE(component::zq_component_remove("translate", "base"));
  EXPECT_FALSE(fs::exists(dir / "translate-base.part"));
  EXPECT_FALSE(fs::exists(dir / "translate-base.zip"));

  write_text(dir / "current.json", R"({"version":"2.0"})");
  write_text(dir / "2.0" / "tiers" / "base" / "manifest.json", "{}");
  write_text(dir / "2.0" / "tiers" / "zh-ja" / "manifest.json", "{}");
  ASSERT_TRUE(component::zq_component_remove("translate", " base "));
  EXPECT_FALSE(fs::exists(dir / "2.0" / "tiers" / "base"));
  // Removing one tier leaves the others of the same version in place, and the pointer remains.
  // Without a tier, as for "search" below, the whole component folder goes, pointer included, so
  // the status falls back to "no-component".
  EXPECT_TRUE(component::tier_installed("2.0", "zh-ja"));
  EXPECT_EQ(component::zq_component_remove("translate", "xx").error(), "未知档位: xx");
  EXPECT_EQ(component::zq_component_remove("foo", std::nullopt).error(), "未知组件: foo");

  write_text(comp(t, "search") / "current.json", R"({"version":"1.0"})");
  write_text(comp(t, "search") / "1.0" / "run.py", "x");
  ASSERT_TRUE(component::zq_component_remove("search", std::nullopt));
  EXPECT_FALSE(fs::exists(comp(t, "search")));
  EXPECT_EQ(component::zq_search_status()["reason"], "no-component");
}

// The hash in current.json must describe the package that was unpacked, not the one the finish
// step accepted. Both cases pass finish with the hash of a.zip; in the second, b.zip takes its
// place and its hash is expected.
TEST(ComponentActivate, ThePointerNamesTheHashOfThePackageStagedNow) {
  TempBase t;
  fs::path dir = comp(t, "search");
  write_zip(t / "a.zip", {zfile("run.py", "a")});
  write_zip(t / "b.zip", {zfile("run.py", "bb")});
  std::string a = *component::file_sha256_hex(t / "a.zip"), b = *component::file_sha256_hex(t / "b.zip");
  struct Case {
    const char* what;
    bool replaced_after_finish;
    std::string expected;
  } cases[] = {{"as the finish step left it", false, a}, {"replaced after the finish step", true, b}};
  for (auto& c : cases) {
    fs::create_directories(dir);
    // Placed directly as the part file, in place of a download in chunks. Both cases share one
    // data directory, hence the overwrite option.
    fs::copy_file(t / "a.zip", dir / "download.part", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(component::zq_component_finish("search", a, std::nullopt)) << c.what;
    if (c.replaced_after_finish) {
      // copy_file without options fails when the destination exists, so the accepted package has
      // to be removed first.
      fs::remove(dir / "search.zip");
      fs::copy_file(t / "b.zip", dir / "search.zip");
    }
    ASSERT_TRUE(component::component_unpack("search", "1.0", std::nullopt)) << c.what;
    ASSERT_TRUE(component::component_activate("search", "1.0")) << c.what;
    EXPECT_EQ(Json::parse(read_text(dir / "current.json"))["sha256"], c.expected) << c.what;
  }
}

// The service can run on the interpreter of search or runtime and on the models of translate, so
// removing any of the three must end it before the folders go.
TEST(ComponentRemove, RemovingWhatTheTranslationServiceRunsOnStopsIt) {
  TempBase t;
  for (const char* id : {"search", "runtime", "translate"}) {
    platform::SpawnSpec spec;
    // This program ends by itself at once, so the child may already have exited when the removal
    // stops it. What the test observes is the service state, which must be empty afterwards.
    spec.program = "/bin/true";
    auto child = platform::spawn_process(spec);
    ASSERT_TRUE(child);
    translate::TranslateServiceState svc;
    svc.child = *child;
    translate::translate_service.set(svc);
    write_text(comp(t, id) / "1.0" / "py" / "bin" / "python3", "x");
    ASSERT_TRUE(component::zq_component_remove(id, std::nullopt)) << id;
    EXPECT_FALSE(translate::translate_service.get()) << id;
    EXPECT_FALSE(fs::exists(comp(t, id))) << id;
  }
}
