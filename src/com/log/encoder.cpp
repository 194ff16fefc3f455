/*
 * Turns an entry into one complete line, JSON or tab-separated, and sends it to a stream or a C
 * file. Write drops entries below the level, then takes the time and the stack trace and has
 * Format build the line, all before it locks the mutex, so threads wait for each other only during
 * output. Format appends each part to one string, with AppendTime for the timestamp and
 * AppendMembers for the pairs and the error.
 */
#include "com/log/encoder.h"

#include <charconv>
#include <ctime>
#include <ostream>

#include "com/log/stacktrace.h"
#include "com/strconv.h"

namespace mv::log {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::string LevelName(int level, bool capital) {
  const char* name = nullptr;
  switch (level) {
    case kDebugLevel: name = "debug"; break;
    case kInfoLevel: name = "info"; break;
    case kWarnLevel: name = "warn"; break;
    case kErrorLevel: name = "error"; break;
    case kDPanicLevel: name = "dpanic"; break;
    case kPanicLevel: name = "panic"; break;
    case kPanicLevel + 1: name = "fatal"; break;
    default: break;
  }
  std::string s = name != nullptr ? std::string(name) : "Level(" + std::to_string(level) + ")";
  return capital ? com::ToUpper(s) : s;
}

// Pads on the left and never cuts: 7 at width 2 gives "07", while 2023 at width 2 would stay
// whole. `v` must not be negative, or the zeros would land before the minus sign.
void AppendPadded(std::string& out, long v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

// "Z" for UTC, else the offset as +hhmm or, with `colon`, +hh:mm.
void AppendZone(std::string& out, long offset_seconds, bool colon) {
  if (offset_seconds == 0) {
    out += 'Z';
    return;
  }
  out += offset_seconds < 0 ? '-' : '+';
  // The sign is already written, so only the magnitude is split: 19800 seconds are 330 minutes,
  // written as 05 and 30. Seconds short of a whole minute are dropped.
  const long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  AppendPadded(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendPadded(out, minutes % 60, 2);
}

void AppendCivil(std::string& out, TimePoint t, TimeEncoding encoding) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder: half a second before it gives sec 0 and frac -500000000, turned here into -1 and
  // 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  const std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  AppendPadded(out, tm.tm_year + 1900L, 4);
  out += '-';
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendPadded(out, tm.tm_mday, 2);
  out += 'T';
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
  switch (encoding) {
    case TimeEncoding::kISO8601:
      out += '.';
      AppendPadded(out, static_cast<long>(frac / 1'000'000), 3);
      AppendZone(out, tm.tm_gmtoff, false);
      break;
    case TimeEncoding::kRFC3339Nano:
      // Nine digits are written first and the zeros at the end removed, so 500000000 becomes "5".
      // The loop ends because a fraction other than zero has a digit to stop at.
      if (frac != 0) {
        std::string digits;
        AppendPadded(digits, static_cast<long>(frac), 9);
        while (digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
      }
      AppendZone(out, tm.tm_gmtoff, true);
      break;
    default:
      AppendZone(out, tm.tm_gmtoff, true);
      break;
  }
}

void AppendFields(std::string& out, std::span<const Field> fields, JsonStyle style, bool& first) {
  for (const Field& f : fields) {
    if (!first) out += style.spaced ? ", " : ",";
    first = false;
    AppendJsonString(out, f.key);
    out += style.spaced ? ": " : ":";
    AppendJson(out, f.value, style);
  }
}

// The pairs and the error, as the members of one JSON object (no braces).
void AppendMembers(std::string& out, const Entry& e, JsonStyle style, bool first) {
  // `first` passes by reference through the calls, so the comma comes out right whichever of the
  // groups are empty.
  AppendFields(out, e.context, style, first);
  AppendFields(out, e.fields, style, first);
  if (e.error != nullptr) {
    const Field error{"error", Value(e.error->Message())};
    AppendFields(out, std::span<const Field>(&error, 1), style, first);
  }
}

}  // namespace

void AppendTime(std::string& out, TimePoint t, TimeEncoding encoding, bool json) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  switch (encoding) {
    case TimeEncoding::kEpoch:
    case TimeEncoding::kMillis: {
      // A present-day count of nanoseconds exceeds the 53 bits a double holds exactly, so the
      // float forms round the last few hundred; kNano keeps the integer.
      const double v = static_cast<double>(ns) / (encoding == TimeEncoding::kEpoch ? 1e9 : 1e6);
      if (json) {
        AppendJson(out, Value(v));
      } else {
        AppendGoFloat(out, v);
      }
      return;
    }
    case TimeEncoding::kNano:
      AppendJson(out, Value(ns));
      return;
    default: {
      std::string text;
      AppendCivil(text, t, encoding);
      if (json) {
        AppendJsonString(out, text);
      } else {
        out += text;
      }
      return;
    }
  }
}

EncoderSink::EncoderSink(EncoderSettings settings, std::ostream& out)
    : settings_(std::move(settings)), stream_(&out), file_(nullptr) {}

// A null `out` falls back to stderr, so Write has a destination even then.
EncoderSink::EncoderSink(EncoderSettings settings, std::FILE* out)
    : settings_(std::move(settings)), stream_(nullptr), file_(out != nullptr ? out : stderr) {}

std::string EncoderSink::Format(const Entry& e, TimePoint now, const std::string& stack) const {
  std::string line;
  line.reserve(256);
  if (settings_.encoding == Encoding::kJson) {
    line += "{\"level\":";
    AppendJsonString(line, LevelName(e.level, false));
    line += ",\"ts\":";
    AppendTime(line, now, settings_.time_encoding, true);
    if (!e.logger.empty()) {
      line += ",\"logger\":";
      AppendJsonString(line, e.logger);
    }
    line += ",\"msg\":";
    AppendJsonString(line, e.message);
    // `first` is false because level, ts and msg already stand before the pairs; the console form
    // passes true, as its object opens right there.
    AppendMembers(line, e, JsonStyle{}, false);
    if (!stack.empty()) {
      line += ",\"stacktrace\":";
      AppendJsonString(line, stack);
    }
    line += "}\n";
    return line;
  }
  AppendTime(line, now, settings_.time_encoding, false);
  line += '\t';
  line += LevelName(e.level, true);
  if (!e.logger.empty()) {
    line += '\t';
    line.append(e.logger);
  }
  line += '\t';
  line.append(e.message);
  if (!e.context.empty() || !e.fields.empty() || e.error != nullptr) {
    line += "\t{";
    AppendMembers(line, e, JsonStyle{.spaced = true, .duration_as_text = true}, true);
    line += '}';
  }
  if (!stack.empty()) {
    line += '\n';
    line += stack;
  }
  line += '\n';
  return line;
}

void EncoderSink::Write(const Entry& entry) {
  if (!Enabled(entry.level)) return;
  // Called outside the lock, so a clock from the settings must bear concurrent calls, and lines of
  // different threads may appear slightly out of time order.
  const TimePoint now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
  // Taken in the logging thread, while the caller's frames are still on its stack. An entry with
  // its flag off gets no trace, whatever its level.
  const std::string stack =
      entry.stacktrace && entry.level >= settings_.stacktrace_level ? CurrentStackTrace() : std::string();
  const std::string line = Format(entry, now, stack);
  std::lock_guard lock(mu_);
  if (stream_ != nullptr) {
    stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_->flush();
  } else {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace mv::log
