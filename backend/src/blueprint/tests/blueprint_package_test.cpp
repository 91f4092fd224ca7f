// Blueprint packages: ids, packing (deterministic, limits, output paths),
// unpacking (image placement, meta, limits and unsafe entries) and the
// bytes import's ids.
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <map>

#include "blueprint/blueprint_commands.h"
#include "common/base64.h"
#include "store/export_dirs.h"
#include "store/file_dialogs.h"
#include "store_home.h"
#include "zip_fixture.h"

namespace {

using blueprint::Json;
using store_tests::StoreHome;
using testing_support::read_text;
using testing_support::write_text;
using testing_support::ZipEntry;
namespace fs = std::filesystem;

// Every file below a folder, relative name → contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Folders themselves are not listed, so an empty folder left behind does not show up in a
  // comparison of two results. A missing folder gives an empty map rather than an error.
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_text(e.path());
  return out;
}

ZipEntry deflated(std::string name, std::string data) {
  ZipEntry e{std::move(name), std::move(data), 0100644, true};
  return e;
}

// Each pair is one node. A null pointer leaves its key out instead of storing a JSON null. Hex ids
// count up from "0001", and the single connection is there whatever the number of nodes, so every
// such document has a connection count of 1.
Json doc_with_images(std::initializer_list<std::pair<const char*, const char*>> images) {
  Json nodes = Json::array();
  int n = 1;
  for (auto& [path, original] : images) {
    Json node = {{"x", n * 10}, {"y", 0}, {"hexId", "000" + std::to_string(n)}};
    if (path) node["imagePath"] = path;
    if (original) node["imageOriginalPath"] = original;
    nodes.push_back(node);
    ++n;
  }
  return Json{{"version", 1},
              {"meta", {{"id", "bp_old"}, {"name", "蓝图"}, {"createdAt", nullptr}}},
              {"graph", {{"nodes", nodes}, {"connections", Json::array({{{"from", "0001"}, {"to", "0002"}}})}}}};
}

// Nodes nested 100,000 arrays deep: deflated, a package of a few hundred bytes.
std::string deep_document() {
  // The text is assembled by hand, so no JSON value this deep is ever built in the test itself.
  // The 100,000 brackets nest inside the nodes array, far past the 512 levels named in the
  // expected error.
  return R"({"graph":{"nodes":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}}";
}

// Fixture for the tests that touch the disk. The library, images folder and package files sit
// below the folders StoreHome provides, while store::last_save_path is shared by the whole
// process. It is therefore cleared before and after each test, so that a path chosen in one test
// cannot permit a write in the next.
class Blueprints : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    make_data();
    store::last_save_path.clear();
  }
  void TearDown() override {
    store::last_save_path.clear();
    StoreHome::TearDown();
  }
  fs::path library() const { return data() / "blueprints"; }
  // Entry names keep their "images/" prefix below this folder, so the entry "images/a.png" lands
  // in Vorelin_images/images/a.png.
  fs::path images() const { return pictures() / "Vorelin_images"; }
  // With an empty `thumb` no thumbnail is written, and one already stored for the same id stays
  // where it is.
  void put_blueprint(const std::string& id, const Json& doc, const std::string& thumb = "") {
    write_text(library() / (id + ".json"), doc.dump());
    if (!thumb.empty()) write_text(library() / (id + ".webp"), thumb);
  }
  void put_image(const std::string& rel, const std::string& bytes) { write_text(images() / rel, bytes); }
  // A package file written from entries.
  fs::path package(const std::vector<ZipEntry>& entries, const std::string& name = "p.zqbp") {
    fs::path p = outside() / name;
    testing_support::write_zip(p, entries);
    return p;
  }
  // Snapshot of all an import may write. The prefix keeps images apart from library files in the
  // one map, so equal snapshots before and after a refused import show that neither folder gained,
  // lost or changed a file.
  std::map<std::string, std::string> everything() const {
    auto all = tree(library());
    for (auto& [k, v] : tree(images())) all["images-folder/" + k] = v;
    return all;
  }
};

// One source of ids: always the same millisecond, seeds 1, 2, 3 ...
blueprint::IdSource counting_ids(uint64_t ms = 1700000000000) {
  // The counter lives in a shared pointer because it must outlive this function and be common to
  // all copies of the lambda. Each call of counting_ids starts again at seed 1.
  auto next = std::make_shared<uint64_t>(0);
  return {[ms] { return ms; }, [next] { return ++*next; }};
}

// The millisecond here must stay equal to the default of counting_ids, or the ids computed here no
// longer match the ones the import draws.
std::string id_for_seed(uint64_t seed) { return "bp_1700000000000_" + blueprint::id_suffix(seed); }

TEST(BlueprintIds, KnownSuffixesAndTheIdRule) {
  // Known answers: a change to the suffix or seed arithmetic fails here even when the ids it gives
  // still look valid.
  EXPECT_EQ(blueprint::id_suffix(0), "vsgm6v");
  EXPECT_EQ(blueprint::id_suffix(1), "7f7rfb");
  EXPECT_EQ(blueprint::id_suffix(blueprint::id_seed(1700000000000, 123456789, 4242)), "yvmgiu");

  // Whitespace around an id is trimmed but refused inside it, 64 characters pass and 65 do not.
  // Separators, dots and non-ASCII letters are refused, which matters because the id becomes a
  // file name in the library.
  struct Case {
    std::string in, out;  // out "": refused
  } cases[] = {
      {" bp_1_abc\t", "bp_1_abc"},
      {"A-z_09", "A-z_09"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"   ", ""},
      {"", ""},
      {"bp.1", ""},
      {"蓝图", ""},
      {"a b", ""},
  };
  for (auto& c : cases) {
    auto r = blueprint::check_blueprint_id(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "蓝图 id 非法");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST_F(Blueprints, PackingTwiceGivesEqualBytesOfDeflatedEntriesDated1980WithMode644) {
  // Of the paths named, only a.png, original/a.jpg and missing.png count as package images. The
  // last has no file on disk, hence 2 copied and 1 missing in the reply below.
  put_blueprint("bp_1", doc_with_images({{"images/a.png", "images/original/a.jpg"},
                                         {"images\\a.png", nullptr},  // the same image once more
                                         {"imagesX.png", "images"},   // neither packed nor missing
                                         {"images/missing.png", nullptr}}),
                "WEBPDATA");
  put_image("images/a.png", std::string(3000, 'a'));
  put_image("images/original/a.jpg", "jpg-bytes");

  auto first = blueprint::zq_blueprint_pack_bytes(" bp_1 ");
  auto second = blueprint::zq_blueprint_pack_bytes("bp_1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  // The first call passes the id with spaces around it, so this also shows that the id is trimmed
  // before use and leaves no trace in the archive.
  EXPECT_EQ(*first, *second);

  fs::path out = outside() / "我的蓝图.zqbp";
  fs::create_directories(outside());
  // The pack command accepts this path because it is the one recorded as the user's last choice.
  // Without this line it would be refused.
  store::last_save_path.set(out);
  auto reply = blueprint::zq_blueprint_pack("bp_1", out.string());
  ASSERT_TRUE(reply) << reply.error();
  // Comparing the dumped text also fixes the order of the keys, which a comparison of values need
  // not do.
  EXPECT_EQ(reply->dump(),
            Json({{"ok", true}, {"path", out.string()}, {"imagesCopied", 2}, {"imagesMissing", {"images/missing.png"}}})
                .dump());
  // The bytes command answers Base64 while the file holds the raw archive, so the file is encoded
  // before the two are compared.
  EXPECT_EQ(vorelin::base64_encode(read_text(out)), *first);

  int code = 0;
  // ZIP_CHECKCONS has libzip make stricter consistency checks on the archive while opening it, so
  // an archive with contradictory headers fails at this point.
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    names.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::tm tm{};
    // ZIP dates carry no time zone, and libzip turns them into a time_t as local time. Converting
    // back with localtime_r gives the stored fields in whatever zone the test runs; gmtime_r would
    // shift them.
    localtime_r(&st.mtime, &tm);
    EXPECT_EQ(std::vector<int>({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}),
              std::vector<int>({1980, 1, 1, 0, 0, 0}))
        << st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    ASSERT_EQ(zip_file_get_external_attributes(z, i, 0, &opsys, &attr), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    // On Unix entries the upper 16 bits of the external attributes hold the file mode. 0100644 is
    // the regular-file type together with permissions 0644.
    EXPECT_EQ((attr >> 16) & 0177777, 0100644u) << st.name;
  }
  zip_discard(z);
  EXPECT_EQ(names, (std::vector<std::string>{"blueprint.json", "thumbnail.webp", "images/a.png", "images/original/a.jpg"}));
}

// The archive libzip writes when it deflates the entries one after another
// with the package's dates and modes.
std::string serial_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  // The archive takes over one reference to the source and drops it in zip_close. This extra
  // reference keeps the buffer alive so that the finished bytes can be read afterwards.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  for (auto& [name, data] : entries) {
    // The last argument 0 means libzip neither copies nor frees the data. It reads it during
    // zip_close, so `entries` must stay unchanged until then.
    zip_int64_t i = zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0);
    // In a DOS date the day takes bits 0 to 4, the month bits 5 to 8 and the years since 1980 the
    // bits above. (1 << 5) | 1 is thus month 1, day 1, year 1980, and the time 0 before it is
    // midnight.
    zip_file_set_dostime(z, i, 0, (1 << 5) | 1, 0);
    zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16);
  }
  // Compression and writing happen here; before this call the output buffer holds no archive. The
  // size is therefore asked for only afterwards.
  EXPECT_EQ(zip_close(z), 0);
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  // Gives back the reference taken by zip_source_keep, which releases the buffer.
  zip_source_free(out);
  zip_error_fini(&ze);
  return bytes;
}

// Packs nine images through the real command and compares the result with serial_zip, so neither
// the order in which threads finish nor the way the work is split may show in the bytes.
TEST_F(Blueprints, PackagesDeflatedOnSeveralThreadsAreTheBytesOfOneDeflatingAfterAnother) {
  // images that do not compress, some that do, and more of them than workers
  std::vector<std::pair<std::string, std::string>> want;
  Json doc = doc_with_images({});
  uint32_t seed = 7;
  for (int k = 0; k < 9; ++k) {
    std::string rel = "images/p" + std::to_string(k) + ".png";
    // Images 0, 3 and 6 are 4,000 equal characters and shrink to almost nothing. The other six
    // have 70,000 bytes and more of pseudo-random data and take much longer to deflate, so entries
    // tend to finish out of order.
    std::string bytes(k % 3 == 0 ? 4000 : 70000 + k, 'x');
    if (k % 3)
      for (auto& c : bytes) c = char((seed = seed * 1103515245u + 12345u) >> 16);
    put_image(rel, bytes);
    doc["graph"]["nodes"].push_back({{"x", k}, {"y", 0}, {"hexId", "00A" + std::to_string(k)}, {"imagePath", rel}});
    want.emplace_back(rel, bytes);
  }
  put_blueprint("bp_many", doc, "WEBP-thumbnail");
  // Both inserts go to the front, so the thumbnail has to be inserted first for the document to
  // end up ahead of it.
  want.insert(want.begin(), {"thumbnail.webp", "WEBP-thumbnail"});
  want.insert(want.begin(), {"blueprint.json", read_text(library() / "bp_many.json")});

  auto packed = blueprint::zq_blueprint_pack_bytes("bp_many");
  ASSERT_TRUE(packed) << packed.error();
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of over half a
  // million characters.
  EXPECT_TRUE(vorelin::base64_encode(serial_zip(want)) == *packed);
}

TEST_F(Blueprints, PackWritesOnlyWhereTheUserChoseAndLeavesNothingBehindAFailure) {
  put_blueprint("bp_1", doc_with_images({}));
  fs::create_directories(outside() / "chosen");
  fs::create_directories(home() / "exports");
  // A remembered export folder is the second way to permit a path: a file directly in it may be
  // written although no dialog chose it.
  ASSERT_TRUE(store::remember_export_dir(home() / "exports"));
  store::last_save_path.set(outside() / "chosen" / "a.zqbp");
  // The chosen path covers that one file, so b.zqbp beside a.zqbp is refused. The two failures
  // with a bad or unknown id come before the final success with the same path, which shows that a
  // failed attempt does not use up the choice.
  struct Case {
    std::string id, path, error;  // error: the reply's beginning, "" for success
  } cases[] = {
      {"bp_1", "relative/a.zqbp", "导出路径必须为绝对路径"},
      {"bp_1", (outside() / "chosen" / "b.zqbp").string(), "导出路径必须来自本次「另存为」对话框"},
      {"bp_1", (home() / "exports" / "one-click.zqbp").string(), ""},
      {"bp_1", (home() / "exports" / "gone" / "x.zqbp").string(), "导出目录不存在: "},
      {"bp/1", (outside() / "chosen" / "a.zqbp").string(), "蓝图 id 非法"},
      {"bp_2", (outside() / "chosen" / "a.zqbp").string(), "读取蓝图数据失败: "},
      {"bp_1", (outside() / "chosen" / "a.zqbp").string(), ""},
  };
  for (auto& c : cases) {
    auto r = blueprint::zq_blueprint_pack(c.id, c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_TRUE(fs::is_regular_file(c.path)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }

  // A rename that fails (a folder holds the chosen name) keeps what was there.
  fs::path target = outside() / "chosen" / "taken.zqbp";
  // Writing this file makes "taken.zqbp" a folder with something in it, which a rename of a file
  // cannot replace. The path is then recorded as chosen, so the attempt passes the path check and
  // fails only at the last step.
  write_text(target / "keep.txt", "old");
  store::last_save_path.set(target);
  auto r = blueprint::zq_blueprint_pack("bp_1", target.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("替换 " + target.string() + " 失败: ")) << r.error();
  EXPECT_EQ(read_text(target / "keep.txt"), "old");
  // Looks through the whole folder, so a temporary file left by the earlier attempts in the loop
  // would be found too.
  for (auto& e : fs::directory_iterator(outside() / "chosen"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

TEST_F(Blueprints, PackRefusesWhatItsImportWouldRefuse) {
  // Small limits let a few bytes reach each refusal. An image of 101 bytes passes 100, a document
  // with three images makes 4 entries against 3, and two images of 90 bytes plus a document of
  // over 70 pass 250.
  blueprint::PackageLimits small{.max_entries = 3, .max_document = 4096, .max_image = 100, .max_total = 250};
  put_image("images/big.png", std::string(101, 'x'));
  put_image("images/a.png", std::string(90, 'a'));
  put_image("images/b.png", std::string(90, 'b'));
  put_image("images/c.png", std::string(90, 'c'));
  // Some cases break two rules and so fix which is reported. Three images of 90 bytes also pass
  // the total, yet the entry count is named. The 5,000-character string is no node array either,
  // yet the size is named, so it is judged before the structure.
  struct Case {
    Json doc;
    std::string error;
  } cases[] = {
      {doc_with_images({{"images/big.png", nullptr}}), "打包失败: images/big.png 超过 100 字节 上限"},
      {doc_with_images({{"images/a.png", "images/b.png"}, {"images/c.png", nullptr}}), "打包失败: 条目超过 3 个"},
      {doc_with_images({{"images/a.png", "images/b.png"}}), "打包失败: 包内文件总量 超过 250 字节 上限"},
      {Json{{"meta", Json::object()}, {"graph", {{"nodes", std::string(5000, 'n')}}}},
       "打包失败: blueprint.json 超过 4096 字节 上限"},
      {Json{{"graph", Json::object()}}, "蓝图数据缺少 graph.nodes"},
  };
  for (auto& c : cases) {
    put_blueprint("bp_1", c.doc);
    auto r = blueprint::build_package(library(), "bp_1", small);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Cut-off JSON. Only the start of the message is compared, because the rest comes from the
  // parser.
  write_text(library() / "bp_1.json", "{\"graph\": [");
  auto broken = blueprint::build_package(library(), "bp_1", small);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("蓝图数据格式损坏: ")) << broken.error();
}

TEST_F(Blueprints, ImagesArePlacedBesideDifferentOnesAndNodePathsFollow) {
  const std::string B = "new-picture";
  // `existing` is what the images folder holds before the import. An equal file under a candidate
  // name is reused, a different one moves the search on: with a.png and a_1.png both taken by
  // other pictures, the new one goes to a_2.png.
  struct Case {
    std::map<std::string, std::string> existing;
    std::string placed;
    int copied, reused;
  } cases[] = {
      {{}, "images/a.png", 1, 0},
      {{{"images/a.png", B}}, "images/a.png", 0, 1},
      {{{"images/a.png", "other"}}, "images/a_1.png", 1, 0},
      {{{"images/a.png", "other"}, {"images/a_1.png", B}}, "images/a_1.png", 0, 1},
      {{{"images/a.png", "other"}, {"images/a_1.png", "other too"}}, "images/a_2.png", 1, 0},
  };
  // Two nodes name the same image, once with "/" and once with "\", while the package holds it
  // once. Both nodes have to follow when the image gets another name.
  auto pkg = package({deflated("blueprint.json", doc_with_images({{"images/a.png", nullptr}, {"images\\a.png", nullptr}}).dump()),
                      deflated("images/a.png", B)});
  int n = 0;
  for (auto& c : cases) {
    fs::remove_all(images());
    for (auto& [rel, bytes] : c.existing) put_image(rel, bytes);
    std::string id = "bp_case_" + std::to_string(++n);
    auto r = blueprint::zq_blueprint_unpack(pkg.string(), id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["imagesCopied"], c.copied) << c.placed;
    EXPECT_EQ((*r)["imagesReused"], c.reused) << c.placed;
    EXPECT_EQ(read_text(images() / c.placed), B);
    auto stored = Json::parse(read_text(library() / (id + ".json")));
    EXPECT_EQ(stored["graph"]["nodes"][0]["imagePath"], c.placed);
    // A node's path is rewritten only when its image was placed under another name. Otherwise the
    // text stays exactly as it was, backslash included.
    EXPECT_EQ(stored["graph"]["nodes"][1]["imagePath"], c.placed == "images/a.png" ? "images\\a.png" : c.placed);
    for (auto& [rel, bytes] : c.existing) EXPECT_EQ(read_text(images() / rel), bytes) << "never overwritten";
  }
}

TEST_F(Blueprints, ImagesOfOnePackageMakeWayForEachOtherAsIfWrittenInTurn) {
  // a.png is taken by another picture, so the package's a.png goes to a_1.png, where the package's own a_1.png
  // then finds it: the same picture shares it, another goes on to a_1_1.png
  struct Case {
    std::string second;
    std::string second_placed;
    int copied, reused;
  } cases[] = {{"B", "images/a_1.png", 1, 1}, {"C", "images/a_1_1.png", 2, 0}};
  int n = 0;
  for (auto& c : cases) {
    fs::remove_all(images());
    put_image("images/a.png", "other");
    auto pkg = package({deflated("blueprint.json", doc_with_images({{"images/a.png", nullptr}, {"images/a_1.png", nullptr}}).dump()),
                        deflated("images/a.png", "B"), deflated("images/a_1.png", c.second)},
                       "turns" + std::to_string(++n) + ".zqbp");
    auto r = blueprint::zq_blueprint_unpack(pkg.string(), "bp_turn_" + std::to_string(n));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["imagesCopied"], c.copied) << c.second;
    EXPECT_EQ((*r)["imagesReused"], c.reused) << c.second;
    auto nodes = Json::parse(read_text(library() / ("bp_turn_" + std::to_string(n) + ".json")))["graph"]["nodes"];
    EXPECT_EQ(nodes[0]["imagePath"], "images/a_1.png");
    EXPECT_EQ(nodes[1]["imagePath"], c.second_placed);
    EXPECT_EQ(read_text(images() / "images/a.png"), "other");
    EXPECT_EQ(read_text(images() / "images/a_1.png"), "B");
    EXPECT_EQ(read_text(images() / c.second_placed), c.second);
    // The picture that was there from the start plus the ones copied; a reused image adds no file.
    EXPECT_EQ(tree(images()).size(), size_t(1 + c.copied));
  }
}

TEST_F(Blueprints, UnpackStoresTheDocumentWithItsNewMetaAndTheThumbnail) {
  // The document and thumbnail sit at the end of the archive, after entries that resemble them.
  // Only a top-level "blueprint.json" counts, so those below "__MACOSX/" and "x/" must not be
  // taken for it.
  Json doc = doc_with_images({{"images/original/p.png", nullptr}});
  doc["meta"]["extra"] = 7;
  // Repeated names: the later entry wins.
  auto pkg = package({deflated("__MACOSX/._blueprint.json", "junk"), deflated("x/blueprint.json", "{}"),
                      deflated("blueprint.jso1", "{}"), deflated("thumbnail.web1", "OLD"), ZipEntry{"images/", "", 040755},
                      deflated("images/original/p.png", "P"), deflated("blueprint.json", doc.dump()),
                      deflated("thumbnail.webp", "RIFF....WEBP")});
  // The early entries are written under other names of equal length and renamed here, which makes
  // them true duplicates. If the first one won, the document would be "{}" and the thumbnail
  // "OLD".
  testing_support::patch_names(pkg, {{"blueprint.jso1", "blueprint.json"}, {"thumbnail.web1", "thumbnail.webp"}});
  auto r = blueprint::zq_blueprint_unpack(pkg.string(), "  bp_9_new  ");
  ASSERT_TRUE(r) << r.error();
  auto meta = (*r)["meta"];
  EXPECT_EQ(meta["id"], "bp_9_new");
  EXPECT_TRUE(meta["createdAt"].is_null()) << "a present createdAt is kept";
  EXPECT_GT(meta["updatedAt"].get<uint64_t>(), 1600000000000u);
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  // `id` is replaced in its old position, unknown keys such as `extra` survive, and `updatedAt` is
  // added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "extra", "updatedAt"}));
  // `meta` is taken from the reply itself because `updatedAt` depends on the clock. The check
  // against the stored file below gives it its independent proof.
  Json expect = {{"ok", true},          {"id", "bp_9_new"},   {"dataFile", "bp_9_new.json"},
                 {"thumbFile", "bp_9_new.webp"}, {"meta", meta}, {"nodeCount", 1},
                 {"connectionCount", 1}, {"imagesCopied", 1},  {"imagesReused", 0}};
  EXPECT_EQ(r->dump(), expect.dump());
  // Parsing and dumping again changes nothing, so the document is stored as compact JSON with its
  // key order kept.
  EXPECT_EQ(read_text(library() / "bp_9_new.json"), Json::parse(read_text(library() / "bp_9_new.json")).dump());
  EXPECT_EQ(Json::parse(read_text(library() / "bp_9_new.json"))["meta"], meta);
  EXPECT_EQ(read_text(library() / "bp_9_new.webp"), "RIFF....WEBP");
  EXPECT_EQ(read_text(images() / "images/original/p.png"), "P");

  // Without createdAt the import time goes in; without a thumbnail none is written.
  Json bare = doc_with_images({});
  bare["meta"].erase("createdAt");
  auto plain = blueprint::zq_blueprint_unpack(package({deflated("blueprint.json", bare.dump())}, "q.zqbp").string(), "bp_q");
  ASSERT_TRUE(plain) << plain.error();
  // Equal values mean that both fields come from one reading of the clock.
  EXPECT_EQ((*plain)["meta"]["createdAt"], (*plain)["meta"]["updatedAt"]);
  EXPECT_TRUE((*plain)["thumbFile"].is_null());
  EXPECT_FALSE(fs::exists(library() / "bp_q.webp"));
}

TEST_F(Blueprints, OversizedDamagedAndUnsafePackagesAreRefusedOrIgnoredWritingNothing) {
  put_image("images/keep.png", "keep");
  const std::string doc = doc_with_images({{"images/a.png", nullptr}}).dump();
  // One byte past the default limit of 64 MiB. Zeros deflate to a small fraction of that, so only
  // inflating shows the true size.
  const std::string over = std::string(64 * blueprint::kMiB + 1, '\0');
  auto lying = package({deflated("images/a.png", over), deflated("blueprint.json", doc)}, "lying.zqbp");
  // The header now claims 100 bytes for an entry that inflates to more than 64 MiB. A reader
  // relying on the declared size would let it through.
  testing_support::declare_sizes(lying, 100);
  std::vector<ZipEntry> many = {ZipEntry{"blueprint.json", doc}};
  for (int i = 0; i < 20000; ++i) many.push_back(ZipEntry{"n" + std::to_string(i), ""});
  const std::string deep = deep_document();

  // Every package is written while this array is initialised, before the loop starts, so each
  // needs a file name of its own. In the "a:b.png" case an acceptable image comes first, and it
  // must not be written either: a bad name has to stop the import before the first image is
  // placed.
  struct Case {
    std::string what;
    fs::path pkg;
    std::string id = "bp_new";
    std::string error;  // "" : imports, the unsafe entries ignored
  } cases[] = {
      {"document past its limit", package({deflated("blueprint.json", over)}, "big.zqbp"), "bp_new",
       "蓝图包损坏: blueprint.json 解压后超过 64 MiB 上限"},
      {"image whose declared size lies", lying, "bp_new", "蓝图包损坏: images/a.png 解压后超过 64 MiB 上限"},
      {"20,000 entries", package(many, "many.zqbp"), "bp_new", "蓝图包损坏: 条目超过 10000 个上限"},
      {"65-character id", package({deflated("blueprint.json", doc)}, "ok.zqbp"), std::string(65, 'b'), "蓝图 id 非法"},
      {"a name the images folder refuses",
       package({deflated("blueprint.json", doc), deflated("images/ok.png", "1"), deflated("images/a:b.png", "2")}, "colon.zqbp"),
       "bp_new", "非法相对路径: images/a:b.png"},
      {"document nested 100,000 levels deep", package({deflated("blueprint.json", deep)}, "deep.zqbp"), "bp_new",
       "蓝图数据格式损坏: 数据嵌套过深（超过 512 层）"},
      {"no top-level document", package({deflated("x/blueprint.json", doc)}, "nested.zqbp"), "bp_new",
       "蓝图包缺少 blueprint.json"},
      {"no node array", package({deflated("blueprint.json", R"({"graph":{"connections":[]}})")}, "nonodes.zqbp"),
       "bp_new", "蓝图数据缺少 graph.nodes"},
      {"document not UTF-8", package({deflated("blueprint.json", "{\"a\":\"\xff\"}")}, "latin.zqbp"), "bp_new",
       "读取 blueprint.json 失败: "},
      {"not a ZIP", outside() / "plain.txt", "bp_new", "蓝图包损坏: 不是有效的 zip 压缩包（Not a zip archive）"},
      {"a missing package", outside() / "nowhere.zqbp", "bp_new", "蓝图包不存在: "},
  };
  write_text(outside() / "plain.txt", "just text");
  for (auto& c : cases) {
    auto before = everything();
    auto r = blueprint::zq_blueprint_unpack(c.pkg.string(), c.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
    EXPECT_EQ(everything(), before) << c.what;
  }

  // Entries that must not reach the images folder are left out; the rest imports.
  auto before = tree(images());
  // Each image breaks one naming rule: a step up, a subfolder other than "original", a script
  // extension, and nothing before the extension. "C.png" gets its control character from the patch
  // below, again with a name of equal length.
  auto unsafe = package({deflated("blueprint.json", doc), deflated("images/../x.png", "x"), deflated("images/a/b.png", "b"),
                         deflated("images/run.sh", "#!/bin/sh"), deflated("images/.png", "dot"),
                         deflated("images/C.png", "c")},
                        "unsafe.zqbp");
  testing_support::patch_names(unsafe, {{"images/C.png", "images/\x01.png"}});
  auto r = blueprint::zq_blueprint_unpack(unsafe.string(), "bp_safe");
  ASSERT_TRUE(r) << r.error();
  // The document names images/a.png, which the package does not hold. A missing image does not
  // stop the import.
  EXPECT_EQ((*r)["imagesCopied"], 0);
  EXPECT_EQ(tree(images()), before);
  // The snapshot already covers Vorelin_images, where "images/../x.png" would resolve. This looks
  // one folder further up.
  EXPECT_FALSE(fs::exists(pictures() / "x.png"));
}

TEST_F(Blueprints, BytesImportDrawsIdsGivesUpAfterTwentyAndCarriesTheCloudId) {
  std::string pkg = read_text(package({deflated("blueprint.json", doc_with_images({}).dump())}));
  std::string data = vorelin::base64_encode(pkg);
  fs::create_directories(library());
  // Seeds 1 to 19 are taken, so the import succeeds on its twentieth draw, the last one allowed.
  for (uint64_t seed = 1; seed <= 19; ++seed) write_text(library() / (id_for_seed(seed) + ".json"), "{}");

  auto r = blueprint::unpack_bytes_with(data, std::string("cloud-7"), counting_ids(), {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], id_for_seed(20));
  EXPECT_EQ((*r)["cloudId"], "cloud-7");
  EXPECT_EQ((*r)["meta"]["cloudId"], "cloud-7");

  write_text(library() / (id_for_seed(20) + ".json"), "{}");
  auto before = everything();
  // A fresh counting_ids starts at seed 1 again and meets twenty taken ids in a row, so the import
  // gives up without writing.
  auto full = blueprint::unpack_bytes_with(data, std::nullopt, counting_ids(), {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "生成蓝图 id 失败：重名次数过多");
  EXPECT_EQ(everything(), before);

  // An empty cloud id is treated like none: null in the reply and no key in the meta.
  auto empty_cloud = blueprint::zq_blueprint_unpack_bytes(data, std::string(""));
  ASSERT_TRUE(empty_cloud) << empty_cloud.error();
  EXPECT_TRUE((*empty_cloud)["cloudId"].is_null());
  EXPECT_FALSE((*empty_cloud)["meta"].contains("cloudId"));
  EXPECT_TRUE((*empty_cloud)["id"].get<std::string>().starts_with("bp_"));

  // Past the inflated total: refused as text longer than its Base64, else while inflating.
  Json wordy = doc_with_images({});
  wordy["meta"]["description"] = std::string(5000, 'w');
  std::string packed = vorelin::base64_encode(read_text(package({deflated("blueprint.json", wordy.dump())}, "w.zqbp")));
  // 1,000 bytes encode to 4 * ceil(1000 / 3) = 1,336 Base64 characters. Staying below that lets
  // this package past the length check, so the later refusals come from inflating it.
  ASSERT_LT(packed.size(), 1336u);
  blueprint::PackageLimits small{.max_total = 1000};
  // 1,337 characters are also no valid Base64 length, yet the error names the limit: the length is
  // judged before anything is decoded.
  auto too_long = blueprint::unpack_bytes_with(std::string(1337, 'A'), std::nullopt, counting_ids(), small);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "蓝图包损坏: 数据超过 1000 字节 解压上限的 Base64 长度");
  auto total = blueprint::unpack_bytes_with(packed, std::nullopt, counting_ids(1), small);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), "蓝图包损坏: 解压后总量超过 1000 字节 上限");
  // Only the document limit is lowered here and the total keeps its default, so the same package
  // is now refused with the document's name.
  auto document = blueprint::unpack_bytes_with(packed, std::nullopt, counting_ids(1), {.max_document = 1000});
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error(), "蓝图包损坏: blueprint.json 解压后超过 1000 字节 上限");
  // A download from the cloud goes through the same reader.
  auto deep_download = blueprint::zq_blueprint_unpack_bytes(
      vorelin::base64_encode(read_text(package({deflated("blueprint.json", deep_document())}, "deep.zqbp"))), std::nullopt);
  ASSERT_FALSE(deep_download);
  EXPECT_EQ(deep_download.error(), "蓝图数据格式损坏: 数据嵌套过深（超过 512 层）");
  auto bad = blueprint::zq_blueprint_unpack_bytes("not base64!", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("base64 解码失败: ")) << bad.error();
}

TEST_F(Blueprints, AnExportedBlueprintImportsTwiceSharingItsImages) {
  put_blueprint("bp_src", doc_with_images({{"images/a.png", "images/original/a.png"}}), "THUMB");
  put_image("images/a.png", "A");
  put_image("images/original/a.png", "AO");
  auto bytes = blueprint::zq_blueprint_pack_bytes("bp_src");
  ASSERT_TRUE(bytes) << bytes.error();
  // With the images folder emptied, the first import has to place both files and the second finds
  // them equal and reuses them.
  fs::remove_all(images());
  auto first = blueprint::zq_blueprint_unpack_bytes(*bytes, std::nullopt);
  auto second = blueprint::zq_blueprint_unpack_bytes(*bytes, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["id"], (*second)["id"]);
  EXPECT_EQ((*first)["imagesCopied"], 2);
  EXPECT_EQ((*second)["imagesCopied"], 0);
  EXPECT_EQ((*second)["imagesReused"], 2);
  EXPECT_EQ(read_text(library() / (*second)["thumbFile"].get<std::string>()), "THUMB");
  // Two imports leave exactly two files under their original names. The equal file name "a.png" in
  // the two folders causes no clash, since the folder is part of the path.
  EXPECT_EQ((tree(images())), (std::map<std::string, std::string>{{"images/a.png", "A"}, {"images/original/a.png", "AO"}}));
}

}  // namespace
