/*
 * Tests the logging options from a single flag up to the written line. Tables of flag, value and
 * expectation drive SetFlag directly; the same flags then go through ParseFlags and through a
 * CLI11 app, which must end in the same Options fields and error texts. ResolveSettings is checked
 * for the defaults of both modes, and NewLogger writes into string streams under a fixed clock so
 * that whole lines can be compared. Table cases start from fresh Options, so no case sees
 * another's flags.
 */
#include "com/log/options.h"

#include <sstream>

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Options, SetFlagAcceptsTheUsualValues) {
  // The fields of Options differ in type, so each case carries its own check; a lambda without
  // captures converts to this plain function pointer.
  struct Case {
    std::string_view flag, value;
    void (*check)(const Options&);
  };
  // Verbosity n is stored as level -n, so "3" gives -3 and "+2", with its sign accepted, gives -2.
  // "INFO", "Error" and "ISO8601" show that level names and time encodings match in other letter
  // cases too.
  const Case cases[] = {
      {"zap-devel", "true", [](const Options& o) { EXPECT_TRUE(o.development); }},
      {"zap-devel", "T", [](const Options& o) { EXPECT_TRUE(o.development); }},
      {"zap-devel", "0", [](const Options& o) { EXPECT_FALSE(o.development); }},
      {"zap-encoder", "json", [](const Options& o) { EXPECT_EQ(o.encoder, Encoding::kJson); }},
      {"zap-encoder", "console", [](const Options& o) { EXPECT_EQ(o.encoder, Encoding::kConsole); }},
      {"zap-log-level", "debug", [](const Options& o) { EXPECT_EQ(o.level, kDebugLevel); }},
      {"zap-log-level", "INFO", [](const Options& o) { EXPECT_EQ(o.level, kInfoLevel); }},
      {"zap-log-level", "warn", [](const Options& o) { EXPECT_EQ(o.level, kWarnLevel); }},
      {"zap-log-level", "error", [](const Options& o) { EXPECT_EQ(o.level, kErrorLevel); }},
      {"zap-log-level", "panic", [](const Options& o) { EXPECT_EQ(o.level, kPanicLevel); }},
      {"zap-log-level", "3", [](const Options& o) { EXPECT_EQ(o.level, -3); }},
      {"zap-log-level", "+2", [](const Options& o) { EXPECT_EQ(o.level, -2); }},
      {"zap-stacktrace-level", "info", [](const Options& o) { EXPECT_EQ(o.stacktrace_level, kInfoLevel); }},
      {"zap-stacktrace-level", "warn", [](const Options& o) { EXPECT_EQ(o.stacktrace_level, kWarnLevel); }},
      {"zap-stacktrace-level", "Error", [](const Options& o) { EXPECT_EQ(o.stacktrace_level, kErrorLevel); }},
      {"zap-stacktrace-level", "panic", [](const Options& o) { EXPECT_EQ(o.stacktrace_level, kPanicLevel); }},
      {"zap-time-encoding", "epoch", [](const Options& o) { EXPECT_EQ(o.time_encoding, TimeEncoding::kEpoch); }},
      {"zap-time-encoding", "millis", [](const Options& o) { EXPECT_EQ(o.time_encoding, TimeEncoding::kMillis); }},
      {"zap-time-encoding", "nano", [](const Options& o) { EXPECT_EQ(o.time_encoding, TimeEncoding::kNano); }},
      {"zap-time-encoding", "ISO8601", [](const Options& o) { EXPECT_EQ(o.time_encoding, TimeEncoding::kISO8601); }},
      {"zap-time-encoding", "rfc3339", [](const Options& o) { EXPECT_EQ(o.time_encoding, TimeEncoding::kRFC3339); }},
      {"zap-time-encoding", "rfc3339nano",
       [](const Options& o) { EXPECT_EQ(o.time_encoding, TimeEncoding::kRFC3339Nano); }},
  };
  for (const auto& c : cases) {
    Options o;
    // Stops at a refused flag, since its fields would then prove nothing; the message names the
    // case itself because the trace below isn't set yet.
    ASSERT_TRUE(SetFlag(o, c.flag, c.value).has_value()) << c.flag << "=" << c.value;
    SCOPED_TRACE(std::string(c.flag) + "=" + std::string(c.value));
    c.check(o);
  }
}

TEST(Options, SetFlagRejectsBadValuesAndLeavesOptionsAlone) {
  struct Case {
    std::string_view flag, value, message;
  };
  // Near misses of accepted values: encoder names are matched exactly, so "JSON" fails although
  // "INFO" passes as a level; 0 and -1 are below the allowed range, "2x" has a trailing character,
  // and 99999999999 doesn't fit a 32-bit int.
  const Case cases[] = {
      {"zap-devel", "yes", "invalid value \"yes\" for --zap-devel: want true or false"},
      {"zap-encoder", "text", "invalid value \"text\" for --zap-encoder: want json or console"},
      {"zap-encoder", "JSON", "invalid value \"JSON\" for --zap-encoder: want json or console"},
      {"zap-log-level", "warning", "invalid value \"warning\" for --zap-log-level: want debug, info, warn, error, panic or an integer > 0"},
      {"zap-log-level", "0", "invalid value \"0\" for --zap-log-level: want debug, info, warn, error, panic or an integer > 0"},
      {"zap-log-level", "-1", "invalid value \"-1\" for --zap-log-level: want debug, info, warn, error, panic or an integer > 0"},
      {"zap-log-level", "2x", "invalid value \"2x\" for --zap-log-level: want debug, info, warn, error, panic or an integer > 0"},
      {"zap-log-level", "99999999999", "invalid value \"99999999999\" for --zap-log-level: want debug, info, warn, error, panic or an integer > 0"},
      {"zap-log-level", "", "invalid value \"\" for --zap-log-level: want debug, info, warn, error, panic or an integer > 0"},
      {"zap-stacktrace-level", "debug", "invalid value \"debug\" for --zap-stacktrace-level: want info, warn, error or panic"},
      {"zap-time-encoding", "nanos", "invalid value \"nanos\" for --zap-time-encoding: want epoch, millis, nano, iso8601, rfc3339 or rfc3339nano"},
      {"zap-colour", "on", "unknown logging flag --zap-colour"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = SetFlag(o, c.flag, c.value);
    ASSERT_FALSE(r.has_value()) << c.flag << "=" << c.value;
    EXPECT_EQ(r.error().Message(), c.message);
    // Every flag's field must still be false or unset, which shows that nothing was stored before
    // the value was refused.
    EXPECT_FALSE(o.development || o.encoder || o.level || o.stacktrace_level || o.time_encoding);
  }
}

TEST(Options, ParseFlagsTakesBothFormsAndKeepsTheRest) {
  Options o;
  // Mixes what the parser must tell apart: foreign flags with and without "=", logging flags in
  // both forms, a single dash, and a logging flag after "--". The bare -zap-devel is followed by
  // --kubeconfig=k to show that it doesn't take the next argument as its value.
  const std::vector<std::string> args = {"--config", "cfg.yaml", "--zap-log-level=debug", "--zap-encoder",
                                         "console", "-zap-devel", "--kubeconfig=k", "--zap-time-encoding",
                                         "rfc3339", "--", "--zap-encoder=json"};
  auto rest = ParseFlags(args, o);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  // The separator itself is kept, and so is the logging flag behind it.
  EXPECT_THAT(*rest, ElementsAre("--config", "cfg.yaml", "--kubeconfig=k", "--", "--zap-encoder=json"));
  EXPECT_TRUE(o.development);
  EXPECT_EQ(o.level, kDebugLevel);
  // Still console, because the --zap-encoder=json after "--" must not be applied.
  EXPECT_EQ(o.encoder, Encoding::kConsole);
  EXPECT_EQ(o.time_encoding, TimeEncoding::kRFC3339);

  Options off;
  // The temporary vector lives until the end of this statement, which is long enough for the span
  // that ParseFlags reads.
  ASSERT_TRUE(ParseFlags(std::vector<std::string>{"--zap-devel=false"}, off).has_value());
  EXPECT_FALSE(off.development);
}

TEST(Options, ParseFlagsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case ends the list where a value is due; the others show that SetFlag's message
  // comes through unchanged from both the separate and the "=" form.
  const Case cases[] = {
      {{"--zap-log-level"}, "flag needs an argument: --zap-log-level"},
      {{"--zap-encoder", "xml"}, "invalid value \"xml\" for --zap-encoder: want json or console"},
      {{"--zap-devel=maybe"}, "invalid value \"maybe\" for --zap-devel: want true or false"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = ParseFlags(c.args, o);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Options, Defaults) {
  const EncoderSettings prod = ResolveSettings(Options{});
  EXPECT_EQ(prod.encoding, Encoding::kJson);
  EXPECT_EQ(prod.level, kInfoLevel);
  EXPECT_EQ(prod.stacktrace_level, kErrorLevel);
  EXPECT_EQ(prod.time_encoding, TimeEncoding::kEpoch);

  const EncoderSettings dev = ResolveSettings(Options{.development = true});
  EXPECT_EQ(dev.encoding, Encoding::kConsole);
  EXPECT_EQ(dev.level, kDebugLevel);
  EXPECT_EQ(dev.stacktrace_level, kWarnLevel);
  EXPECT_EQ(dev.time_encoding, TimeEncoding::kISO8601);

  // Explicit values win over either mode; the time encoding follows the encoder.
  const EncoderSettings mixed = ResolveSettings(
      Options{.development = true, .encoder = Encoding::kJson, .level = -4, .stacktrace_level = kPanicLevel});
  EXPECT_EQ(mixed.encoding, Encoding::kJson);
  EXPECT_EQ(mixed.level, -4);
  EXPECT_EQ(mixed.stacktrace_level, kPanicLevel);
  // Development alone would give iso8601, but the explicit json encoder decides, so the result is
  // epoch.
  EXPECT_EQ(mixed.time_encoding, TimeEncoding::kEpoch);
}

TEST(Options, BindFlagsOnCliApp) {
  struct Case {
    std::vector<std::string> argv;
    void (*check)(const Options&);
  };
  const Case cases[] = {
      {{"--zap-log-level=debug", "--zap-encoder", "console"},
       [](const Options& o) {
         EXPECT_EQ(o.level, kDebugLevel);
         EXPECT_EQ(o.encoder, Encoding::kConsole);
         EXPECT_FALSE(o.development);
       }},
      {{"--zap-devel", "--zap-stacktrace-level", "panic", "--zap-time-encoding=millis"},
       [](const Options& o) {
         EXPECT_TRUE(o.development);
         EXPECT_EQ(o.stacktrace_level, kPanicLevel);
         EXPECT_EQ(o.time_encoding, TimeEncoding::kMillis);
       }},
      {{"--zap-devel=false"}, [](const Options& o) { EXPECT_FALSE(o.development); }},
      {{"--zap-log-level", "5"}, [](const Options& o) { EXPECT_EQ(o.level, -5); }},
  };
  for (const auto& c : cases) {
    // Each case gets a new app and new Options: the app applies its flags to the bound Options, so
    // both must be alive during the parse.
    CLI::App app("test");
    Options o;
    BindFlags(app, o);
    std::vector<std::string> argv(c.argv.rbegin(), c.argv.rend());  // CLI11 takes them reversed
    ASSERT_NO_THROW(app.parse(argv)) << c.argv[0];
    SCOPED_TRACE(c.argv[0]);
    c.check(o);
  }

  CLI::App app("test");
  Options o;
  BindFlags(app, o);
  // Already in CLI11's reversed order, so this reads as --zap-log-level verbose.
  std::vector<std::string> bad = {"verbose", "--zap-log-level"};
  try {
    app.parse(bad);
    // Reached only when parse doesn't throw; without it, an app that accepts the bad level would
    // pass the test silently.
    FAIL() << "bad level accepted";
  } catch (const CLI::ParseError& e) {
    // Looks for a part of the text only, which leaves room for what CLI11 puts around SetFlag's
    // message.
    EXPECT_THAT(e.what(), HasSubstr("invalid value \"verbose\" for --zap-log-level"));
  }
}

TEST(Options, NewLoggerWritesWhatTheOptionsSay) {
  // A fixed instant with half a second in it: 1700000000500 ms must print as 1700000000.5 in epoch
  // seconds and as 1700000000500000000 in nanoseconds, so a lost fraction would show in either
  // line.
  const auto now = [] { return std::chrono::system_clock::time_point(1700000000500ms); };
  std::ostringstream json_out;
  // Level -1 lets the V(1) line through, which production's info default would drop; the encoding
  // is left unset and so stays json. The stream is declared before the logger because it must
  // outlive it.
  auto json = NewLogger(Options{.level = -1, .clock_for_test = now}, &json_out);
  ASSERT_TRUE(json.has_value());
  json->WithName("main").V(1).Info("Build info", "version", "1.0");
  EXPECT_EQ(json_out.str(),
            R"({"level":"debug","ts":1700000000.5,"logger":"main","msg":"Build info","version":"1.0"})" "\n");

  std::ostringstream console_out;
  auto console = NewLogger(
      Options{.development = true, .time_encoding = TimeEncoding::kNano, .clock_for_test = now}, &console_out);
  ASSERT_TRUE(console.has_value());
  // No level is set here: development's debug default lets V(1) pass, while the explicit nano
  // encoding replaces the iso8601 that console would otherwise use.
  console->V(1).Info("starting manager");
  EXPECT_EQ(console_out.str(), "1700000000500000000\tDEBUG\tstarting manager\n");
}

}  // namespace
}  // namespace mv::log
