#include "com/log/content_faults.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logcapture/log_capture.h"

namespace mv::log {
namespace {

// Passes over two objects: a fault is one error line (without a stack
// trace) per content, said again only for another content, and its end one
// info line; the other object's faults are its own.
TEST(ContentFaults, OneErrorLinePerContentThenOneLineWhenSound) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  const Logger logger(capture);
  ContentFaults faults;
  const Error invalid = Error::New("solution type Redis is not supported");
  struct Pass {
    const char* key;
    const char* content;  // nullptr: the object is sound
    bool logged;
  };
  const std::vector<Pass> passes = {
      {"a", "redis", true},   {"a", "redis", false}, {"b", "redis", true}, {"a", "redis", false},
      {"a", "redis-2", true}, {"a", "redis-2", false}, {"a", nullptr, true}, {"a", nullptr, false},
      {"a", "redis", true},   {"b", nullptr, true},
  };
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& p = passes[i];
    const bool logged = p.content ? faults.Failed(logger, p.key, p.content, invalid, "invalid request", "key", p.key)
                                  : faults.Cleared(logger, p.key, "Sound again", "key", p.key);
    EXPECT_EQ(logged, p.logged) << "pass " << i;
  }
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) {
    SCOPED_TRACE(l.String());
    if (l.message == "invalid request") {
      EXPECT_EQ(l.level, kErrorLevel);
      EXPECT_FALSE(l.stack_trace);
      EXPECT_EQ(l.error, "solution type Redis is not supported");
    } else {
      EXPECT_EQ(l.level, kInfoLevel);
      EXPECT_EQ(l.message, "Sound again");
    }
  }
  // A forgotten object (deleted) is new when met again.
  EXPECT_TRUE(faults.Forget("a"));
  EXPECT_FALSE(faults.Forget("a"));
  EXPECT_TRUE(faults.Failed(logger, "a", "redis", invalid, "invalid request"));
}

}  // namespace
}  // namespace mv::log
