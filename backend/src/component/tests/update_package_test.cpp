// The stored update installer: chunks, size and discard; the checks before
// an installation; and how the verified copy is started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/base64.h"
#include "component/update_package.h"
#include "component/verify.h"
#include "ed25519_keys.h"
#include "temp_dir.h"

using namespace testing_support;
using vorelin::base64_encode;

namespace {

fs::path updates(const TempBase& t) { return t.data_dir() / "updates"; }
fs::path stored(const TempBase& t) { return updates(t) / "vorelin-notes-update.run"; }

// The run folders in "updates" (each a copy made for one installation).
int run_folders(const TempBase& t) {
  // A missing "updates" folder sets ec, the loop is never entered and the count stays 0.
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(updates(t), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("run-")) ++n;
  return n;
}

// Repeats the wording in update_package.cpp, whose constant sits in an unnamed namespace and
// cannot be reached from here. Change both together.
constexpr const char* kMissing =
    "更新包缺少校验信息（sha256 / 签名），已拒绝安装。请稍后重试，或到官网手动下载最新版。";

}  // namespace

TEST(UpdatePackage, ChunkZeroStartsTheFileAndLaterChunksAppend) {
  TempBase t;
  EXPECT_EQ(component::zq_update_package_size(), 0u);
  ASSERT_TRUE(component::zq_update_discard());  // nothing to delete

  // chunk 1 before any chunk 0 creates nothing
  auto early = component::zq_update_write_chunk(1, base64_encode("late"));
  // Only chunk 0 opens the file with O_CREAT, so a later chunk without a file fails at open and
  // not at write.
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().starts_with("打开更新包失败: ")) << early.error();
  EXPECT_FALSE(fs::exists(stored(t)));

  // The answer is the size of the whole file after the chunk, not the length of the chunk: 3 bytes
  // first, then 3 + 4 = 7.
  EXPECT_EQ(*component::zq_update_write_chunk(0, base64_encode("abc")), 3u);
  EXPECT_EQ(*component::zq_update_write_chunk(1, base64_encode("defg")), 7u);
  EXPECT_EQ(read_text(stored(t)), "abcdefg");
  EXPECT_EQ(component::zq_update_package_size(), 7u);
  // the stored file is data, never executable
  EXPECT_EQ(fs::status(stored(t)).permissions() & fs::perms::owner_exec, fs::perms::none);

  // Padding in the middle makes this invalid Base64. Decoding comes before the file is opened, so
  // the refused chunk leaves the seven stored bytes alone.
  auto bad = component::zq_update_write_chunk(2, "YQ==YQ==");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("base64 解码失败: ")) << bad.error();
  EXPECT_EQ(read_text(stored(t)), "abcdefg");

  // a second chunk 0 starts again
  EXPECT_EQ(*component::zq_update_write_chunk(0, base64_encode("x")), 1u);
  EXPECT_EQ(read_text(stored(t)), "x");

  // discard takes the file and the run folders of earlier installations
  fs::create_directories(updates(t) / "run-old1");
  write_text(updates(t) / "run-old1" / "vorelin-notes-update.run", "old");
  // The name has no "run-" prefix and is not the installer's, so discard must pass over it.
  write_text(updates(t) / "keep.txt", "not ours");
  ASSERT_TRUE(component::zq_update_discard());
  EXPECT_FALSE(fs::exists(stored(t)));
  EXPECT_EQ(run_folders(t), 0);
  EXPECT_TRUE(fs::exists(updates(t) / "keep.txt"));
  EXPECT_EQ(component::zq_update_package_size(), 0u);
}

TEST(UpdatePackage, TheChecksBeforeAnInstallationInOrder) {
  TempBase t;
  KeyPair kp = make_key();
  const std::string key = base64_encode(kp.public_key);
  const std::string bytes = "#!/bin/sh\necho installer\n";
  const std::string hash = component::sha256_hex(bytes);
  // What gets signed is the lowercase hex text of the hash, 64 characters, neither the installer's
  // bytes nor the 32 raw digest bytes. The table below has a row that signs the bytes instead and
  // is refused.
  const std::string good_sig = base64_encode(sign(kp, hash));

  // Hash, signature and key are all good here, so the refusal can only come from the absent file.
  auto missing = component::verify_update_package(hash, good_sig, key);
  EXPECT_EQ(missing.error(), "更新包不存在");

  write_text(stored(t), bytes);
  std::string upper = hash;
  // The signature still fits the row in capitals, because it is checked against the digest
  // computed from the file and not against the text passed in.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* what;
    std::optional<std::string> sha256, sig;
    // Compared as a prefix, so the row with bad Base64 can leave out the decoder's own reason
    // after the colon.
    std::string expect;  // the refusal; empty: accepted
  } cases[] = {
      {"a hash in capitals with spaces around it", "  " + upper + " \n", " " + good_sig + " ", ""},
      {"no signature", hash, std::nullopt, kMissing},
      {"an empty signature", hash, "  ", kMissing},
      {"no hash", std::nullopt, good_sig, kMissing},
      {"another file's hash", component::sha256_hex("other"), good_sig,
       "更新包内容校验失败（sha256 不一致）：期望 " + component::sha256_hex("other").substr(0, 16) + "、实际 " +
           hash.substr(0, 16)},
      {"a signature over the installer's bytes", hash, base64_encode(sign(kp, bytes)),
       "更新包签名校验失败：这个包不是官方发布的（服务器可能被篡改）"},
      {"a signature by another key", hash, base64_encode(sign(make_key(), hash)),
       "更新包签名校验失败：这个包不是官方发布的（服务器可能被篡改）"},
      {"a signature of 63 bytes", hash, base64_encode(sign(kp, hash).substr(0, 63)), "签名长度异常（63 字节）"},
      {"a signature that is no Base64", hash, "!!!!", "base64 解码失败: "},
  };
  // All rows share one stored file, so each must leave it unchanged and leave no run folder, or
  // the next row would start from a different state.
  for (auto& c : cases) {
    auto r = component::verify_update_package(c.sha256, c.sig, key);
    if (c.expect.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // The result carries the computed lowercase digest, even though this row passed capitals and
      // spaces.
      EXPECT_EQ(r->sha256, hash);
      EXPECT_EQ(read_text(r->program), bytes) << c.what;
      EXPECT_EQ(r->program.parent_path(), r->folder);
      EXPECT_EQ(r->folder.parent_path(), updates(t));
      EXPECT_EQ(fs::status(r->folder).permissions() & fs::perms::all, fs::perms::owner_all);
      // The copy is created with mode 0600 and gains its execute bit only after the signature has
      // passed, so 0700 here shows that the last step ran.
      EXPECT_EQ(fs::status(r->program).permissions() & fs::perms::all, fs::perms::owner_all);
      // An accepted copy belongs to the caller. Removing it here lets the count of zero below hold
      // for accepted and refused rows alike.
      fs::remove_all(r->folder);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().starts_with(c.expect)) << c.what << ": " << r.error();
    }
    // a refusal leaves the stored file as it was and no copy behind
    EXPECT_EQ(read_text(stored(t)), bytes) << c.what;
    EXPECT_EQ(run_folders(t), 0) << c.what;
  }

  // a wrong built-in key, after the hash
  EXPECT_EQ(component::verify_update_package(hash, good_sig, base64_encode("short")).error(),
            "内置公钥长度异常（5 字节）");

  // missing checks are refused before the file is read: an unreadable file gives the same answer
  ::chmod(stored(t).c_str(), 0);
  EXPECT_EQ(component::verify_update_package(hash, "", key).error(), kMissing);
  ::chmod(stored(t).c_str(), 0600);

  // a link in place of the stored file is no installer
  fs::rename(stored(t), updates(t) / "elsewhere.run");
  // The link leads to the genuine installer, whose hash and signature match, so only the link
  // itself can cause the refusal.
  fs::create_symlink(updates(t) / "elsewhere.run", stored(t));
  EXPECT_EQ(component::verify_update_package(hash, good_sig, key).error(), "更新包不存在");
}

TEST(UpdatePackage, AnInstallationRefusedByItsChecksDeletesTheInstaller) {
  TempBase t;
  const std::string bytes = "#!/bin/sh\necho installer\n";
  // The first value fails after a copy was made, because the hash differs; the second fails before
  // the copy, because there is no hash. Both must end in the same clean-up. Neither gets as far as
  // starting the installer, which matters because a successful apply ends the calling process and
  // would take the test run with it.
  for (std::optional<std::string> sha :
       {std::optional<std::string>(component::sha256_hex("other")), std::optional<std::string>()}) {
    write_text(stored(t), bytes);
    fs::create_directories(updates(t) / "run-old1");
    // The signature has the right length but no key made it. It is never decoded, since both
    // values of sha are refused earlier.
    auto r = component::zq_update_apply(sha, base64_encode(std::string(64, 's')));
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(stored(t))) << r.error();
    EXPECT_EQ(run_folders(t), 0);
    EXPECT_EQ(component::zq_update_package_size(), 0u);
  }
}

TEST(UpdatePackage, TheVerifiedCopyStartsInItsOwnSessionWithNothingOfOurs) {
  TempBase t;
  KeyPair kp = make_key();
  fs::path marker = t / "marker.txt";
  // The script reports on its own process: its arguments, where descriptor 0 leads, its session id
  // (the sixth field of /proc/PID/stat) and whether descriptor 77 is open. The marker path is put
  // in single quotes for the shell.
  const std::string script =
      "#!/bin/sh\n"
      "{ echo \"args $*\"; echo \"stdin $(readlink /proc/$$/fd/0)\"; "
      "echo \"sid $(cut -d' ' -f6 /proc/$$/stat)\"; "
      "[ -e /proc/$$/fd/77 ] && echo leaked; echo done; } > '" +
      marker.string() + "'\n";
  write_text(stored(t), script);
  const std::string hash = component::sha256_hex(script);
  auto installer = component::verify_update_package(hash, base64_encode(sign(kp, hash)), base64_encode(kp.public_key));
  ASSERT_TRUE(installer) << installer.error();

  // a descriptor of ours without close-on-exec must not reach the installer
  int leak = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the new descriptor, so 77 would survive an exec unless the
  // spawn closes it. The high number keeps it apart from descriptors the shell opens for itself.
  ASSERT_GE(::dup2(leak, 77), 0);
  auto pid = component::start_update_installer(*installer);
  ::close(77);
  ::close(leak);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  // Although detached, the installer is still a child of this process, so it can be waited for.
  // Waiting also ensures that the marker is complete before it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = read_text(marker);
  EXPECT_NE(out.find("args /S /R /NS\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin /dev/null\n"), std::string::npos) << out;
  // The leader of a session has a session id equal to its own pid, so a match shows that the
  // installer heads a new session.
  EXPECT_NE(out.find("sid " + std::to_string(*pid) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
  // Without this line, a script that stopped early would also pass the check for "leaked".
  EXPECT_NE(out.find("done"), std::string::npos) << out;

  component::log_update_apply(*installer);
  std::string log = read_text(t.data_dir() / "logs" / "update.log");
  auto tab = log.find('\t');
  ASSERT_NE(tab, std::string::npos) << log;
  // The lower bound tells milliseconds from seconds: a current time in seconds has ten digits and
  // would fail.
  EXPECT_GT(std::stoull(log.substr(0, tab)), 1700000000000ull);
  EXPECT_EQ(log.substr(tab), "\tapply verified sha256=" + hash + " path=" + installer->program.string() + "\n");
}
