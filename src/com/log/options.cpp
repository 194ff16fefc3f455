/*
 * Turns command-line flags into Options, and Options into a Logger that writes through an
 * EncoderSink. Flags come in by one of two ways: ParseFlags picks them out of an argument list and
 * hands back the rest, while BindFlags registers them with a CLI11 app. Both store values through
 * SetFlag, except that BindFlags sets the development switch itself. Options left unset stay empty
 * until NewLogger calls ResolveSettings, which fills them with development or production defaults,
 * so flags must be parsed before the logger is built.
 */
#include "com/log/options.h"

#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

#include "com/strconv.h"

namespace mv::log {

namespace {

// Names are kept without dashes: ParseFlags strips them before comparing, and BindFlags and the
// error messages add them back.
constexpr std::string_view kDevel = "zap-devel";
constexpr std::string_view kEncoder = "zap-encoder";
constexpr std::string_view kLevel = "zap-log-level";
constexpr std::string_view kStacktraceLevel = "zap-stacktrace-level";
constexpr std::string_view kTimeEncoding = "zap-time-encoding";

// Returns the unexpected part alone, so it converts to a Result of any value type. A sample
// message: invalid value "xml" for --zap-encoder: want json or console.
std::unexpected<Error> BadValue(std::string_view flag, std::string_view value, std::string_view accepted) {
  return Err("invalid value \"" + std::string(value) + "\" for --" + std::string(flag) + ": want " +
             std::string(accepted));
}

// The boolean spellings of Go's flag package.
std::optional<bool> ParseBool(std::string_view s) {
  // Matching is exact, so mixed spellings such as "tRUE" are refused.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A whole decimal integer with an optional sign; nullopt when not one or out of range.
std::optional<int> ParseInt(std::string_view s) {
  // std::from_chars takes a leading minus but not a plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing `end` with the end of the text refuses trailing characters: "3x" parses as 3 but
  // stops one short.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// An option that was set wins over the mode's default whatever order the flags came in, because
// `development` is consulted only here.
EncoderSettings ResolveSettings(const Options& opts) {
  EncoderSettings s;
  s.encoding = opts.encoder.value_or(opts.development ? Encoding::kConsole : Encoding::kJson);
  s.level = opts.level.value_or(opts.development ? kDebugLevel : kInfoLevel);
  s.stacktrace_level = opts.stacktrace_level.value_or(opts.development ? kWarnLevel : kErrorLevel);
  // Depends on the encoding just resolved, not on the mode, so `encoding` must be settled first:
  // development mode with an explicit json encoder gets epoch times.
  s.time_encoding = opts.time_encoding.value_or(s.encoding == Encoding::kConsole ? TimeEncoding::kISO8601
                                                                               : TimeEncoding::kEpoch);
  s.clock = opts.clock_for_test;
  return s;
}

// Expects `name` without dashes. A refused value leaves `opts` as it was, and setting the same
// flag again overwrites the earlier value.
Result<void> SetFlag(Options& opts, std::string_view name, std::string_view value) {
  if (name == kDevel) {
    auto b = ParseBool(value);
    if (!b) return BadValue(name, value, "true or false");
    opts.development = *b;
    return {};
  }
  if (name == kEncoder) {
    // Compared as written, unlike levels and time encodings, which are lower-cased first: "JSON"
    // is refused here.
    if (value == "json") {
      opts.encoder = Encoding::kJson;
    } else if (value == "console") {
      opts.encoder = Encoding::kConsole;
    } else {
      return BadValue(name, value, "json or console");
    }
    return {};
  }
  if (name == kLevel) {
    const std::string v = com::ToLower(value);
    if (v == "debug") {
      opts.level = kDebugLevel;
    } else if (v == "info") {
      opts.level = kInfoLevel;
    } else if (v == "warn") {
      opts.level = kWarnLevel;
    } else if (v == "error") {
      opts.level = kErrorLevel;
    } else if (v == "panic") {
      opts.level = kPanicLevel;
    } else if (auto n = ParseInt(value); n && *n > 0) {
      // The number is a verbosity, and levels run the other way: "3" becomes level -3, which keeps
      // Info up to V(3). Zero and negative numbers are refused, so they cannot raise the
      // threshold.
      opts.level = -*n;
    } else {
      return BadValue(name, value, "debug, info, warn, error, panic or an integer > 0");
    }
    return {};
  }
  if (name == kStacktraceLevel) {
    const std::string v = com::ToLower(value);
    if (v == "info") {
      opts.stacktrace_level = kInfoLevel;
    } else if (v == "warn") {
      opts.stacktrace_level = kWarnLevel;
    } else if (v == "error") {
      opts.stacktrace_level = kErrorLevel;
    } else if (v == "panic") {
      opts.stacktrace_level = kPanicLevel;
    } else {
      return BadValue(name, value, "info, warn, error or panic");
    }
    return {};
  }
  if (name == kTimeEncoding) {
    static constexpr std::array<std::pair<std::string_view, TimeEncoding>, 6> kEncodings = {{
        {"epoch", TimeEncoding::kEpoch},
        {"millis", TimeEncoding::kMillis},
        {"nano", TimeEncoding::kNano},
        {"iso8601", TimeEncoding::kISO8601},
        {"rfc3339", TimeEncoding::kRFC3339},
        {"rfc3339nano", TimeEncoding::kRFC3339Nano},
    }};
    const std::string v = com::ToLower(value);
    for (const auto& [text, encoding] : kEncodings) {
      if (v == text) {
        opts.time_encoding = encoding;
        return {};
      }
    }
    return BadValue(name, value, "epoch, millis, nano, iso8601, rfc3339 or rfc3339nano");
  }
  // ParseFlags filters names before calling, so this answers callers that pass a name of their
  // own.
  return Err("unknown logging flag --" + std::string(name));
}

// The returned arguments keep their order. On an error, flags already handled remain applied to
// `opts`.
Result<std::vector<std::string>> ParseFlags(std::span<const std::string> args, Options& opts) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // The "--" itself is kept along with what follows, so a later parser still sees where flags
      // end.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view body = arg;
    if (body.starts_with("--")) {
      body.remove_prefix(2);
    } else if (body.starts_with("-")) {
      body.remove_prefix(1);
    } else {
      rest.emplace_back(arg);
      continue;
    }
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    if (name != kDevel && name != kEncoder && name != kLevel && name != kStacktraceLevel &&
        name != kTimeEncoding) {
      // An unknown flag is passed on whole; a separate value without a dash follows it on the next
      // round.
      rest.emplace_back(arg);
      continue;
    }
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (name == kDevel) {
      // A bare switch does not consume the next argument: "--zap-devel false" turns development on
      // and leaves "false" in the rest. Turning it off takes "--zap-devel=false".
      value = "true";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Err("flag needs an argument: --" + std::string(name));
    }
    if (auto r = SetFlag(opts, name, value); !r) return std::unexpected(r.error());
  }
  return rest;
}

void BindFlags(CLI::App& app, Options& opts) {
  // Every flag goes through SetFlag so that both parsers accept the same values.
  auto bind = [&app, &opts](std::string_view name, std::string help) {
    // The callback runs when the app parses, after BindFlags has returned. It therefore owns a
    // copy of the name, but refers to `opts`, which must outlive the parsing.
    app.add_option_function<std::string>(
        "--" + std::string(name),
        [&opts, flag = std::string(name)](const std::string& value) {
          // CLI11 reports bad input by exception, so the error is turned into one it handles like
          // its own.
          if (auto r = SetFlag(opts, flag, value); !r) throw CLI::ValidationError(r.error().Message());
        },
        std::move(help));
  };
  // Registered as a flag so that it works without a value. CLI11 passes a negative count for
  // "=false", and TakeLast lets the last occurrence decide rather than the sum.
  app.add_flag_function(
         "--" + std::string(kDevel),
         [&opts](std::int64_t count) { opts.development = count > 0; },
         std::string("Development mode defaults (encoder console, level debug, stack traces from warn); "
              "production mode defaults are encoder json, level info, stack traces from error"))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  bind(kEncoder, std::string("Log encoding: json or console"));
  bind(kLevel, std::string("Lowest level logged: debug, info, warn, error, panic, or an integer > 0 for that "
                    "verbosity of debug output"));
  bind(kStacktraceLevel, std::string("Level from which entries carry a stack trace: info, warn, error or panic"));
  bind(kTimeEncoding, std::string("Time encoding: epoch, millis, nano, iso8601, rfc3339 or rfc3339nano "
                           "(default: epoch for json, iso8601 for console)"));
}

Result<Logger> NewLogger(const Options& opts, std::ostream* out) {
  EncoderSettings settings = ResolveSettings(opts);
  // Options can be filled in without SetFlag, so an enum holding a value outside its enumerators
  // is caught before a sink is built.
  if (settings.encoding != Encoding::kJson && settings.encoding != Encoding::kConsole) {
    return Err("invalid log encoder");
  }
  // The range test relies on kEpoch being the lowest enumerator and kRFC3339Nano the highest; an
  // encoding added outside them would be refused.
  if (settings.time_encoding < TimeEncoding::kEpoch || settings.time_encoding > TimeEncoding::kRFC3339Nano) {
    return Err("invalid log time encoding");
  }
  // A null `out` selects stderr.
  std::shared_ptr<Sink> sink = out != nullptr ? std::make_shared<EncoderSink>(std::move(settings), *out)
                                              : std::make_shared<EncoderSink>(std::move(settings), stderr);
  return Logger(std::move(sink));
}

}  // namespace mv::log
