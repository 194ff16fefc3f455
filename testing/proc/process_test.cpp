#include "proc/process.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace mv::testing::proc {
namespace {

// What a child started with `env` prints for `$name`.
std::string ChildSees(const std::string& name, const std::vector<std::string>& env) {
  Process p;
  int out = -1;
  EXPECT_TRUE(p.Spawn({"/bin/sh", "-c", "printf '%s' \"$" + name + "\""}, env, "", &out));
  std::string seen = ReadLineAndClose(out);
  EXPECT_EQ(p.Wait(), 0);
  return seen;
}

// The programs an end-to-end test starts run under the same sanitizer
// settings as the test: without them a child reports what the suite's
// suppressions cover and exits with the sanitizer's code.
TEST(ProcessTest, AChildGetsOnlyItsEnvironmentAndTheSanitizersSettings) {
  ASSERT_EQ(setenv("TSAN_OPTIONS", "suppressions=/tmp/s.txt", 1), 0);
  ASSERT_EQ(setenv("MV_PROCESS_TEST_OTHER", "mine", 1), 0);
  EXPECT_EQ(ChildSees("TSAN_OPTIONS", {}), "suppressions=/tmp/s.txt");
  EXPECT_EQ(ChildSees("TSAN_OPTIONS", {"TSAN_OPTIONS=given"}), "given") << "what the test names holds";
  EXPECT_EQ(ChildSees("MV_PROCESS_TEST_OTHER", {}), "") << "nothing else of this process";
  EXPECT_EQ(ChildSees("ONE", {"ONE=1"}), "1");
}

}  // namespace
}  // namespace mv::testing::proc
