// A folder on another file system than the temporary folder, for the
// moves that must copy: a tmpfs mounted for the test when we may mount
// (running as root), else a folder under /dev/shm when that is another
// device. `available()` is false, with the reason, when neither can be had.
// Only a mounted tmpfs can be made read-only, which works even for root.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace store_tests {

class OtherFs {
 public:
  OtherFs() {
    namespace fs = std::filesystem;
    fs::path mnt = holder_.path() / "mnt";
    fs::create_directories(mnt);
    if (::geteuid() == 0 && ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0) {
      dir_ = mnt;
      mounted_ = true;
      return;
    }
    struct stat here {
    }, shm{};
    if (::stat(holder_.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev) {
      fs::path d = fs::path("/dev/shm") / holder_.path().filename();
      std::error_code ec;
      fs::create_directories(d, ec);
      if (!ec) {
        dir_ = d;
        return;
      }
    }
    why_not_ = "no second file system: cannot mount a tmpfs and /dev/shm is missing or on the same device";
  }
  ~OtherFs() {
    std::error_code ec;
    if (mounted_) {
      ::umount2(dir_.c_str(), MNT_DETACH);
    } else if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
    }
  }
  // Remounts the tmpfs read-only; false when it is no mount of ours.
  bool make_read_only() {
    return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64m,mode=0755") == 0;
  }
  bool available() const { return !dir_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  testing_support::TempDir holder_;
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace store_tests
