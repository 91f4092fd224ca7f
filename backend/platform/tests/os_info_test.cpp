/*
 * Checks what the platform library reports about its host: the system name parsed from a release
 * file, the kernel, the desktop and the processors the thread may use. The desktop and processor
 * tests change state of the running process, so each saves the old value first and puts it back at
 * the end.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdlib>

#include "platform/platform.h"
#include "temp_dir.h"

TEST(OsInfo, PrettyNameFromOsRelease) {
  testing_support::TempDir dir;
  auto file = dir / "os-release";
  testing_support::write_text(file,
                              "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                              "# a comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(platform::os_pretty_name(file), "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the result is NAME and VERSION_ID joined by a space; the outer single
  // quotes go, the double quotes inside them stay.
  testing_support::write_text(file, "NAME='Some \"Linux\"'\nVERSION_ID=3.1\n");
  EXPECT_EQ(platform::os_pretty_name(file), "Some \"Linux\" 3.1");
  testing_support::write_text(file, "PRETTY_NAME=\"A \\\"quoted\\\" name\"\n");
  EXPECT_EQ(platform::os_pretty_name(file), "A \"quoted\" name");
  // A file with none of these keys gives the same empty result as a missing file.
  testing_support::write_text(file, "ID=x\n");
  EXPECT_EQ(platform::os_pretty_name(file), std::nullopt);
  EXPECT_EQ(platform::os_pretty_name(dir / "missing"), std::nullopt);
}

TEST(OsInfo, KernelAndDesktop) {
  auto k = platform::kernel_info();
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->release.empty());
  EXPECT_FALSE(k->machine.empty());

  const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  EXPECT_EQ(platform::desktop_name(), "XFCE");
  ::unsetenv("XDG_CURRENT_DESKTOP");
  const char* session = std::getenv("DESKTOP_SESSION");
  // With the first variable unset, DESKTOP_SESSION decides, and an empty value counts as none.
  EXPECT_EQ(platform::desktop_name(), session && *session ? std::optional<std::string>(session) : std::nullopt);
  if (saved) ::setenv("XDG_CURRENT_DESKTOP", keep.c_str(), 1);
}

TEST(OsInfo, AllowedProcessorsFollowTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof saved, &saved), 0);
  auto all = platform::allowed_processors();
  ASSERT_TRUE(all);
  // pinned to its first allowed processor, the thread may use one
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
  EXPECT_EQ(platform::allowed_processors(), 1);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof saved, &saved), 0);
  // Equal to the first count again, so the affinity is read on each call, not remembered.
  EXPECT_EQ(platform::allowed_processors(), all);
}
