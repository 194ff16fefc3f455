// Options are the five logging options of the command line, with the usual
// controller flag spellings and values:
//
//   --zap-devel                development defaults (below); --zap-devel=false turns them off
//   --zap-encoder              json | console
//   --zap-log-level            debug | info | error | panic, or an integer n > 0: verbosity n
//   --zap-stacktrace-level     info | error | panic
//   --zap-time-encoding        epoch | millis | nano | iso8601 | rfc3339 | rfc3339nano
//
// Defaults, applied once by NewLogger: production writes json at info level
// with stack traces from error up; development writes console at debug level
// with stack traces from warn up (so on every error entry). The time encoding
// follows the encoder: epoch for json, iso8601 for console. Level names are
// matched without regard to case.
//
// Either bind the flags to a CLI11 app (BindFlags) or take them out of an
// argument list (ParseFlags); both accept "--flag=value" and "--flag value".
#pragma once

#include <optional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"
#include "com/log/encoder.h"
#include "com/log/logger.h"

namespace CLI {
class App;
}

namespace mv::log {

struct Options {
  bool development = false;
  std::optional<Encoding> encoder;          // unset: console in development, else json
  std::optional<int> level;                 // unset: kDebugLevel in development, else kInfoLevel
  std::optional<int> stacktrace_level;      // unset: kWarnLevel in development, else kErrorLevel
  std::optional<TimeEncoding> time_encoding; // unset: iso8601 for console, epoch for json
  Clock clock_for_test;                     // unset: the system clock
};

// The settings `opts` stand for, defaults filled in.
EncoderSettings ResolveSettings(const Options& opts);

// Applies one flag given by its name without dashes ("zap-log-level") and its
// value text. An unknown name or a bad value is an error naming the flag and
// the accepted values; `opts` is then unchanged.
[[nodiscard]] Result<void> SetFlag(Options& opts, std::string_view name, std::string_view value);

// Takes the logging flags out of `args` (without the program name), applying
// them in order, and returns the other arguments in order. Flags may start
// with one dash or two; "--zap-devel" alone means true, the others take the
// text after "=" or the next argument. Arguments after "--" are kept as they
// are. The first bad flag is an error.
[[nodiscard]] Result<std::vector<std::string>> ParseFlags(std::span<const std::string> args, Options& opts);

// Declares the five flags on `app`, each applied to `opts` through SetFlag
// when the app parses; `opts` must outlive that parse. A bad value fails the
// parse with CLI11's usual validation error, whose text is SetFlag's.
void BindFlags(CLI::App& app, Options& opts);

// A logger writing to `out`, or to stderr when `out` is null (`out` must
// outlive every logger derived from the result).
[[nodiscard]] Result<Logger> NewLogger(const Options& opts, std::ostream* out = nullptr);

}  // namespace mv::log
