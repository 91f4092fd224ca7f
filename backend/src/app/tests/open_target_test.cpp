// What the opener hands to the system and what it refuses: programs,
// scripts and desktop entries never reach the default handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/open_target.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// One text covers every blocked type, so these cases cannot tell which rule caused a refusal.
constexpr const char* kRefused = "出于安全考虑，不允许直接打开该类型的文件";

struct Case {
  const char* kind;
  std::string target;
  std::string expect;  // the refusal, or "" when it passes
};

// The scheme is matched whatever its case, and an accepted address comes back exactly as given.
// The last row has a valid address, so its refusal comes from the kind alone.
TEST(OpenTarget, WebAddressesByTheirScheme) {
  const Case cases[] = {
      {"web", "https://example.org/a?b=1", ""},
      {"web", "HTTP://EXAMPLE.ORG/", ""},
      {"web", "HtTpS://x", ""},
      {"web", "example.org", "只允许 http/https 链接"},
      {"web", "http:/", "只允许 http/https 链接"},
      {"web", "javascript:alert(1)", "只允许 http/https 链接"},
      {"web", "file:///etc/passwd", "只允许 http/https 链接"},
      {"mail", "https://example.org", "未知链接类型"},
  };
  for (const auto& c : cases) {
    auto r = app::open_target_uri(c.kind, c.target);
    if (c.expect.empty()) {
      // Has to stop on failure, since the next line reads the value.
      ASSERT_TRUE(r) << c.target << ": " << r.error();
      EXPECT_EQ(*r, c.target);
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error(), c.expect) << c.target;
    }
  }
}

TEST(OpenTarget, FilesAndFoldersOnDisk) {
  TempDir tmp;
  const fs::path d = tmp.path();
  write_text(d / "notes.txt", "plain");
  write_text(d / "README", "no extension");
  // Mixed case here and in setup.Exe shows that extensions are compared without regard to case.
  write_text(d / "run.PS1", "Write-Host hi");
  write_text(d / "setup.Exe", "MZ");
  write_text(d / "app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  write_text(d / "tool.sh", "#!/bin/sh\necho hi\n");
  write_text(d / "script", "#!/bin/sh\necho hi\n");
  ::chmod((d / "script").c_str(), 0755);
  write_text(d / "hidden-script", "#!/bin/sh\necho hi\n");  // no extension, no execute bit: judged by content
  // The link's own name looks like plain text, so the refusal depends on following it to the
  // executable script.
  fs::create_symlink(d / "script", d / "looks-fine.txt");
  fs::create_directory(d / "folder");
  // The space must become %20 and the # must become %23; a bare # would start a URI fragment and
  // cut the path short.
  write_text(d / "my file #1.txt", "spaces");

  // README and hidden-script both lack an extension, yet only the first passes. Kinds are strict
  // in both directions: a folder is no file and a file is no folder. Relative paths are refused
  // for both kinds.
  const Case cases[] = {
      {"file", (d / "notes.txt").native(), "file://" + (d / "notes.txt").native()},
      {"file", (d / "README").native(), "file://" + (d / "README").native()},
      {"file", (d / "my file #1.txt").native(), "file://" + (d / "my%20file%20%231.txt").native()},
      {"file", (d / "run.PS1").native(), kRefused},
      {"file", (d / "setup.Exe").native(), kRefused},
      {"file", (d / "app.desktop").native(), kRefused},
      {"file", (d / "tool.sh").native(), kRefused},
      {"file", (d / "script").native(), kRefused},
      {"file", (d / "hidden-script").native(), kRefused},
      {"file", (d / "looks-fine.txt").native(), kRefused},
      {"file", (d / "folder").native(), "目标不是文件"},
      {"file", (d / "missing.txt").native(), "文件不存在"},
      {"file", "notes.txt", "文件路径必须是绝对路径"},
      {"dir", (d / "folder").native(), "file://" + (d / "folder").native()},
      {"dir", (d / "notes.txt").native(), "目标不是目录"},
      {"dir", (d / "nowhere").native(), "目录不存在"},
      {"dir", "folder", "目录路径必须是绝对路径"},
  };
  for (const auto& c : cases) {
    auto r = app::open_target_uri(c.kind, c.target);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    const bool refusal = c.expect.rfind("file://", 0) != 0;
    if (!refusal) {
      ASSERT_TRUE(r) << c.target << ": " << r.error();
      EXPECT_EQ(*r, c.expect);
    } else {
      // The message reads the value only when the assertion fails, which is exactly when there is
      // one.
      ASSERT_FALSE(r) << c.target << " passed as " << *r;
      EXPECT_EQ(r.error(), c.expect) << c.target;
    }
  }
}

}  // namespace
