/*
 * Keeps log entries in memory for tests. Write copies an entry into a LogLine that owns its text,
 * appends it under mu_ and wakes waiters; the queries count, copy or await lines under the same
 * lock. Values are held as JSON text, which LogLine's helpers can unquote.
 */
#include "logcapture/log_capture.h"

#include <nlohmann/json.hpp>

#include "com/log/value.h"

namespace mv::logcapture {

std::optional<std::string> LogLine::Value(std::string_view key) const {
  // Searched from the back, so a call's pair hides a context pair of the same key: after a=1 and
  // a=2, Value("a") is "2".
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

std::string LogLine::Text(std::string_view key) const {
  auto v = Value(key);
  return v ? TextOf(*v) : "";
}

std::string LogLine::TextOf(const std::string& json_text) {
  // With exceptions off, bad JSON parses to a discarded value, which is not a string, so the text
  // comes back unchanged. "ns/a" loses its quotes; 2 stays 2.
  auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : json_text;
}

std::string LogLine::String() const {
  std::string out = message;
  for (const auto& [k, v] : pairs) out += " " + k + "=" + v;
  if (!error.empty()) out += " error=" + error;
  return out;
}

void LogCapture::Write(const log::Entry& e) {
  if (!Enabled(e.level)) return;
  LogLine line{e.level, std::string(e.logger), std::string(e.message), {}, e.context.size(),
               e.error ? e.error->Message() : "", e.stacktrace};
  // The context goes first, which makes context_pairs the index where the call's own pairs begin.
  for (const auto& span : {e.context, e.fields}) {
    for (const log::Field& f : span) {
      std::string text;
      log::AppendJson(text, f.value);
      line.pairs.emplace_back(f.key, std::move(text));
    }
  }
  std::lock_guard l(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::vector<LogLine> LogCapture::Take() {
  std::lock_guard l(mu_);
  // Copy and reset happen under one lock, so an entry arriving meanwhile is left for the next
  // Take.
  return std::exchange(lines_, {});
}

std::vector<LogLine> LogCapture::Find(std::string_view message) const {
  std::lock_guard l(mu_);
  std::vector<LogLine> out;
  for (const LogLine& line : lines_) {
    if (line.message == message) out.push_back(line);
  }
  return out;
}

int LogCapture::Count(std::string_view message) const {
  return CountWhere([message](const LogLine& l) { return l.message == message; });
}

int LogCapture::CountWhere(const Match& match) const {
  std::lock_guard l(mu_);
  return CountLocked(match);
}

bool LogCapture::Await(std::string_view message, int n, std::chrono::milliseconds bound) const {
  return AwaitWhere([message](const LogLine& l) { return l.message == message; }, n, bound);
}

bool LogCapture::AwaitWhere(const Match& match, int n, std::chrono::milliseconds bound) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return CountLocked(match) >= n; });
}

void LogCapture::Dump(std::ostream& out, size_t width) const {
  for (const LogLine& line : Lines()) out << line.String().substr(0, width) << "\n";
}

int LogCapture::CountLocked(const Match& match) const {
  int n = 0;
  // The matcher runs with mu_ held, so it must not call back into this LogCapture.
  for (const LogLine& line : lines_) n += match(line) ? 1 : 0;
  return n;
}

}  // namespace mv::logcapture
