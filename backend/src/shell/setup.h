// The setup hook: runs once on the main thread while the application is
// built, after `main` exists (hidden) and before the event loop starts.
#pragma once

#include "common/result.h"
#include "host/host.h"

namespace shell {

vorelin::Result<void> setup_app(const host::App& app);

}  // namespace shell
