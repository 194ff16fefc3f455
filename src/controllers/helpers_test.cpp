/*
 * Checks two helpers by their output: name clean-up through a table of inputs and results, and the
 * reconcile timer through the lines that a capturing sink receives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controllers/sanitize.h"
#include "controllers/track_time.h"
#include "logcapture/log_capture.h"

namespace mv::controllers {
namespace {

TEST(Sanitize, Names) {
  struct Case {
    std::string in, out;
  };
  // Hyphens at the ends stay in "-ab-" but go in "-a b-", where a space is replaced as well. A
  // name made only of separators, "._ ", comes out empty.
  const Case cases[] = {
      {"MySQL", "mysql"},
      {"MongoDB Community", "mongodb-community"},
      {"Confluent Platform", "confluent-platform"},
      {"BXR MySQL", "bxr-mysql"},
      {"Bexar Hub", "bexar-hub"},
      {"_a.b_", "a-b"},
      {"-ab-", "-ab-"},
      {"-a b-", "a-b"},
      {"mysql-operator-8", "mysql-operator-8"},
      {"repo.example.com", "repo-example-com"},
      {"._ ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

// "logger: message [key;...]" of an entry, with the keys of its call.
std::string Shape(const ::mv::logcapture::LogLine& l) {
  std::string keys;
  // Starting at context_pairs skips what the logger itself carries. Values are left out, as a
  // measured cost differs between runs.
  for (size_t i = l.context_pairs; i < l.pairs.size(); ++i) keys += l.pairs[i].first + ";";
  return l.logger + ": " + l.message + " [" + keys + "]";
}

TEST(TrackTime, LogsStartAndFinishOnce) {
  auto sink = std::make_shared<::mv::logcapture::LogCapture>();
  log::Logger logger = log::Logger(sink).WithName("mvconfig");
  {
    // The result must be kept in a variable: its destruction at the end of the block logs the
    // finish.
    auto done = TrackTime(logger);
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(Shape(sink->Lines()[0]), "mvconfig: Start reconciling []");
  }
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(Shape(sink->Lines()[1]), "mvconfig: Finished reconciling [cost;]");

  {
    auto done = TrackTime(logger);
    auto moved = std::move(done);
    moved();
  }
  EXPECT_EQ(sink->Lines().size(), 4u) << "called once, moved-from and destroyed: one finish";
}

}  // namespace
}  // namespace mv::controllers
