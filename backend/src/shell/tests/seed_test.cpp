// The factory save: what a first run puts in place, and everything a later
// run or a user's own files keep it from touching.
#include <gtest/gtest.h>

#include "shell/seed.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_text;

namespace {

// Compared with the whole file, so key order and spacing count as well as the values.
constexpr const char* kManifest = R"({"formatVersion":1,"activeSave":"前言"})";

class Seed : public ::testing::Test {
 protected:
  // Lays out a seed with two saves and two images, one of them in a subfolder. The first candidate
  // folder does not exist, so a plain run also shows the fall through to the second.
  void SetUp() override {
    write_text(seed() / "saves" / "前言.json", save_text);
    write_text(seed() / "saves" / "other.json", "never copied");
    write_text(seed() / "images" / "a.png", "A");
    write_text(seed() / "images" / "sub" / "b.png", "B");
    places.seed_candidates = {t.path() / "beside-exe" / "seed", seed()};
    places.data_dir = data();
    places.images_dir = images();
  }
  fs::path seed() const { return t.path() / "dev" / "seed"; }
  fs::path data() const { return t.path() / "data" / "Vorelin"; }
  fs::path images() const { return t.path() / "Pictures" / "Vorelin_images"; }
  // Passes the fixture's places as they are at the moment of the call, so a test can change one of
  // them between two runs.
  shell::SeedOutcome run() { return shell::seed_factory_data(places); }
  static void expect_outcome(const shell::SeedOutcome& o, bool save, uint64_t images) {
    EXPECT_EQ(o.save_copied, save);
    EXPECT_EQ(o.images_copied, images);
  }

  testing_support::TempDir t;
  shell::SeedPlaces places;
  const std::string save_text = R"({"version":3,"nodes":[{"text":"欢迎"}]})";
};

TEST_F(Seed, FirstRunPutsTheSaveTheWorkingCopyTheManifestAndTheImagesInPlace) {
  // The count of 2 is a.png plus sub/b.png: images in subfolders are included.
  expect_outcome(run(), true, 2);
  EXPECT_EQ(read_text(data() / "saves" / "前言.json"), save_text);
  EXPECT_EQ(read_text(data() / "main.json"), save_text);
  EXPECT_EQ(read_text(data() / "manifest.json"), kManifest);
  EXPECT_FALSE(fs::exists(data() / "saves" / "other.json"));
  // The seed's "images" folder keeps its name below images_dir, hence the doubled level in the
  // path.
  EXPECT_EQ(read_text(images() / "images" / "a.png"), "A");
  EXPECT_EQ(read_text(images() / "images" / "sub" / "b.png"), "B");
  for (auto& e : fs::recursive_directory_iterator(t.path() / "data"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();

  // A second run finds everything in place.
  auto stamp = fs::last_write_time(data() / "main.json");
  // Zero images here means that files already present are not counted, only those copied by this
  // run.
  expect_outcome(run(), false, 0);
  // The text would be the same after a rewrite, so only the unchanged time shows that the file was
  // not written again.
  EXPECT_EQ(fs::last_write_time(data() / "main.json"), stamp);
}

TEST_F(Seed, ASavesFolderWithAnyEntryIsLeftAlone) {
  // The trailing slash marks the entry to be made as a folder; a lone file and an empty folder
  // must both count as the user's own content.
  for (const char* entry : {"notes.txt", "folder/"}) {
    // A new data folder for each entry keeps the first round's files out of the second. The images
    // folder is shared by both rounds, so the image count differs between them and is not checked.
    testing_support::TempDir d;
    places.data_dir = d.path() / "Vorelin";
    if (std::string(entry).ends_with("/"))
      fs::create_directories(d.path() / "Vorelin" / "saves" / entry);
    else
      write_text(d.path() / "Vorelin" / "saves" / entry, "mine");
    write_text(d.path() / "Vorelin" / "main.json", "my graph");
    EXPECT_FALSE(run().save_copied) << entry;
    EXPECT_FALSE(fs::exists(d.path() / "Vorelin" / "saves" / "前言.json")) << entry;
    EXPECT_EQ(read_text(d.path() / "Vorelin" / "main.json"), "my graph");
    EXPECT_FALSE(fs::exists(d.path() / "Vorelin" / "manifest.json")) << entry;
  }
}

TEST_F(Seed, AnEmptySavesFolderIsSeededButAnExistingMainSaveKept) {
  fs::create_directories(data() / "saves");
  write_text(data() / "main.json", "my graph");
  // The outcome reports the save in "saves"; it is true even though main.json was already there
  // and is kept.
  expect_outcome(run(), true, 2);
  EXPECT_EQ(read_text(data() / "saves" / "前言.json"), save_text);
  EXPECT_EQ(read_text(data() / "main.json"), "my graph");
  EXPECT_EQ(read_text(data() / "manifest.json"), kManifest);
}

TEST_F(Seed, ImagesAlreadyThereAreNeverOverwritten) {
  write_text(images() / "images" / "a.png", "the user's edit");
  // Only sub/b.png is missing, so the count is 1.
  expect_outcome(run(), true, 1);
  EXPECT_EQ(read_text(images() / "images" / "a.png"), "the user's edit");
  // Everything in place: nothing to report about images, and no save either.
  expect_outcome(run(), false, 0);
  // A deleted image comes back at the next start.
  fs::remove(images() / "images" / "sub" / "b.png");
  expect_outcome(run(), false, 1);
}

TEST_F(Seed, TheFirstCandidateThatIsAFolderIsUsed) {
  // A plain file at the first candidate's path must not end the search; the two images can only
  // come from the second candidate.
  write_text(t.path() / "beside-exe" / "seed", "a file, not a folder");
  expect_outcome(run(), true, 2);

  testing_support::TempDir d;
  write_text(d / "seed" / "saves" / "前言.json", "beside");
  // Both candidates are folders now, and the text "beside" tells which one was read.
  places.seed_candidates = {d / "seed", seed()};
  places.data_dir = d / "Vorelin";
  run();
  EXPECT_EQ(read_text(d / "Vorelin" / "saves" / "前言.json"), "beside");
}

TEST_F(Seed, NothingIsSeededWithoutASeedADataDirectoryOrAnImagesFolder) {
  // One missing place stops the whole run: without an images folder the save is not written
  // either. Each block below restores the place removed before it, so exactly one is missing at a
  // time.
  places.images_dir.reset();
  expect_outcome(run(), false, 0);
  EXPECT_FALSE(fs::exists(data()));

  places.images_dir = images();
  places.data_dir.reset();
  expect_outcome(run(), false, 0);
  EXPECT_FALSE(fs::exists(images()));

  places.data_dir = data();
  places.seed_candidates = {t.path() / "nowhere"};
  expect_outcome(run(), false, 0);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(images()));
}

TEST_F(Seed, AMissingSeedSaveOrAnUnusableSavesFolderStillSeedsTheImages) {
  // other.json is still in the seed, so this also shows that no other save is taken in its place.
  fs::remove(seed() / "saves" / "前言.json");
  expect_outcome(run(), false, 2);
  EXPECT_FALSE(fs::exists(data() / "main.json"));

  testing_support::TempDir d;
  // The seed save is put back so that the file standing at "saves" is the only obstacle left.
  write_text(seed() / "saves" / "前言.json", save_text);
  write_text(d / "Vorelin" / "saves", "a file where the folder belongs");
  places.data_dir = d / "Vorelin";
  // The first run already copied the images; without removing them this run would report 0 and not
  // 2.
  fs::remove_all(images());
  expect_outcome(run(), false, 2);
  EXPECT_FALSE(fs::exists(d / "Vorelin" / "main.json"));
}

TEST(CopyMissingFiles, CopiesOnlyWhatIsMissingAndNeverWalksThroughLinks) {
  testing_support::TempDir t;
  write_text(t / "src" / "a", "a");
  write_text(t / "src" / "deep" / "er" / "b", "b");
  write_text(t / "outside" / "c", "c");
  fs::create_directory_symlink(t / "outside", t / "src" / "link-to-folder");
  // This link points back to an ancestor, so a walk that followed it would go round in the same
  // folders.
  fs::create_directory_symlink(t / "src", t / "src" / "deep" / "loop");
  fs::create_symlink(t / "outside" / "c", t / "src" / "link-to-file");
  write_text(t / "dst" / "a", "kept");
  EXPECT_EQ(shell::copy_missing_files(t / "src", t / "dst"), 2u);  // deep/er/b and the linked file's content
  EXPECT_EQ(read_text(t / "dst" / "a"), "kept");
  EXPECT_EQ(read_text(t / "dst" / "deep" / "er" / "b"), "b");
  EXPECT_EQ(read_text(t / "dst" / "link-to-file"), "c");
  // A link to a file is copied as a regular file with the target's content, whereas links to
  // folders are skipped altogether.
  EXPECT_FALSE(fs::is_symlink(t / "dst" / "link-to-file"));
  EXPECT_FALSE(fs::exists(t / "dst" / "link-to-folder"));
  EXPECT_FALSE(fs::exists(t / "dst" / "deep" / "loop"));
  // A source that does not exist gives 0 and no exception.
  EXPECT_EQ(shell::copy_missing_files(t / "missing", t / "dst"), 0u);
  // A dangling link in the destination is something there, not a way out.
  fs::create_symlink(t / "outside" / "new", t / "dst" / "x");
  write_text(t / "src" / "x", "x");
  // A check that follows links would call "x" missing and a plain write would then create
  // outside/new. The name itself is taken, so nothing is copied.
  EXPECT_EQ(shell::copy_missing_files(t / "src", t / "dst"), 0u);
  EXPECT_FALSE(fs::exists(t / "outside" / "new"));
}

TEST(SeedPlaces, LookBesideTheProgramFirstAndUseTheConfiguredDataDirectory) {
  testing_support::TempBase t;
  // The images folder is looked up too: keep it inside the test's folder.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", t.path().c_str(), 1);
  auto p = shell::seed_places();
  ASSERT_GE(p.seed_candidates.size(), 1u);
  EXPECT_EQ(p.seed_candidates[0].filename(), "seed");
  EXPECT_EQ(p.data_dir, t.data_dir());
  // The trailing slash has to go: fs::path treats "/mnt/notes/Vorelin/" and "/mnt/notes/Vorelin"
  // as different. The second call must also see the new file, so the folder cannot be remembered
  // from the first.
  write_text(t.base() / "zq_config.json", R"({"dataDir":"/mnt/notes/Vorelin/"})");
  EXPECT_EQ(shell::seed_places().data_dir, fs::path("/mnt/notes/Vorelin"));
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
