#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controllers/sanitize.h"
#include "controllers/track_time.h"

namespace mv::controllers {
namespace {

TEST(Sanitize, Names) {
  struct Case {
    std::string in, out;
  };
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

// Keeps the messages and keys of every entry.
class CaptureSink final : public log::Sink {
 public:
  bool Enabled(int) const override { return true; }
  void Write(const log::Entry& e) override {
    std::lock_guard lock(mu);
    std::string keys;
    for (const auto& f : e.fields) keys += f.key + ";";
    lines.push_back(std::string(e.logger) + ": " + std::string(e.message) + " [" + keys + "]");
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(TrackTime, LogsStartAndFinishOnce) {
  auto sink = std::make_shared<CaptureSink>();
  log::Logger logger = log::Logger(sink).WithName("mvconfig");
  {
    auto done = TrackTime(logger);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0], "mvconfig: Start reconciling []");
  }
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[1], "mvconfig: Finished reconciling [cost;]");

  {
    auto done = TrackTime(logger);
    auto moved = std::move(done);
    moved();
  }
  EXPECT_EQ(sink->lines.size(), 4u) << "called once, moved-from and destroyed: one finish";
}

}  // namespace
}  // namespace mv::controllers
