// Host internals shared between the host's own files.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"

namespace host {

// Runs `body` as the body of an async function in the window's page and
// reports the JSON of its result (null for undefined) or the error text.
void eval_in_window(const std::string& label, const std::string& body,
                    std::function<void(bool ok, const vorelin::Json& value)> done);

// Starts the end-to-end test control channel when VORELIN_TEST_CONTROL
// names a socket path; does nothing otherwise.
void start_test_control();

}  // namespace host
