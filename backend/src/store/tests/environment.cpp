// The pictures folder comes from the XDG user-dirs file, which GLib reads
// once per process: point it at an empty configuration before any test
// asks, so that every test's pictures folder is its own HOME/Pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class XdgConfig : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorelin-store-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] auto* const kXdgConfig = ::testing::AddGlobalTestEnvironment(new XdgConfig);

}  // namespace
