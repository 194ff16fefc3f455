// Logger is the structured logging front every module uses: named loggers
// ("controller.mvinstance"), key/value pairs and verbosity levels, written
// through a Sink that encodes and filters.
//
//   const Logger logger = mv::log::Log.WithName("setup");
//   logger.Info("Created tzl session", "tenantOrgID", id);
//   logger.V(1).Info("Polling", "interval", std::chrono::seconds(30));
//   logger.Error(err, "Unable to get cluster name");
//
// A Logger is a small immutable value: copying it is cheap and every method
// may be called from any thread. Derived loggers share the sink.
//
// Key/value pairs alternate a string key and a Value. An odd count or a key
// that is not a string never fails the call: the valid pairs are logged and a
// separate entry at dpanic level reports the fault ("odd number of arguments
// passed as key-value pairs for logging" with "ignored key", or "non-string
// key argument passed to logging, ignoring all later arguments" with
// "invalid key").
//
// Secrets never reach a log line: see value.h for the convention.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/error.h"
#include "com/log/value.h"

namespace mv::log {

// Levels as numbers: Info at verbosity v has level -v (so V(1) is debug), and
// a sink keeps an entry when its level is at least the sink's level.
inline constexpr int kDebugLevel = -1;
inline constexpr int kInfoLevel = 0;
inline constexpr int kWarnLevel = 1;
inline constexpr int kErrorLevel = 2;
inline constexpr int kDPanicLevel = 3;
inline constexpr int kPanicLevel = 4;

// One log call as a sink receives it. Everything it refers to lives for the
// duration of Sink::Write only.
struct Entry {
  int level = kInfoLevel;
  std::string_view logger;           // "." joined name; empty for an unnamed logger
  std::string_view message;
  std::span<const Field> context;    // WithValues pairs, outermost logger first
  std::span<const Field> fields;     // the call's pairs
  const Error* error = nullptr;      // set by Error calls; written as "error" after fields
  bool stacktrace = true;            // false: no stack trace whatever the level
};

// Sink encodes and writes entries. Implementations must be safe to call from
// any thread and must write each entry whole (lines never interleave).
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether an entry at `level` would be written; asked before an Info call
  // converts its values, so keep it cheap.
  virtual bool Enabled(int level) const = 0;
  // Writes the entry when its level is enabled; drops it otherwise.
  virtual void Write(const Entry& entry) = 0;
};

class Logger {
 public:
  // A logger that discards everything.
  constexpr Logger() = default;
  // A logger writing to `sink` (shared by every logger derived from it).
  explicit Logger(std::shared_ptr<Sink> sink);

  // The logger whose calls go to the backend installed by SetLogger (log.h),
  // whenever that happens; until then they are discarded. mv::log::Log is one.
  struct DelegatingTag {};
  constexpr explicit Logger(DelegatingTag) : delegating_(true) {}

  // `name` appended to this logger's name with a "."; an empty name changes nothing.
  [[nodiscard]] Logger WithName(std::string_view name) const;

  // A logger whose entries all carry these pairs (before the call's own).
  template <class... Args>
  [[nodiscard]] Logger WithValues(Args&&... kvs) const {
    const std::array<Value, sizeof...(Args)> values{Value(std::forward<Args>(kvs))...};
    return WithValueList(values);
  }

  // A logger for more detailed entries: verbosity adds up; a negative level counts as 0.
  [[nodiscard]] Logger V(int level) const;

  // Whether Info on this logger would be written now.
  bool Enabled() const;

  template <class... Args>
  void Info(std::string_view msg, Args&&... kvs) const {
    if (!Enabled()) return;
    const std::array<Value, sizeof...(Args)> values{Value(std::forward<Args>(kvs))...};
    Emit(nullptr, msg, values);
  }

  // Logs at error level whatever the verbosity of this logger.
  template <class... Args>
  void Error(const mv::Error& err, std::string_view msg, Args&&... kvs) const {
    if (!sink_ && !delegating_) return;
    const std::array<Value, sizeof...(Args)> values{Value(std::forward<Args>(kvs))...};
    Emit(&err, msg, values);
  }
  // Logs at warn level whatever the verbosity of this logger: something the
  // reader should mend that does not stop the program.
  template <class... Args>
  void Warn(std::string_view msg, Args&&... kvs) const {
    if (!sink_ && !delegating_) return;
    const std::array<Value, sizeof...(Args)> values{Value(std::forward<Args>(kvs))...};
    Emit(nullptr, msg, values, /*stacktrace=*/true, /*warn=*/true);
  }
  // The same without a stack trace: for a known condition reported as an
  // error, whose stack would say nothing but fill the log.
  template <class... Args>
  void ErrorWithoutStack(const mv::Error& err, std::string_view msg, Args&&... kvs) const {
    if (!sink_ && !delegating_) return;
    const std::array<Value, sizeof...(Args)> values{Value(std::forward<Args>(kvs))...};
    Emit(&err, msg, values, /*stacktrace=*/false);
  }

  // The "." joined name ("" when unnamed); a delegating logger's own part only.
  std::string_view Name() const;
  int Verbosity() const { return verbosity_; }

 private:
  struct Scope;  // name and WithValues pairs, immutable once built
  struct Target;
  friend void SetLogger(Logger backend);

  Logger WithValueList(std::span<const Value> kvs) const;
  // err set: an error entry; else an info entry at this logger's verbosity.
  // warn: a warning (err unset).
  void Emit(const mv::Error* err, std::string_view msg, std::span<const Value> kvs, bool stacktrace = true,
            bool warn = false) const;
  Target Resolve() const;

  std::shared_ptr<Sink> sink_;            // null: discard; unused when delegating_ (looked up per call)
  std::shared_ptr<const Scope> scope_;    // null: unnamed, no values
  int verbosity_ = 0;
  bool delegating_ = false;
};

}  // namespace mv::log
