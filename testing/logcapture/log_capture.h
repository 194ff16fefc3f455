// LogCapture is the log sink of tests: it keeps every entry at or above its
// level (message, logger name, pairs, error) so that a test can count
// entries, wait for them (bounded) and print them when it failed.
//
//   auto capture = std::make_shared<logcapture::LogCapture>();
//   log::Logger logger(capture);
//   ...
//   ASSERT_TRUE(capture->Await("Reconcile done"));
//   EXPECT_EQ(capture->Find("Reconcile done")[0].Text("request"), "ns/a");
//
// Every method may be called from any thread, also while entries arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/log/logger.h"

namespace mv::logcapture {

// One entry as written.
struct LogLine {
  int level = 0;
  std::string logger;   // "." joined name; "" for an unnamed logger
  std::string message;
  // The context pairs (outermost logger first), then the call's pairs; each
  // value as JSON text.
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t context_pairs = 0;  // how many of pairs came from the context
  std::string error;  // the error's message; "" when none
  bool stack_trace = true;  // false: logged by ErrorWithoutStack

  // The last value under `key` as JSON text; nullopt when absent.
  std::optional<std::string> Value(std::string_view key) const;
  // The same with a string value unquoted; "" when absent.
  std::string Text(std::string_view key) const;
  // A value's JSON text as text: a string unquoted, anything else as it is.
  static std::string TextOf(const std::string& json_text);
  // "message k=v ... error=..." on one line.
  std::string String() const;
};

class LogCapture final : public log::Sink {
 public:
  using Match = std::function<bool(const LogLine&)>;
  static constexpr std::chrono::milliseconds kDefaultBound = std::chrono::seconds(10);

  // Keeps entries of `min_level` and above (every entry by default).
  explicit LogCapture(int min_level = std::numeric_limits<int>::min()) : min_level_(min_level) {}

  // Sink
  bool Enabled(int level) const override { return level >= min_level_; }
  void Write(const log::Entry& e) override;

  std::vector<LogLine> Lines() const;
  // The entries kept so far, which are then forgotten.
  std::vector<LogLine> Take();
  // The entries with this message.
  std::vector<LogLine> Find(std::string_view message) const;
  int Count(std::string_view message) const;
  int CountWhere(const Match& match) const;
  // Waits until at least n entries with the message (or matching) were
  // kept; false when `bound` passed first.
  bool Await(std::string_view message, int n = 1, std::chrono::milliseconds bound = kDefaultBound) const;
  bool AwaitWhere(const Match& match, int n = 1, std::chrono::milliseconds bound = kDefaultBound) const;
  // Every entry, one line each (at most `width` characters), for the log of
  // a failed test.
  void Dump(std::ostream& out, size_t width = 600) const;

 private:
  int CountLocked(const Match& match) const;

  const int min_level_;
  mutable std::mutex mu_;  // guards lines_
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

}  // namespace mv::logcapture
