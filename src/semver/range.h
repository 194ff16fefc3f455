// Range is a test of a Version written as text: comparators separated by
// spaces must all hold, and groups separated by "||" are alternatives.
//
//   auto r = semver::ParseRange(">=1.2.0 <2.0.0 || 3.x");
//   if (r && (*r)(operator_version)) ...   // a range that fails to parse is an error
//
// Operators: none, "=", "==" (equal), "!", "!=", ">", ">=", "<", "<=". A
// wildcard (".x", lower-case only) spans the versions it names including every
// pre-release of them: 1.2.x is >=1.2.0-0 <1.3.0-0. Spaces after an operator
// are allowed ("> = 1.2.3" is ">=1.2.3"); one-character words such as a lone
// "-" or "x" are dropped, so "1.2.3 - 2.0.0" is "1.2.3 2.0.0" (no version
// satisfies both).
//
// A Range is immutable; evaluating it changes nothing, so one range may be
// evaluated from several threads at once. Copies share the parsed test.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "com/error.h"
#include "semver/version.h"

namespace mv::semver {

class Range {
 public:
  // A range that holds when test does; test must be safe to call concurrently
  // if the range is shared between threads.
  explicit Range(std::function<bool(const Version&)> test);

  bool operator()(const Version& v) const;

  // Holds when both hold; other is evaluated only when this one holds.
  [[nodiscard]] Range AND(const Range& other) const;
  // Holds when either holds; other is evaluated only when this one fails.
  [[nodiscard]] Range OR(const Range& other) const;

 private:
  struct Node;
  explicit Range(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Range Chain(bool all, std::vector<Range> parts);
  friend Result<Range> ParseRange(std::string_view s);

  std::shared_ptr<const Node> node_;  // never null
};

// A test of the tested version (first) against the range's version (second).
using comparator = bool (*)(const Version&, const Version&);

inline constexpr comparator compEQ = [](const Version& v1, const Version& v2) { return v1.Compare(v2) == 0; };
inline constexpr comparator compNE = [](const Version& v1, const Version& v2) { return v1.Compare(v2) != 0; };
inline constexpr comparator compGT = [](const Version& v1, const Version& v2) { return v1.Compare(v2) == 1; };
inline constexpr comparator compGE = [](const Version& v1, const Version& v2) { return v1.Compare(v2) >= 0; };
inline constexpr comparator compLT = [](const Version& v1, const Version& v2) { return v1.Compare(v2) == -1; };
inline constexpr comparator compLE = [](const Version& v1, const Version& v2) { return v1.Compare(v2) <= 0; };

// One parsed comparator.
struct versionRange {
  Version v;
  comparator c;
  // The range that answers c(tested, v).
  Range rangeFunc() const;
};

// Parses a range text. Every group of the result holds at least one
// comparator; an empty group ("1.0.0 || || 2.0.0") is an error. The first
// failure ends parsing and no range is returned.
[[nodiscard]] Result<Range> ParseRange(std::string_view s);

}  // namespace mv::semver
