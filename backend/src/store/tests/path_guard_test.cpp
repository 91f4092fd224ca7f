// The path guard: names and paths from the pages reach only the allowed
// roots, whatever links, separators or ".." they carry.
#include <gtest/gtest.h>

#include <algorithm>

#include "store/path_guard.h"
#include "store_home.h"

namespace store_tests {
namespace {

using store::kNameMustBeRelative;
using store::kOutsideRoots;

// The links cover the outcomes the tests need: out through a folder, out through a file, out to a
// target that does not exist, and back inside. Tests that expect kOutsideRoots for a link rely on
// outside() not being an allowed root.
class Guard : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    d = make_data();
    // The saves folder and secret.txt are made before the links to them, so these links resolve
    // from the start. Only not-yet.txt stays missing, which is what makes dangling-link dangle.
    fs::create_directories(d / "saves");
    fs::create_directories(outside());
    write_text(outside() / "secret.txt", "secret");
    fs::create_directory_symlink(outside(), d / "out-link");             // a folder link leading out
    fs::create_symlink(outside() / "secret.txt", d / "secret-link");     // a file link leading out
    fs::create_symlink(outside() / "not-yet.txt", d / "dangling-link");  // leads out to nothing yet
    fs::create_directory_symlink(d / "saves", d / "saves-link");         // stays inside
  }
  // Set again in SetUp for each test; the tables build both their inputs and their expected paths
  // from it.
  fs::path d;
};

TEST_F(Guard, RootAndNameTable) {
  struct Case {
    std::string root, name;
    std::string expect;  // the joined path, or the error text
  };
  const std::string D = d.string();
  // Separators of both kinds count, and empty or "." parts drop out, so "a//b" joins as D/a/b. The
  // name is judged before the target: "saves-link/../out-link/x" gets the name error, not the
  // roots error. In the NUL row the explicit length 8 keeps the NUL and the slash behind it, where
  // a plain literal would end at "a.json".
  const Case cases[] = {
      {D, "saves/a.json", D + "/saves/a.json"},
      {D, "saves\\a.json", D + "/saves/a.json"},
      {D, "a//b", D + "/a/b"},
      {D, "./a", D + "/a"},
      {D, "logs/2024/x.log", D + "/logs/2024/x.log"},  // parents need not exist
      {D + "/saves", "a.json", D + "/saves/a.json"},   // a sub-folder as root
      {D + "/saves/../saves", "a.json", D + "/saves/a.json"},
      {D, " a.json", D + "/ a.json"},                      // checked trimmed, joined as passed
      {D, "saves-link/a.json", D + "/saves-link/a.json"},  // a link that stays inside
      // names that are not plain relative names
      {D, "", kNameMustBeRelative},
      {D, " \t\u3000", kNameMustBeRelative},
      {D, "/etc/passwd", kNameMustBeRelative},
      {D, "\\a.json", kNameMustBeRelative},
      {D, " /a.json", kNameMustBeRelative},
      {D, "C:x", kNameMustBeRelative},
      {D, "a.json:stream", kNameMustBeRelative},
      {D, "..", kNameMustBeRelative},
      {D, "a/../b", kNameMustBeRelative},
      {D, "a\\..\\..\\b", kNameMustBeRelative},
      {D, "..  ", kNameMustBeRelative},
      {D, std::string("a.json\0/x", 8), kNameMustBeRelative},
      // roots and targets outside the allowed roots
      {outside().string(), "secret.txt", kOutsideRoots},
      {home().string(), "a.json", kOutsideRoots},
      {"/", "etc/passwd", kOutsideRoots},
      {D + "/missing", "a.json", kOutsideRoots},
      {"", "a.json", kOutsideRoots},
      {"saves", "a.json", kOutsideRoots},              // relative to wherever we run
      {D + "/out-link", "secret.txt", kOutsideRoots},  // a link as root
      {D, "out-link/secret.txt", kOutsideRoots},       // a link inside the name
      {D, "out-link/new.txt", kOutsideRoots},
      {D, "secret-link", kOutsideRoots},
      {D, "dangling-link", kOutsideRoots},  // would create the file out there
      {D, "saves-link/../out-link/x", kNameMustBeRelative},
  };
  for (const auto& c : cases) {
    auto r = store::guard_path(c.root, c.name);
    // Folding path and error text into one string lets a single comparison check both outcomes, so
    // a wrong kind of result shows up as readable text.
    std::string got = r ? r->string() : r.error();
    EXPECT_EQ(got, c.expect) << "root=" << c.root << " name=" << c.name;
  }
}

TEST_F(Guard, AbsolutePathTable) {
  const std::string D = d.string();
  // Checked whole, but every system call would stop at the NUL.
  static const char kNul[] = "/main.json\0/../../../../../../../../../../etc/passwd";
  // sizeof also counts the NUL that ends the literal, hence the minus one. Passing the length
  // keeps the inner NUL and the ".." parts behind it; built from the pointer alone, the string
  // would stop at "/main.json".
  const std::string nul_escape(kNul, sizeof kNul - 1);
  // These three folders must exist before the table runs, because a root that is missing is left
  // out and the allowed rows below it would then be refused.
  fs::create_directories(pictures() / "Vorelin_images");
  fs::create_directories(base() / "backups");
  fs::create_directories(runtime() / "Kestova_dragout");
  struct Case {
    std::string path;
    bool allowed;
  };
  // A ".." is judged against what is on disk: saves exists, so D/saves/../main.json passes, while
  // D/missing/../main.json is refused although its text alone would shorten to D/main.json.
  const Case cases[] = {
      {D + "/main.json", true},
      {D, true},
      {D + "/new/deeper/file.json", true},
      {D + "/saves/../main.json", true},  // ".." that stays inside
      {D + "/blueprints/x.json", true},
      {(base() / "backups" / "b.json").string(), true},
      {(pictures() / "Vorelin_images" / "a.png").string(), true},
      {(runtime() / "Kestova_dragout" / "n.txt").string(), true},
      {D + "/../zq_config.json", false},  // ".." that leads out
      {D + "/../../outside/secret.txt", false},
      {D + "/out-link/secret.txt", false},
      {D + "/secret-link", false},
      {D + "/dangling-link", false},
      {D + "/missing/../main.json", false},  // ".." below a missing folder
      {(outside() / "secret.txt").string(), false},
      {(base() / "zq_config.json").string(), false},
      {(pictures() / "other.png").string(), false},
      {"/", false},
      {"main.json", false},  // relative
      {"~/x", false},
      {D + nul_escape, false},
  };
  for (const auto& c : cases) {
    auto r = store::guard_absolute(c.path);
    if (c.allowed) {
      // ASSERT ends the test here because the next check reads the path out of r. Unlike
      // guard_path, which tidies "a//b", this call hands back the text it was given, ".."
      // included.
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->string(), c.path);  // returned unchanged
    } else {
      EXPECT_FALSE(r) << c.path;
      // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
      // one.
      if (!r) {
        EXPECT_EQ(r.error(), kOutsideRoots);
      }
    }
  }
}

TEST_F(Guard, RootsThatDoNotExistAreLeftOut) {
  // Neither the images folder nor the backups nor the drag-out folder exists yet.
  auto roots = store::allowed_roots();
  // Comparing the whole list also catches an extra root, not just a missing one.
  EXPECT_EQ(roots, std::vector<fs::path>{d});
  EXPECT_FALSE(store::guard_absolute((pictures() / "Vorelin_images" / "a.png").string()));
  // The same path passes once its folder exists, though a.png still does not. The roots therefore
  // have to be looked up at each call; a list kept from the first call would fail here.
  fs::create_directories(pictures() / "Vorelin_images");
  EXPECT_TRUE(store::guard_absolute((pictures() / "Vorelin_images" / "a.png").string()));
}

// Lenient means that missing parts at the end are kept: saves exists, x/y does not, and the result
// is still d/saves/x/y. Links are resolved, even one whose target is missing.
TEST_F(Guard, LenientCanonicalForm) {
  const std::string D = d.string();
  EXPECT_EQ(*store::canonicalize_lenient(D + "/./saves//x/y"), d / "saves/x/y");
  EXPECT_EQ(*store::canonicalize_lenient(D + "/saves-link/x"), d / "saves/x");
  EXPECT_EQ(*store::canonicalize_lenient(D + "/dangling-link"), outside() / "not-yet.txt");
  EXPECT_FALSE(store::canonicalize_lenient(D + "/missing/../x"));
  // The two relative targets resolve inside d and name each other, so following them never ends
  // and must come back as a failure. A link may be made before its target exists, so the order is
  // free.
  fs::create_symlink("loop-b", d / "loop-a");
  fs::create_symlink("loop-a", d / "loop-b");
  EXPECT_FALSE(store::canonicalize_lenient(D + "/loop-a"));
}

TEST_F(Guard, NamesThroughManyNestedFoldersAreWalkedToTheirEnd) {
  // How the time grows with the parts (eight times the parts, about eight
  // times the time): make bench, guard_nested_1600_over_200.
  fs::path deep = d;
  std::string name;
  // 1600 parts of "p/" make 3200 bytes, which leaves room for d below Linux's PATH_MAX of 4096.
  // Each round creates one level, whose parent the round before has made. The name ends in a
  // slash, so a file name can be appended directly.
  for (int i = 0; i < 1600; ++i) {
    deep /= "p";
    name += "p/";
    fs::create_directory(deep);
  }
  fs::create_symlink(outside(), deep / "leads-out");
  const std::string D = d.string();
  auto in = store::guard_path(D, name + "x.json");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(*in, deep / "x.json");
  auto abs = store::guard_absolute(D + "/" + name + "x.json");
  ASSERT_TRUE(abs) << abs.error();
  EXPECT_EQ(*abs, deep / "x.json");
  // a link at the far end is still followed out
  EXPECT_EQ(store::guard_path(D, name + "leads-out/secret.txt").error(), kOutsideRoots);
  EXPECT_EQ(store::guard_absolute(D + "/" + name + "leads-out/secret.txt").error(), kOutsideRoots);
}

// 20000 times "a/" is 40000 bytes, far past PATH_MAX. Each function refuses in its own way:
// guard_path blames the name, guard_absolute reports the roots, and is_dropped_path just says no.
TEST_F(Guard, NamesPastTheSystemLimitsAreRefusedUnwalked) {
  const std::string D = d.string();
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "a/";
  EXPECT_EQ(store::guard_path(D, many + "x").error(), kNameMustBeRelative);
  EXPECT_EQ(store::guard_absolute(D + "/" + many + "x").error(), kOutsideRoots);
  EXPECT_FALSE(store::canonicalize_lenient(D + "/" + many));
  EXPECT_FALSE(store::is_dropped_path(D + "/" + many));
  // Within the limit, a name of 4,000 parts (most of them empty) is fine.
  std::string four_thousand = "saves" + std::string(3998, '/') + "a.json";
  // The name is 5 + 3998 + 6 = 4009 bytes long, and its run of slashes collapses to a single
  // separator.
  auto r = store::guard_path(D, four_thousand);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, d / "saves" / "a.json");
}

// No fixture is needed, as /base is never created here and the expected results follow from the
// text alone.
TEST(JoinRelative, Table) {
  fs::path base = "/base";
  struct Case {
    std::string rel, expect;
  };
  // "a//b/./c/" loses its empty and "." parts and becomes /base/a/b/c. A refused name is quoted in
  // the error as it was passed, backslashes included.
  const Case cases[] = {
      {"a/b", "/base/a/b"},
      {"/a/b", "/base/a/b"},  // a leading separator is harmless here
      {"a\\b\\c.png", "/base/a/b/c.png"},
      {"a//b/./c/", "/base/a/b/c"},
      {"", "/base"},
      {" a ", "/base/ a "},  // not trimmed
      {"a\\..\\b", "非法相对路径: a\\..\\b"},
      {"..", "非法相对路径: .."},
      {"C:x", "非法相对路径: C:x"},
      {"images/a:b.png", "非法相对路径: images/a:b.png"},
  };
  for (const auto& c : cases) {
    auto r = store::join_relative(base, c.rel);
    EXPECT_EQ(r ? r->string() : r.error(), c.expect) << c.rel;
  }
}

TEST_F(Guard, CollectFilesWalksDepthFirstAndSkipsTemporariesAndFolderLinks) {
  fs::path dir = d / "walk";
  write_text(dir / "a.json", "1");
  write_text(dir / "sub" / "b.json", "22");
  write_text(dir / ".tmp-a.json.123", "");
  // z.txt has an ordinary name; it is left out because a folder above it starts with ".tmp-".
  write_text(dir / "x" / ".tmp-y" / "z.txt", "");
  // outside() already holds secret.txt, so following this link would add an entry to the list. The
  // cycle link below leads back to its own ancestor and would make the walk repeat itself.
  fs::create_directory_symlink(outside(), dir / "out");
  fs::create_directory_symlink(dir, dir / "sub" / "cycle");
  std::vector<std::string> got;
  ASSERT_TRUE(store::collect_files(dir, dir, got));
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.json", "sub/b.json"}));

  std::vector<std::string> none;
  auto r = store::collect_files(dir / "nope", dir / "nope", none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取目录 " + (dir / "nope").string() + " 失败: ")) << r.error();
}

TEST(ImageExt, Table) {
  // Case does not matter, and the text after the last dot decides: "f.tar.png" is an image,
  // "z.png.txt" is not.
  for (const char* yes : {"Photo.PNG", "x.webp", "y.JpEg", "/a/b/c.gif", "d.bmp", "e.jpg", "f.tar.png"})
    EXPECT_TRUE(store::is_image_ext(yes)) << yes;
  // ".png" is a bare dot name without an extension, and "x.pngx" shows that the whole extension
  // must match, not just its start.
  for (const char* no : {".png", "z.png.txt", "gif", "a.", "..", "/a/b/", "x.pngx", "x.svg", "x.p\xc3\xa9ng"})
    EXPECT_FALSE(store::is_image_ext(no)) << no;
}

TEST_F(Guard, ImagesFolderTakesOverTheLegacyFolder) {
  EXPECT_EQ(*store::images_dir(), pictures() / "Vorelin_images");
  EXPECT_FALSE(fs::exists(pictures() / "Vorelin_images"));  // not created
  write_text(pictures() / "Kestova_images" / "old.png", "png");
  // Asking for the folder has a side effect once the legacy folder exists: its files move to the
  // new name and the old folder is gone afterwards.
  EXPECT_EQ(*store::images_dir(), pictures() / "Vorelin_images");
  EXPECT_EQ(read_text(pictures() / "Vorelin_images" / "old.png"), "png");
  EXPECT_FALSE(fs::exists(pictures() / "Kestova_images"));

  auto r = store::zq_image_dir();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (pictures() / "Vorelin_images").string());
}

TEST_F(Guard, ImagesFolderCreationFailureIsReported) {
  // A regular file in the parent's place makes creating the folder fail even for root, which a
  // permission bit would not.
  write_text(pictures(), "a file where the pictures folder should be");
  auto r = store::zq_image_dir();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建图片目录 " + (pictures() / "Vorelin_images").string() + " 失败: "))
      << r.error();
}

TEST_F(Guard, DroppedPathsMatchByCanonicalForm) {
  write_text(outside() / "note.md", "n");
  // The list holds canonical paths, so a query spelled with "." or through out-link still finds
  // the same file.
  shell::dropped_paths.set({fs::canonical(outside() / "note.md")});
  EXPECT_TRUE(store::is_dropped_path((outside() / "note.md").string()));
  EXPECT_TRUE(store::is_dropped_path((outside() / "." / "note.md").string()));
  EXPECT_TRUE(store::is_dropped_path((d / "out-link" / "note.md").string()));  // the same file through a link
  EXPECT_FALSE(store::is_dropped_path((outside() / "secret.txt").string()));
  // The appended NUL and "x" make a different string, although a C call would see just note.md.
  EXPECT_FALSE(store::is_dropped_path((outside() / "note.md").string() + std::string("\0x", 2)));
  fs::remove(outside() / "note.md");
  EXPECT_FALSE(store::is_dropped_path((outside() / "note.md").string()));  // gone: no canonical form
  // The list lives outside the fixture, so clearing it also keeps this drop from later tests in
  // the same process.
  shell::dropped_paths.clear();
  EXPECT_FALSE(store::is_dropped_path((outside() / "secret.txt").string()));
}

}  // namespace
}  // namespace store_tests
