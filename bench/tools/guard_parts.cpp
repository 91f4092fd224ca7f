// Times the path guard on a name of 4,000 parts: 85 folders that exist, one
// inside the other, then empty parts up to the count, then the file name, so
// that the name stays within the system's path limit and is walked whole.
//
//   bench_guard_parts ROUNDS
//
// Prints one JSON line: {"guard_ms": [...], "nested_200_ms": ..., "nested_1600_ms": ...}:
// one check of the data directory and the name (guard_path, as zq_write_atomic
// makes it) per round; then the fastest of three checks (guard_path and
// guard_absolute) of names through 200 and 1,600 nested folders that exist,
// whose times grow with the parts, never with their square.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/data_dir.h"
#include "store/path_guard.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROUNDS\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  fs::path home = fs::temp_directory_path() / ("vorelin-bench-guard-" + std::to_string(::getpid()));
  fs::path base = home / "com.vorelin.app";
  ::setenv("HOME", home.c_str(), 1);
  store::base_dir.set(base);
  fs::path data = base / "Vorelin";
  fs::create_directories(data);
  constexpr int kFolders = 85, kParts = 4000;
  fs::path deep = data;
  std::string name;
  for (int i = 0; i < kFolders; ++i) {
    deep /= "d";
    fs::create_directory(deep);
    name += "d/";
  }
  name += std::string(kParts - kFolders - 1, '/');
  name += "x.json";
  const std::string root = fs::canonical(data).string();

  std::vector<double> ms;
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ok = store::guard_path(root, name) && ok;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  fs::path nested = data;
  std::string nested_name;
  for (int i = 0; i < 1600; ++i) {
    nested /= "p";
    nested_name += "p/";
    fs::create_directory(nested);
  }
  auto nested_ms = [&](size_t parts) {
    std::string n = nested_name.substr(0, parts * 2) + "x.json";
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      ok = store::guard_path(root, n) && store::guard_absolute(root + "/" + n) && ok;
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  const double small = nested_ms(200), large = nested_ms(1600);
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!ok) {
    std::fprintf(stderr, "the guard refused the name\n");
    return 1;
  }
  std::string out = "{\"guard_ms\": [";
  for (size_t i = 0; i < ms.size(); ++i) out += (i ? "," : "") + std::to_string(ms[i]);
  std::printf("%s], \"nested_200_ms\": %f, \"nested_1600_ms\": %f}\n", out.c_str(), small, large);
  return 0;
}
