#pragma once

#include <string>

#include "host/host.h"

namespace shell {
// Command: the application's version ("0.3.0").
std::string zq_app_version(host::App app);
}  // namespace shell
