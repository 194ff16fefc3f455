// EncoderSink writes entries as lines in one of the two usual controller log
// forms, one entry per write:
//
//   json:    {"level":"info","ts":1700000000.5,"logger":"main","msg":"Build info","version":"1.0"}
//   console: 2023-11-14T22:13:20.500Z<TAB>INFO<TAB>main<TAB>Build info<TAB>{"version": "1.0"}
//
// JSON keys in order: level, ts, logger (left out when unnamed), msg, the
// WithValues pairs, the call's pairs, "error" (the error's message), and
// "stacktrace" for entries at or above the stack-trace level. The console
// form has the same parts tab-separated, the pairs as a JSON object with
// spaces (left out when there are none), and the stack trace on the lines
// after the entry. Level names are lower case in JSON ("info", "debug",
// "error", "dpanic", and "Level(-2)" for verbosity 2) and upper case in the
// console form ("INFO", "LEVEL(-2)"). Durations are float seconds in JSON and
// Go text ("1m30s") in the console form.
//
// Safe to use from any thread: a mutex keeps lines whole.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include "com/log/logger.h"

namespace mv::log {

enum class Encoding { kJson, kConsole };

// How "ts" is written: seconds or milliseconds since the epoch as a float,
// nanoseconds as an integer, or text in local time: ISO 8601 with
// milliseconds ("2006-01-02T15:04:05.000Z0700"), RFC 3339
// ("2006-01-02T15:04:05Z07:00"), RFC 3339 with up to nine fraction digits.
enum class TimeEncoding { kEpoch, kMillis, kNano, kISO8601, kRFC3339, kRFC3339Nano };

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct EncoderSettings {
  Encoding encoding = Encoding::kJson;
  int level = kInfoLevel;             // entries below it are dropped
  int stacktrace_level = kErrorLevel; // entries at or above it carry the stack trace
  TimeEncoding time_encoding = TimeEncoding::kEpoch;
  Clock clock;                        // unset: the system clock; tests fix it
};

class EncoderSink final : public Sink {
 public:
  // Borrows `out`, which must outlive the sink.
  EncoderSink(EncoderSettings settings, std::ostream& out);
  // Borrows `out` (stderr unless told otherwise), which must stay open.
  explicit EncoderSink(EncoderSettings settings, std::FILE* out = stderr);

  // Sink
  bool Enabled(int level) const override { return level >= settings_.level; }
  void Write(const Entry& entry) override;

 private:
  std::string Format(const Entry& entry, std::chrono::system_clock::time_point now,
                     const std::string& stack) const;

  const EncoderSettings settings_;  // constant after construction
  std::ostream* const stream_;      // exactly one of stream_ and file_ is set
  std::FILE* const file_;
  std::mutex mu_;                   // serialises writes to the destination
};

// Appends `t` in `encoding`: as a JSON value when `json` (text quoted, floats
// in decimal notation), else as the console form writes it (text bare, floats
// as Go's %v prints them: "1.7000000005e+09").
void AppendTime(std::string& out, std::chrono::system_clock::time_point t, TimeEncoding encoding,
                bool json);

}  // namespace mv::log
