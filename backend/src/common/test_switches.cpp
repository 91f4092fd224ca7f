/*
 * Looks up an environment variable, treating empty as unset for both the gate and the switch.
 */
#include "common/test_switches.h"

#include <cstdlib>

namespace vorelin {

const char* test_switch(const char* name) {
  const char* control = std::getenv("VORELIN_TEST_CONTROL");
  if (!control || !*control) return nullptr;
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

}  // namespace vorelin
