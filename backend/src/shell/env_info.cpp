/*
 * Gathers facts from the platform layer, the web engine and the calling window into one EnvInfo,
 * which to_reply turns into JSON. An optional fact that could not be read stays empty and becomes
 * null, so the reply has the same keys whatever was found.
 */
#include "shell/env_info.h"

#include "platform/platform.h"

namespace shell {

using vorelin::Json;

namespace {
Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
}  // namespace

Json to_reply(const EnvInfo& info) {
  return Json{{"system", or_null(info.system)},
              {"kernel", or_null(info.kernel)},
              {"arch", or_null(info.arch)},
              {"desktop", or_null(info.desktop)},
              {"session", or_null(info.session)},
              {"webkit", info.webkit},
              {"gtk", info.gtk},
              {"scale", info.scale ? Json(*info.scale) : Json()},
              {"processors", info.processors ? Json(*info.processors) : Json()}};
}

// Spellings of one architecture fold into one word: "amd64" and "x86_64" both give "x64". A name
// outside the lists, such as "riscv64", passes through unchanged.
std::string arch_word(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  return machine;
}

EnvInfo zq_env_info(host::Window window) {
  EnvInfo info;
  info.system = platform::os_pretty_name();
  // Release and machine come from one answer, so kernel and arch are either both set or both left
  // empty.
  if (auto k = platform::kernel_info()) {
    info.kernel = k->release;
    info.arch = arch_word(k->machine);
  }
  info.desktop = platform::desktop_name();
  info.session = platform::session_type();
  auto engine = host::engine_info();
  info.webkit = engine.webkit;
  info.gtk = engine.gtk;
  if (auto s = window.scale_factor()) info.scale = *s;
  info.processors = platform::allowed_processors();
  return info;
}

}  // namespace shell
