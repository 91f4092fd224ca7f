/*
 * Puts the factory save and images in place at start-up. seed_places collects the candidate
 * folders and the targets, the overload taking them does the copying, and the one without
 * arguments runs both and reports. The save is considered only while the saves folder is empty or
 * cannot be listed, whereas missing images are looked for on every run.
 */
#include "shell/seed.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "store/atomic_write.h"
#include "store/data_dir.h"
#include "store/path_guard.h"

namespace shell {

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

// symlink_status does not follow the link, so a dangling link counts as present and its name is
// left alone.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A folder that cannot be listed counts as empty, as a missing one does.
bool needs_seeding(const fs::path& saves) {
  std::error_code ec;
  fs::directory_iterator it(saves, ec);
  return ec || it == fs::directory_iterator();
}

std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file gives an empty string, not nullopt: inserting no characters sets failbit on ss,
  // while in.bad() reports only real read errors.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The manifest of a data directory whose only save is the factory save.
std::string factory_manifest() { return vorelin::Json{{"formatVersion", 1}, {"activeSave", kFactorySaveName}}.dump(); }

// False means that the seed has no regular save file, or that creating the folder or copying
// failed. The fate of main.json and manifest.json does not change the answer.
bool seed_save(const fs::path& seed, const fs::path& data_dir) {
  fs::path seed_save = seed / "saves" / (std::string(kFactorySaveName) + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(seed_save, ec))) return false;
  fs::path saves = data_dir / "saves";
  fs::create_directories(saves, ec);
  if (ec) return false;
  fs::path target = saves / seed_save.filename();
  if (!is_present(target) && store::copy_file_new(seed_save, target) != 0) return false;

  // main.json gets the very bytes of the factory save, so the two start out identical.
  auto bytes = read_bytes(seed_save);
  if (!bytes) return true;
  // Both only when missing; a failure leaves the page to start from the save.
  if (!is_present(data_dir / "main.json")) (void)store::write_bytes_new(data_dir / "main.json", *bytes);
  if (!is_present(data_dir / "manifest.json"))
    (void)store::write_bytes_new(data_dir / "manifest.json", factory_manifest());
  return true;
}

}  // namespace

// With a.png and b.png in src and only a.png in dst, b.png is copied and the answer is 1.
// Subfolders add their own counts through the recursion.
uint64_t copy_missing_files(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::directory_iterator it(src, ec), end;
  if (ec) return 0;
  uint64_t copied = 0;
  // increment(ec) reports a listing error through ec instead of throwing; files copied up to then
  // stay in place and in the count.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    fs::path target = dst / entry.filename();
    std::error_code sec;
    // status follows links, so a link to a folder arrives here as a folder and needs the
    // symlink_status check below. A link to a file goes on to the copy.
    auto st = fs::status(entry, sec);
    if (!sec && fs::is_directory(st)) {
      if (fs::is_symlink(fs::symlink_status(entry, sec))) continue;  // never walk out through a link
      std::error_code mec;
      fs::create_directories(target, mec);
      // When something other than a folder already holds this name in dst, the whole subtree is
      // skipped.
      if (!mec && is_folder(target)) copied += copy_missing_files(entry, target);
      continue;
    }
    if (is_present(target)) continue;
    // The copy lands under a temporary name and takes the final one only
    // while it is free: an existing file is never overwritten.
    if (store::copy_file_new(entry, target) == 0) ++copied;
  }
  return copied;
}

SeedPlaces seed_places() {
  SeedPlaces p;
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
    p.seed_candidates.push_back(exe->parent_path() / "seed");
#ifdef VORELIN_DEV_SEED_DIR
  p.seed_candidates.emplace_back(VORELIN_DEV_SEED_DIR);
#endif
  // The default is consulted only when no directory is configured. With neither, data_dir stays
  // empty and nothing is seeded.
  if (auto configured = store::read_config_data_dir())
    p.data_dir = *configured;
  else if (auto root = store::data_root())
    p.data_dir = *root / store::kProductFolder;
  if (auto images = store::images_dir()) p.images_dir = *images;
  return p;
}

SeedOutcome seed_factory_data(const SeedPlaces& places) {
  SeedOutcome out;
  const fs::path* seed = nullptr;
  for (auto& c : places.seed_candidates) {
    if (is_folder(c)) {
      seed = &c;
      break;
    }
  }
  // All three parts are required before the first write, so an unknown images folder holds back
  // the save as well.
  if (!seed || !places.data_dir || !places.images_dir) return out;

  // Any entry in the saves folder, even an unrelated file, keeps the factory save out.
  if (needs_seeding(*places.data_dir / "saves")) out.save_copied = seed_save(*seed, *places.data_dir);

  fs::path seed_images = *seed / "images";
  if (is_folder(seed_images)) {
    fs::path target = *places.images_dir / "images";
    std::error_code ec;
    fs::create_directories(target, ec);
    if (!ec && is_folder(target)) out.images_copied = copy_missing_files(seed_images, target);
  }
  return out;
}

void seed_factory_data() {
  SeedOutcome o = seed_factory_data(seed_places());
  if (!o.save_copied && o.images_copied == 0) return;
  std::string line = vorelin::fill("[Vorelin] 出厂存档落地：存档={} 图片={} 张\n", o.save_copied, o.images_copied);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell
