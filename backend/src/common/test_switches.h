// Switches that only the tests may throw. They take effect only while
// VORELIN_TEST_CONTROL is set (the end-to-end tests always set it), so a
// stray variable in a user's environment changes nothing.
#pragma once

namespace vorelin {

// The value of the environment variable `name` when the test control channel
// is on and the variable is set and not empty; otherwise nullptr.
const char* test_switch(const char* name);

}  // namespace vorelin
