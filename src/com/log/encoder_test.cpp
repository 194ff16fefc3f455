/*
 * Checks the lines the sink writes: whole where the fixed clock makes them predictable, in parts
 * where a stack trace makes them vary. The fixture gives its loggers that clock, one shared string
 * stream and the UTC zone. A test logs, then Take returns the text and empties the stream, so the
 * next expectation sees only what was logged since. The helpers outside the test namespace give
 * the stack trace frames with known names.
 */
#include "com/log/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Outside mv::log and with external linkage, so that the stack trace names it.
namespace logtest {
// StackTraceFromItsLevelUp expects the trace to begin with this function's full signature, so a
// new name or parameter type has to be changed there too.
void EmitErrorForStackTest(const mv::log::Logger& logger) { logger.Error(mv::Error::New("boom"), "failed"); }
namespace {
// Internal linkage: not in the program's dynamic symbols, so only its full
// symbol table names it.
[[gnu::noinline]] void EmitFromInternalFunction(const mv::log::Logger& logger) {
  logger.Error(mv::Error::New("boom"), "failed");
  asm volatile("");  // keeps the call from becoming a tail call
}
}  // namespace
void EmitErrorFromInternalFunction(const mv::log::Logger& logger) {
  EmitFromInternalFunction(logger);
  // As a tail call, the call above would drop this function's frame, which the test looks for
  // after the internal one.
  asm volatile("");
}
}  // namespace logtest

namespace mv::log {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 2023-11-14T22:13:20.5Z
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::time_point(1700000000500ms);

// Civil times are local: each test here runs in a fixed zone.
class ZoneGuard {
 public:
  // TZ belongs to the whole process, so a guard may change it only while no other thread reads the
  // environment or local time. tzset makes the C library take up the new value, which localtime_r
  // need not do by itself.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty saved_ means that TZ was not set before, so it is removed again rather than left as
  // an empty string, which is a different setting.
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class EncoderTest : public ::testing::Test {
 protected:
  // Replaces any clock in `s`. The sinks borrow out_, so loggers made in one test share the
  // stream, and none may write after the fixture is gone.
  Logger Make(EncoderSettings s) {
    s.clock = [] { return kNow; };
    return Logger(std::make_shared<EncoderSink>(std::move(s), out_));
  }
  // Reads the stream without the sink's mutex, so threads that log must have been joined first.
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  ZoneGuard utc_{"UTC"};
  std::ostringstream out_;
};

TEST_F(EncoderTest, JsonLineShape) {
  // Level -2 lets V(2) through and drops V(3). The stack-trace level lies above error so that the
  // error line has no trace and can be compared whole.
  const Logger root = Make({.level = -2, .stacktrace_level = kPanicLevel});
  const Logger main = root.WithName("main").WithValues("ctx", 1);

  main.Info("Build info", "version", "1.0", "took", 1500ms);
  EXPECT_EQ(Take(),
            R"({"level":"info","ts":1700000000.5,"logger":"main","msg":"Build info","ctx":1,"version":"1.0","took":1.5})"
            "\n");

  root.Info("no name");
  EXPECT_EQ(Take(), R"({"level":"info","ts":1700000000.5,"msg":"no name"})" "\n");

  main.V(1).Info("debug");
  EXPECT_EQ(Take(), R"({"level":"debug","ts":1700000000.5,"logger":"main","msg":"debug","ctx":1})" "\n");
  main.V(2).Info("deeper");
  EXPECT_EQ(Take(), R"j({"level":"Level(-2)","ts":1700000000.5,"logger":"main","msg":"deeper","ctx":1})j" "\n");
  main.V(3).Info("dropped");
  EXPECT_EQ(Take(), "");

  main.Error(Error::New("boom"), "Unable to run manager", "step", "run manager");
  EXPECT_EQ(Take(),
            R"({"level":"error","ts":1700000000.5,"logger":"main","msg":"Unable to run manager","ctx":1,)"
            R"("step":"run manager","error":"boom"})"
            "\n");
}

TEST_F(EncoderTest, ConsoleLineShape) {
  const Logger root = Make({.encoding = Encoding::kConsole,
                            .level = kDebugLevel,
                            .stacktrace_level = kPanicLevel,
                            .time_encoding = TimeEncoding::kISO8601});
  const Logger main = root.WithName("main").WithValues("ctx", 1);

  main.Info("Build info", "version", "1.0", "took", 90s, "list", Value::Strings{"a", "b"});
  EXPECT_EQ(Take(),
            "2023-11-14T22:13:20.500Z\tINFO\tmain\tBuild info\t"
            R"({"ctx": 1, "version": "1.0", "took": "1m30s", "list": ["a", "b"]})"
            "\n");

  // With no name, pairs or error, the line ends right after the message: no empty column and no
  // "{}".
  root.V(1).Info("plain");
  EXPECT_EQ(Take(), "2023-11-14T22:13:20.500Z\tDEBUG\tplain\n");

  root.WithName("setup").Error(Error::New("boom"), "failed");
  EXPECT_EQ(Take(), "2023-11-14T22:13:20.500Z\tERROR\tsetup\tfailed\t{\"error\": \"boom\"}\n");
}

TEST_F(EncoderTest, LevelFiltering) {
  const Logger errors_only = Make({.level = kErrorLevel, .stacktrace_level = kPanicLevel});
  EXPECT_FALSE(errors_only.Enabled());
  errors_only.Info("dropped");
  errors_only.Error(Error::New("x"), "kept");
  EXPECT_THAT(Take(), HasSubstr("\"msg\":\"kept\""));

  // Errors have no way round the level: below kPanicLevel they are dropped like the rest.
  const Logger panic_only = Make({.level = kPanicLevel});
  panic_only.Error(Error::New("x"), "dropped");
  EXPECT_EQ(Take(), "");
}

TEST_F(EncoderTest, StackTraceFromItsLevelUp) {
  const Logger json = Make({});  // production: stack traces on errors only
  logtest::EmitErrorForStackTest(json);
  const auto entry = nlohmann::json::parse(Take());
  ASSERT_TRUE(entry.contains("stacktrace"));
  const std::string stack = entry["stacktrace"];
  // The first frame is the caller of the logger, not the logging machinery;
  // each frame's second line is where it is in its module, with no mangled
  // symbol repeating the name.
  EXPECT_THAT(stack, StartsWith("logtest::EmitErrorForStackTest(mv::log::Logger const&)\n\t"));
  // Offsets change from build to build, so only their form is checked: a name line, then a tab and
  // a location ending in +0x and hex digits.
  EXPECT_THAT(stack, ::testing::ContainsRegex("^[^\n]+\n\t[^\n]+\\+0x[0-9a-f]+(\n|$)"));
  EXPECT_THAT(stack, Not(HasSubstr("_Z")));

  json.Info("no stack");
  EXPECT_FALSE(nlohmann::json::parse(Take()).contains("stacktrace"));
  json.ErrorWithoutStack(Error::New("known"), "an error without its stack");
  const auto known = nlohmann::json::parse(Take());
  EXPECT_EQ(known["level"], "error");
  EXPECT_FALSE(known.contains("stacktrace"));

  // Functions of internal linkage are named too; a frame without a name is
  // left out rather than shown as "??".
  logtest::EmitErrorFromInternalFunction(json);
  const std::string internal = nlohmann::json::parse(Take())["stacktrace"];
  EXPECT_THAT(internal, StartsWith("logtest::(anonymous namespace)::EmitFromInternalFunction"));
  EXPECT_THAT(internal, HasSubstr("\nlogtest::EmitErrorFromInternalFunction("));
  EXPECT_THAT(internal, Not(HasSubstr("??")));

  const Logger console = Make({.encoding = Encoding::kConsole, .level = kDebugLevel,
                               .stacktrace_level = kInfoLevel, .time_encoding = TimeEncoding::kISO8601});
  console.Info("with stack");
  const std::string text = Take();
  EXPECT_THAT(text, StartsWith("2023-11-14T22:13:20.500Z\tINFO\twith stack\n"));
  // The end of the message and the end of the entry account for two newlines, so a third has to
  // come from the trace itself.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);
  // V(1) passes the sink's level but lies below kInfoLevel, where traces begin for this logger.
  console.V(1).Info("debug has none");
  EXPECT_EQ(Take(), "2023-11-14T22:13:20.500Z\tDEBUG\tdebug has none\n");
  const Logger warn = Make({.encoding = Encoding::kConsole, .time_encoding = TimeEncoding::kISO8601});
  warn.Warn("below the stack-trace level");
  EXPECT_EQ(Take(), "2023-11-14T22:13:20.500Z\tWARN\tbelow the stack-trace level\n");
}

TEST_F(EncoderTest, TimeEncodings) {
  struct Case {
    const char* tz;
    TimeEncoding encoding;
    bool json;
    const char* text;
  };
  // In a POSIX TZ string the sign counts westward: XYZ-5:30 lies east of Greenwich and prints
  // +0530, XYZ+3 prints -03:00. Adding 5:30 to 22:13:20 passes midnight, hence the 15th in those
  // rows.
  const Case cases[] = {
      {"UTC", TimeEncoding::kEpoch, true, "1700000000.5"},
      {"UTC", TimeEncoding::kEpoch, false, "1.7000000005e+09"},
      {"UTC", TimeEncoding::kMillis, true, "1700000000500"},
      {"UTC", TimeEncoding::kMillis, false, "1.7000000005e+12"},
      {"UTC", TimeEncoding::kNano, true, "1700000000500000000"},
      {"UTC", TimeEncoding::kNano, false, "1700000000500000000"},
      {"UTC", TimeEncoding::kISO8601, true, "\"2023-11-14T22:13:20.500Z\""},
      {"UTC", TimeEncoding::kISO8601, false, "2023-11-14T22:13:20.500Z"},
      {"UTC", TimeEncoding::kRFC3339, false, "2023-11-14T22:13:20Z"},
      {"UTC", TimeEncoding::kRFC3339Nano, false, "2023-11-14T22:13:20.5Z"},
      {"XYZ-5:30", TimeEncoding::kISO8601, false, "2023-11-15T03:43:20.500+0530"},
      {"XYZ-5:30", TimeEncoding::kRFC3339, false, "2023-11-15T03:43:20+05:30"},
      {"XYZ+3", TimeEncoding::kRFC3339Nano, false, "2023-11-14T19:13:20.5-03:00"},
  };
  for (const auto& c : cases) {
    // Nested in the fixture's guard: it puts UTC back at the end of each round, before the next
    // case sets its own zone.
    ZoneGuard zone(c.tz);
    std::string out;
    AppendTime(out, kNow, c.encoding, c.json);
    EXPECT_EQ(out, c.text) << c.tz << " " << static_cast<int>(c.encoding) << " json=" << c.json;
  }
  std::string whole;
  // On a whole second the dot goes along with the digits.
  AppendTime(whole, std::chrono::system_clock::time_point(1700000000s), TimeEncoding::kRFC3339Nano, false);
  EXPECT_EQ(whole, "2023-11-14T22:13:20Z");
}

TEST_F(EncoderTest, ConcurrentEntriesStayWhole) {
  const Logger logger = Make({}).WithName("worker");
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the logger may be a
    // reference, as it outlives the joins below.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) logger.Info("tick", "thread", t, "i", i, "pad", std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(Take());
  int count = 0;
  // Interleaved writes would show up as a line that is not valid JSON, lost or split ones as a
  // count other than 8 * 200 = 1600.
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace mv::log
