// Test switches count only while the test control channel is on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/test_switches.h"

// Walks through control unset, control empty, both set, then the switch empty. The steps depend on
// their order, since each builds on the environment left by the one before.
TEST(TestSwitches, HonouredOnlyWithTheControlChannel) {
  setenv("VORELIN_TEST_PAGE_DELAY", "kestova.js=4000", 1);
  unsetenv("VORELIN_TEST_CONTROL");
  EXPECT_EQ(vorelin::test_switch("VORELIN_TEST_PAGE_DELAY"), nullptr);
  setenv("VORELIN_TEST_CONTROL", "", 1);
  EXPECT_EQ(vorelin::test_switch("VORELIN_TEST_PAGE_DELAY"), nullptr);
  setenv("VORELIN_TEST_CONTROL", "/tmp/control.sock", 1);
  ASSERT_NE(vorelin::test_switch("VORELIN_TEST_PAGE_DELAY"), nullptr);
  EXPECT_EQ(std::string(vorelin::test_switch("VORELIN_TEST_PAGE_DELAY")), "kestova.js=4000");
  setenv("VORELIN_TEST_PAGE_DELAY", "", 1);
  EXPECT_EQ(vorelin::test_switch("VORELIN_TEST_PAGE_DELAY"), nullptr);
  // The environment belongs to the whole process, so both variables are removed for tests that run
  // later.
  unsetenv("VORELIN_TEST_CONTROL");
  unsetenv("VORELIN_TEST_PAGE_DELAY");
}
