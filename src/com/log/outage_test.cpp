#include "com/log/outage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logcapture/log_capture.h"

namespace mv::log {
namespace {

// Two outages in a row with tries between them: each is one error line
// (without a stack trace), a debug line per further try (a server away for a
// minute must not fill the log at info) and one info line when it is over; a
// success without an outage says nothing.
TEST(Outage, IsOneErrorLinePerLossThenDebugLinesUntilItIsBack) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  Outage outage(Logger(capture).WithName("task"));
  const Error refused = Error::New("connection refused");
  const char* tries = "-++xxx+xx+";  // - a success before any failure, x a failure, + a success
  for (const char* t = tries; *t != '\0'; ++t) {
    if (*t == 'x') {
      outage.Failed(refused, "Failed to collect", "retryIn", "5s");
    } else {
      outage.Succeeded("Collecting again");
    }
  }
  struct Want {
    int level;
    const char* message;
    const char* failures;  // "" when absent
  };
  const std::vector<Want> want = {
      {kErrorLevel, "Failed to collect", ""}, {kDebugLevel, "Failed to collect", "2"},
      {kDebugLevel, "Failed to collect", "3"}, {kInfoLevel, "Collecting again", "3"},
      {kErrorLevel, "Failed to collect", ""}, {kDebugLevel, "Failed to collect", "2"},
      {kInfoLevel, "Collecting again", "2"},
  };
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i].String());
    EXPECT_EQ(lines[i].level, want[i].level);
    EXPECT_EQ(lines[i].message, want[i].message);
    EXPECT_EQ(lines[i].Value("failures").value_or(""), want[i].failures);
    EXPECT_EQ(lines[i].Text("retryIn"), want[i].message == std::string("Failed to collect") ? "5s" : "");
    if (lines[i].level == kErrorLevel) {
      EXPECT_FALSE(lines[i].stack_trace);
      EXPECT_EQ(lines[i].error, "connection refused");
    } else if (want[i].message == std::string("Failed to collect")) {
      EXPECT_EQ(lines[i].Text("error"), "connection refused");
    } else {
      EXPECT_TRUE(lines[i].Value("after").has_value());
    }
  }
  EXPECT_EQ(outage.failures(), 0);
}

}  // namespace
}  // namespace mv::log
