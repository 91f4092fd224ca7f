// Where the data lives: the configuration file, the candidates and the
// renames of the legacy folder names.
#include <gtest/gtest.h>

#include "store/data_dir.h"
#include "store_home.h"

namespace store_tests {
namespace {

class DataDir : public StoreHome {
 protected:
  // Writes the text as given, without building JSON, so that tests can store malformed
  // configurations too.
  void write_config(const std::string& text) { write_text(base() / "zq_config.json", text); }
  std::string config() { return read_text(base() / "zq_config.json"); }
};

TEST_F(DataDir, EmptyHomeAnswersTheDefaultFolderInFieldOrderAndLeavesNoProbe) {
  auto r = store::zq_data_dir();
  ASSERT_TRUE(r) << r.error();
  // The dumped text is compared, not the values, because the order of the fields is part of the
  // reply.
  EXPECT_EQ(store::to_reply(*r).dump(),
            vorelin::Json(
                {{"path", data().string()}, {"writable", true}, {"source", "default"}, {"location", base().string()}})
                .dump());
  // Asking is enough to create the folder: the home was empty before, and the write probe needs a
  // place to go.
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_FALSE(fs::exists(data() / ".tmp-writeprobe"));
}

TEST_F(DataDir, ConfiguredFolderIsTrimmedAndTaggedCustom) {
  fs::path custom = root() / "Notes" / "Vorelin";
  // Blanks, a non-breaking space and an ideographic space around the path;
  // other keys are ignored; a trailing separator names the same folder.
  write_config(R"({"other":1,"dataDir":" \u00a0)" + custom.string() + "/\u3000 \"}");
  // The non-breaking space arrives as a JSON escape and the ideographic one as raw UTF-8, so
  // trimming has to work on the decoded string. The folder does not exist before this call.
  auto r = store::resolve_data_dir(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, custom.string());
  EXPECT_EQ(r->source, "custom");
  EXPECT_EQ(r->location, (root() / "Notes").string());
  EXPECT_TRUE(fs::is_directory(custom));
}

TEST_F(DataDir, UnusableConfigurationsAreIgnored) {
  const std::string cases[] = {
      R"({"dataDir":"relative/Vorelin"})",
      R"({"dataDir":"C:\\Notes\\Vorelin"})",  // a drive letter is not absolute here
      R"({"dataDir":""})",
      R"({"dataDir":"   "})",
      R"({"dataDir":42})",
      R"({"dataDir":null})",
      R"({"dataDir":"/x/Vorelin\u0000/y"})",
      R"(["/abs/Vorelin"])",
      R"("/abs/Vorelin")",
      R"({"dataDir":"/abs/Vorelin"} trailing)",
      R"({"dataDir":"/abs/Vorelin")",
      R"({"data_dir":"/abs/Vorelin"})",
      "{\"dataDir\":\"/abs/\xff\"}",  // not UTF-8
  };
  for (const auto& text : cases) {
    write_config(text);
    // Both levels are checked: the reader finds no folder, and the resolution falls back to the
    // default instead of failing.
    EXPECT_EQ(store::read_config_data_dir(), std::nullopt) << text;
    auto r = store::resolve_data_dir(true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source, "default") << text;
  }
}

TEST_F(DataDir, WrittenConfigurationIsCompactAndReadBack) {
  // Quotes and non-ASCII characters in the name show that the path is escaped as JSON and comes
  // back unchanged.
  fs::path custom = root() / "路径 with \"quotes\"" / "Vorelin";
  ASSERT_TRUE(store::write_config_data_dir(custom));
  EXPECT_EQ(config(), vorelin::Json({{"dataDir", custom.string()}}).dump());
  EXPECT_EQ(store::read_config_data_dir(), custom);
  // The base directory must hold no temporary file after the configuration has been written.
  for (auto& e : fs::directory_iterator(base())) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));
}

TEST_F(DataDir, ConfiguredLegacyFolderIsRenamedAndTheConfigurationFollows) {
  fs::path legacy = root() / "Notes" / "Kestova_save";
  write_text(legacy / "main.json", "{}");
  write_config(vorelin::Json({{"dataDir", legacy.string()}}).dump());
  auto r = store::resolve_data_dir(false);  // the rename runs whatever migrate says
  ASSERT_TRUE(r) << r.error();
  fs::path renamed = root() / "Notes" / "Vorelin";
  EXPECT_EQ(r->path, renamed.string());
  EXPECT_EQ(r->source, "custom");
  EXPECT_EQ(read_text(renamed / "main.json"), "{}");
  EXPECT_FALSE(fs::exists(legacy));
  // The configuration is rewritten to the new name; if it kept the old one, it would go on naming
  // a folder that is gone.
  EXPECT_EQ(store::read_config_data_dir(), renamed);
  // The next resolution renames nothing and keeps the answer.
  auto again = store::resolve_data_dir(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, renamed.string());
}

TEST_F(DataDir, ConfiguredLegacyFolderBesideAnExistingVorelinIsLeftAlone) {
  fs::path legacy = root() / "Notes" / "ZQ_db";
  write_text(legacy / "old.json", "old");
  write_text(root() / "Notes" / "Vorelin" / "main.json", "new");
  std::string cfg = vorelin::Json({{"dataDir", legacy.string()}}).dump();
  write_config(cfg);
  auto r = store::resolve_data_dir(true);
  ASSERT_TRUE(r);
  // The answer is the existing "Vorelin" although the configuration still names ZQ_db. Nothing is
  // merged and the configuration is not rewritten, so both folders keep their files.
  EXPECT_EQ(r->path, (root() / "Notes" / "Vorelin").string());
  EXPECT_EQ(read_text(legacy / "old.json"), "old");
  EXPECT_EQ(config(), cfg);
}

TEST_F(DataDir, LegacyNameInOtherCaseIsUsedAsIs) {
  fs::path folder = root() / "Notes" / "kestova_save";
  fs::create_directories(folder);
  write_config(vorelin::Json({{"dataDir", folder.string()}}).dump());
  auto r = store::resolve_data_dir(true);
  ASSERT_TRUE(r);
  // The legacy names match by exact case, so "kestova_save" is an ordinary custom folder and no
  // "Vorelin" appears beside it.
  EXPECT_EQ(r->path, folder.string());
  EXPECT_FALSE(fs::exists(root() / "Notes" / "Vorelin"));
}

TEST_F(DataDir, DefaultLegacyFolderIsMigratedOnlyWhenAsked) {
  struct Case {
    const char* legacy;
    bool migrate;
  };
  for (auto c : {Case{"Kestova_save", true}, Case{"ZQ_db", true}, Case{"Kestova_save", false}}) {
    // Clears the previous round, whose "main.json" would otherwise already stand in the default
    // folder and block or fake the next rename.
    fs::remove_all(base());
    write_text(base() / c.legacy / "main.json", "{\"n\":1}");
    auto r = store::resolve_data_dir(c.migrate);
    ASSERT_TRUE(r) << r.error();
    // The path is the same with and without migration; what differs is whether the old data is in
    // it.
    EXPECT_EQ(r->path, data().string());
    EXPECT_EQ(r->source, "default");
    if (c.migrate) {
      EXPECT_EQ(read_text(data() / "main.json"), "{\"n\":1}") << c.legacy;
      EXPECT_FALSE(fs::exists(base() / c.legacy));
    } else {
      // The probe made an empty folder beside the untouched legacy one.
      EXPECT_TRUE(fs::is_empty(data()));
      EXPECT_TRUE(fs::exists(base() / c.legacy / "main.json"));
    }
  }
}

TEST_F(DataDir, OnlyTheFirstLegacyFolderIsTried) {
  write_text(base() / "Kestova_save" / "a.json", "k");
  write_text(base() / "ZQ_db" / "b.json", "z");
  auto r = store::resolve_data_dir(true);
  ASSERT_TRUE(r);
  // Kestova_save comes first and becomes the default folder. That name is then taken, so ZQ_db
  // stays where it is with its file.
  EXPECT_TRUE(fs::exists(data() / "a.json"));
  EXPECT_TRUE(fs::exists(base() / "ZQ_db" / "b.json"));
}

TEST_F(DataDir, UnwritableCustomFolderFallsThroughToTheDefault) {
  write_text(root() / "blocker", "a file where a folder should be");
  // No folder can be created below a regular file, whatever the user's rights, so this fails for
  // root too.
  fs::path custom = root() / "blocker" / "Vorelin";
  std::string cfg = vorelin::Json({{"dataDir", custom.string()}}).dump();
  write_config(cfg);
  auto r = store::resolve_data_dir(true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->source, "default");
  EXPECT_TRUE(r->writable);
  EXPECT_EQ(config(), cfg);  // the configuration keeps naming it
}

TEST_F(DataDir, LogsStayBesideTheDefaultFolderWhateverIsChosen) {
  write_config(vorelin::Json({{"dataDir", (root() / "Elsewhere" / "Vorelin").string()}}).dump());
  // Nothing is resolved first: the logs path comes out the same even though a custom folder is
  // configured.
  EXPECT_EQ(store::default_logs_dir(), data() / "logs");
}

}  // namespace
}  // namespace store_tests
