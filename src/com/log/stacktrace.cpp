#include "com/log/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace mv::log {

namespace {

constexpr int kMaxFrames = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// backtrace_symbols gives "module(symbol+0xoff) [0xaddr]", the symbol empty
// when the function has no dynamic symbol.
struct Frame {
  std::string function;
  std::string location;
};

Frame ParseFrame(std::string_view line) {
  Frame f;
  const auto open = line.find('(');
  const auto close = line.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    f.function = "??";
    f.location = std::string(line);
    return f;
  }
  const std::string_view module = line.substr(0, open);
  const std::string_view inner = line.substr(open + 1, close - open - 1);
  const auto plus = inner.rfind('+');
  const std::string mangled(inner.substr(0, plus == std::string_view::npos ? inner.size() : plus));
  const std::string_view offset = plus == std::string_view::npos ? std::string_view() : inner.substr(plus);
  if (mangled.empty()) {
    f.function = "??";
    f.location = std::string(module) + std::string(offset);
    return f;
  }
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  f.function = status == 0 && demangled ? std::string(demangled.get()) : mangled;
  f.location = std::string(module) + "(" + mangled + std::string(offset) + ")";
  return f;
}

}  // namespace

std::string CurrentStackTrace() {
  void* addresses[kMaxFrames];
  const int n = backtrace(addresses, kMaxFrames);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(addresses, n));
  if (!symbols) return {};
  std::string out;
  bool leading = true;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    Frame f = ParseFrame(symbols.get()[i]);
    // A template's name starts with its return type; the parameters may name
    // our types too, so look only before them.
    if (leading && f.function.substr(0, f.function.find('(')).find("mv::log::") != std::string::npos) continue;
    leading = false;
    if (!out.empty()) out += '\n';
    out += f.function;
    out += "\n\t";
    out += f.location;
  }
  return out;
}

}  // namespace mv::log
