// The component folders, the version rule and the three status commands, on
// a temporary data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "component/component_store.h"
#include "temp_dir.h"
#include "translate/service.h"

using namespace testing_support;
using vorelin::Json;

namespace {
fs::path comps(const TempBase& t) { return t.data_dir() / "components"; }

// The text goes into current.json as it stands, so a test can hand over pointers no install would
// write, such as a numeric version or "../x". No version folder is created for it.
void set_current(const TempBase& t, const std::string& id, const std::string& json) {
  write_text(comps(t) / id / "current.json", json);
}

void make_python(const fs::path& version_dir) {
  fs::path py = component::python_in(version_dir);
  write_text(py, "#!/bin/sh\nexec python3 \"$@\"\n");
  chmod(py.c_str(), 0755);
}

// A complete search component at `version`, without the model cache when asked.
fs::path install_search(const TempBase& t, const std::string& version, bool hub = true) {
  set_current(t, "search", Json{{"version", version}}.dump());
  fs::path dir = comps(t) / "search" / version;
  make_python(dir);
  write_text(dir / "run.py", "print()\n");
  // The folder's presence is enough, no model has to be in it: SearchStatus gets "broken" without
  // it and "ready" once it exists, even empty.
  if (hub) fs::create_directories(dir / "home" / ".cache" / "huggingface" / "hub");
  return dir;
}
}  // namespace

// An accepted version is returned trimmed, because the result names a folder. The lengths sit on
// the boundary: 32 characters pass, 33 do not.
TEST(ComponentVersion, TheVersionRule) {
  struct Case {
    std::string text;
    std::optional<std::string> folder;  // nothing: refused
  } cases[] = {
      {"1.2.3-rc_1", "1.2.3-rc_1"},
      {"  2.0\u3000", "2.0"},  // Unicode blanks around it are trimmed
      {std::string(32, 'a'), std::string(32, 'a')},
      {".hidden", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {"1 2", std::nullopt},
      {"a/b", std::nullopt},
      {"..", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = component::validate_component_version(c.text);
    if (c.folder) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.folder);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "版本号无效");
    }
  }
}

TEST(ComponentInfo, UnknownIdsAndTiersAnswerWithoutCreatingAnything) {
  TempBase t;
  // The parentheses round the Json value are needed: the preprocessor would otherwise split the
  // macro argument at the commas inside the braces.
  EXPECT_EQ(component::zq_component_info("foo", std::nullopt), (Json{{"installed", false}, {"sizeBytes", 0}}));
  EXPECT_FALSE(fs::exists(comps(t) / "foo"));
  // An unknown tier is reported in "error" with its blanks trimmed, while the unknown id above
  // gets the same plain answer without that field.
  EXPECT_EQ(component::zq_component_info("translate", " xx "),
            (Json{{"installed", false}, {"sizeBytes", 0}, {"error", "未知档位: xx"}}));
  // a tier of white space is no tier
  EXPECT_EQ(component::zq_component_info("search", " \t"),
            (Json{{"installed", false}, {"version", nullptr}, {"root", nullptr}, {"sizeBytes", 0}}));
}

TEST(ComponentInfo, SizesAndTiersOfInstalledComponents) {
  TempBase t;
  fs::path dir = install_search(t, "1.0.0");
  write_text(dir / "data.bin", std::string(1000, 'x'));
  fs::create_symlink("/usr/bin", dir / "link-to-folder");  // not followed
  Json info = component::zq_component_info("search", std::nullopt);
  // Regular files only: 1000 for data.bin, 8 for run.py and 28 for the interpreter script make
  // 1036. The empty model cache folders and the link itself add nothing.
  uint64_t expected = 1000 + fs::file_size(dir / "run.py") + fs::file_size(component::python_in(dir));
  // Compared as dumped text, so the order of the keys counts as well as their values.
  EXPECT_EQ(info.dump(), Json({{"installed", true},
                               {"version", "1.0.0"},
                               {"root", (comps(t) / "search" / "1.0.0").string()},
                               {"sizeBytes", expected}})
                             .dump());

  set_current(t, "translate", R"({"version":"3.0"})");
  write_text(comps(t) / "translate" / "3.0" / "tiers" / "base" / "manifest.json", "{}");
  // With a tier named, root and size cover that tier's folder alone: its two-byte manifest "{}" is
  // the whole 2.
  Json tier = component::zq_component_info("translate", " base ");
  EXPECT_EQ(tier.dump(), Json({{"installed", true},
                               {"version", "3.0"},
                               {"root", (comps(t) / "translate" / "3.0" / "tiers" / "base").string()},
                               {"sizeBytes", 2},
                               {"tier", "base"}})
                             .dump());
  Json missing = component::zq_component_info("translate", "zh-ja");
  EXPECT_EQ(missing["installed"], false);
  EXPECT_EQ(missing["sizeBytes"], 0);
  EXPECT_EQ(missing["tier"], "zh-ja");
}

// The steps build on one data directory: no pointer, pointers without a usable version, an
// incomplete install, a complete one, and one broken again. An unusable pointer counts as nothing
// installed, not as "broken".
TEST(SearchStatus, EachCase) {
  TempBase t;
  EXPECT_EQ(component::zq_search_status(), (Json{{"ready", false}, {"reason", "no-component"}}));
  set_current(t, "search", R"({"version":5})");  // a number is no version
  EXPECT_EQ(component::zq_search_status(), (Json{{"ready", false}, {"reason", "no-component"}}));
  set_current(t, "search", R"({"version":"../x"})");
  EXPECT_EQ(component::zq_search_status(), (Json{{"ready", false}, {"reason", "no-component"}}));

  fs::path dir = install_search(t, "1.0.0", false);
  EXPECT_EQ(component::zq_search_status(), (Json{{"ready", false}, {"reason", "broken"}, {"version", "1.0.0"}}));
  fs::create_directories(dir / "home" / ".cache" / "huggingface" / "hub");
  EXPECT_EQ(component::zq_search_status().dump(),
            Json({{"ready", true}, {"reason", "ok"}, {"version", "1.0.0"}, {"root", dir.string()}}).dump());
  fs::remove(dir / "run.py");
  fs::create_directory(dir / "run.py");  // a folder of that name does not count
  EXPECT_EQ(component::zq_search_status()["reason"], "broken");
}

TEST(TranslateStatus, EachCaseWithTheServiceState) {
  TempBase t;
  Json none = component::zq_translate_status(std::nullopt);
  // Neither an interpreter nor the translate component exists here, and the missing interpreter is
  // the reason given. The service fields are present in the failing answers too.
  EXPECT_EQ(none.dump(), R"({"ready":false,"reason":"no-runtime","tiers":[],"running":false,"port":null,"pairs":[]})");

  // the search component's interpreter serves when there is no runtime
  install_search(t, "1.0.0");
  EXPECT_EQ(component::zq_translate_status(std::nullopt)["reason"], "no-component");

  set_current(t, "translate", R"({"version":"2.0"})");
  fs::create_directories(comps(t) / "translate" / "2.0" / "tiers");
  EXPECT_EQ(
      component::zq_translate_status(std::nullopt).dump(),
      R"({"ready":false,"reason":"broken","version":"2.0","tiers":[],"root":"","running":false,"port":null,"pairs":[]})");

  // Created as ja-zh first, yet reported as zh-ja first: the order of the list does not follow
  // creation. With no tier asked for, root is the zh-ja folder.
  for (const char* tier : {"ja-zh", "zh-ja"})
    write_text(comps(t) / "translate" / "2.0" / "tiers" / tier / "manifest.json", "{}");
  // The state is shared by the whole process and is filled by hand, with no child started; a set
  // state is enough for "running". It has to be cleared at the end, or later tests would see a
  // running service.
  translate::TranslateServiceState svc;
  svc.port = 41234;
  svc.pairs = {{"zh", "ja"}, {"ja", "zh"}};
  translate::translate_service.set(svc);
  fs::path tiers = comps(t) / "translate" / "2.0" / "tiers";
  Json all = component::zq_translate_status(std::nullopt);
  EXPECT_EQ(all.dump(), R"({"ready":true,"reason":"ok","version":"2.0","tiers":["zh-ja","ja-zh"],"root":")" +
                            (tiers / "zh-ja").string() +
                            R"(","running":true,"port":41234,"pairs":[["zh","ja"],["ja","zh"]]})");
  // Other tiers being installed does not help a tier that is missing: the answer is "broken", with
  // the root where that tier would be.
  Json base = component::zq_translate_status("base");
  EXPECT_EQ(base["ready"], false);
  EXPECT_EQ(base["reason"], "broken");
  EXPECT_EQ(base["root"], (tiers / "base").string());
  Json bad = component::zq_translate_status("fr");
  EXPECT_EQ(
      bad.dump(),
      R"({"ready":false,"reason":"broken","error":"未知档位: fr","version":"2.0","tiers":["zh-ja","ja-zh"],"running":true,"port":41234,"pairs":[["zh","ja"],["ja","zh"]]})");
  translate::translate_service.clear();
}

TEST(ComponentStore, RemovingADirectoryTree) {
  TempDir t;
  // A folder that is not there counts as removed, so callers need no existence check first.
  EXPECT_TRUE(component::remove_dir_with_retries(t / "missing"));
  write_text(t / "tree" / "a" / "b.txt", "x");
  // The link points at the folder that holds the tree, so following it would delete the test's own
  // directory.
  fs::create_symlink(t.path(), t / "tree" / "back");  // the link goes, its target stays
  ASSERT_TRUE(component::remove_dir_with_retries(t / "tree"));
  EXPECT_FALSE(fs::exists(t / "tree"));
  EXPECT_TRUE(fs::exists(t.path()));
}
