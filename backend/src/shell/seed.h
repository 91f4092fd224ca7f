// The factory save: on a first run, the save "前言" and its images, shipped
// in a folder "seed" beside the executable, are put into the data directory
// and the images folder. Nothing that already exists is ever replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

inline constexpr const char* kFactorySaveName = "前言";

// Where seeding looks and writes; every part may be missing.
struct SeedPlaces {
  std::vector<fs::path> seed_candidates;  // the first that is a folder is used
  std::optional<fs::path> data_dir;
  std::optional<fs::path> images_dir;
};

struct SeedOutcome {
  bool save_copied = false;
  uint64_t images_copied = 0;
};

// The candidates ("seed" beside the executable, then the development folder
// of this build), the data directory (the configured one, else the default)
// and the images folder, as seeding at start-up uses them.
SeedPlaces seed_places();

// Seeds the places; writes nothing when a part it needs is missing.
SeedOutcome seed_factory_data(const SeedPlaces& places);

// The start-up step: seeds and, when anything was copied, writes the one
// summary line to standard error.
void seed_factory_data();

// Copies the tree under `src` into `dst`, adding only the files `dst` lacks;
// answers how many files were copied (0 when `src` cannot be listed). Links
// to folders are not entered.
uint64_t copy_missing_files(const fs::path& src, const fs::path& dst);

}  // namespace shell
