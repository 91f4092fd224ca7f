// GTK's own texts in Chinese whatever the system's locale says; the locale's
// other parts stay the system's. Each case runs in a child process, as the
// locale belongs to the whole process.
#include <glib.h>
#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

struct Env {
  const char* lang;      // nullptr: unset
  const char* lc_all;    // nullptr: unset
  const char* language;  // nullptr: unset
};

// In a child: the environment, then use_interface_language; exit 0 when GTK's
// "_Cancel" reads "取消(_C)" and numbers still print with a full stop.
int child_status(const Env& e) {
  pid_t pid = fork();
  if (pid == 0) {
    auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    put("LANG", e.lang);
    put("LC_ALL", e.lc_all);
    put("LANGUAGE", e.language);
    unsetenv("LC_MESSAGES");
    unsetenv("LC_NUMERIC");
    host::use_interface_language();
    bind_textdomain_codeset("gtk30", "UTF-8");  // as GTK does when it starts
    const char* cancel = g_dgettext("gtk30", "_Cancel");
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 1.5);
    if (std::strcmp(cancel, "取消(_C)") != 0) {
      std::fprintf(stderr, "LANG=%s: \"_Cancel\" reads \"%s\"\n", e.lang ? e.lang : "(unset)", cancel);
      _exit(1);
    }
    _exit(std::strcmp(number, "1.5") == 0 ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(InterfaceLanguage, GtkReadsChineseUnderAnySystemLocale) {
  const Env cases[] = {
      {"C.UTF-8", nullptr, nullptr},      // the stock Debian setting
      {nullptr, nullptr, nullptr},        // nothing set: "C"
      {"C", nullptr, "en_US"},            // plain C, another language asked for
      {"en_US.UTF-8", nullptr, nullptr},  // a locale that is not installed
      {"C.UTF-8", "POSIX", nullptr},      // LC_ALL above LANG
  };
  for (const auto& e : cases) EXPECT_EQ(child_status(e), 0) << (e.lang ? e.lang : "(unset)");
}
