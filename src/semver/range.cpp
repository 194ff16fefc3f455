#include "semver/range.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "com/strconv.h"
#include "semver/text.h"

namespace mv::semver {

// A parsed range is three levels deep (any of groups, all of comparators,
// comparator), and AND/OR flatten chains of their own kind, so evaluation and
// destruction never recurse deeper than the combinators a caller nests.
struct Range::Node {
  enum class Kind { kTest, kAll, kAny };
  Kind kind;
  std::function<bool(const Version&)> test;  // kTest
  std::vector<Range> parts;                  // kAll, kAny: never empty
};

Range::Range(std::function<bool(const Version&)> test)
    : node_(std::make_shared<const Node>(Node{Node::Kind::kTest, std::move(test), {}})) {}

bool Range::operator()(const Version& v) const {
  switch (node_->kind) {
    case Node::Kind::kTest:
      return node_->test && node_->test(v);
    case Node::Kind::kAll:
      for (const Range& r : node_->parts) {
        if (!r(v)) return false;
      }
      return true;
    case Node::Kind::kAny:
      for (const Range& r : node_->parts) {
        if (r(v)) return true;
      }
      return false;
  }
  return false;
}

Range Range::Chain(bool all, std::vector<Range> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  return Range(std::make_shared<const Node>(Node{all ? Node::Kind::kAll : Node::Kind::kAny, {}, std::move(parts)}));
}

namespace {

// Appends r to parts, splicing in r's own parts when it is a chain of the
// same kind: evaluation order stays left to right.
template <class NodeT, class KindT>
void AppendFlat(std::vector<Range>& parts, const Range& r, const NodeT& node, KindT kind) {
  if (node.kind == kind) {
    parts.insert(parts.end(), node.parts.begin(), node.parts.end());
  } else {
    parts.push_back(r);
  }
}

}  // namespace

Range Range::AND(const Range& other) const {
  std::vector<Range> parts;
  AppendFlat(parts, *this, *node_, Node::Kind::kAll);
  AppendFlat(parts, other, *other.node_, Node::Kind::kAll);
  return Chain(true, std::move(parts));
}

Range Range::OR(const Range& other) const {
  std::vector<Range> parts;
  AppendFlat(parts, *this, *node_, Node::Kind::kAny);
  AppendFlat(parts, other, *other.node_, Node::Kind::kAny);
  return Chain(false, std::move(parts));
}

Range versionRange::rangeFunc() const {
  return Range([v = v, c = c](const Version& tested) { return c(tested, v); });
}

namespace {

using Tokens = std::vector<std::string>;

// Words separated by spaces; spaces right after an operator character stay in
// the word (and are removed at the end), and words shorter than two bytes are
// dropped. Only ' ' separates: other white space stays inside a word.
Tokens splitAndTrim(std::string_view s) {
  Tokens result;
  size_t last = 0;
  char last_char = 0;
  auto keep = [&](size_t from, size_t to) {
    if (to >= from + 2) result.emplace_back(s.substr(from, to - from));
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' && last_char != '>' && last_char != '<' && last_char != '=') {
      keep(last, i);
      last = i + 1;
    } else if (s[i] != ' ') {
      last_char = s[i];
    }
  }
  keep(last, s.size());
  for (std::string& t : result) std::erase(t, ' ');
  return result;
}

Result<std::vector<Tokens>> splitORParts(const Tokens& parts) {
  if (parts.empty()) return Err("Last element in range is '||'");
  if (parts.front() == "||") return Err("First element in range is '||'");
  if (parts.back() == "||") return Err("Last element in range is '||'");
  std::vector<Tokens> groups(1);
  for (const std::string& p : parts) {
    if (p != "||") {
      groups.back().push_back(p);
    } else if (groups.back().empty()) {
      return Err("Empty group between two '||' in range");
    } else {
      groups.emplace_back();
    }
  }
  return groups;
}

struct ComparatorParts {
  std::string_view op;       // trimmed of white space; may be empty
  std::string_view version;  // from the first decimal digit on
};

// The version starts at the first decimal digit of any script.
Result<ComparatorParts> splitComparatorVersion(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.size > 1 || d.rune != kRuneError) {
      if (IsDecimalDigit(d.rune)) return ComparatorParts{TrimSpace(s.substr(0, i)), s.substr(i)};
    }
    i += d.size;
  }
  return Err("Could not get version from string: " + com::Quote(s));
}

// s cut before its first "+", then before its first "-".
std::string_view trimIdentifiers(std::string_view s) {
  s = s.substr(0, s.find('+'));
  return s.substr(0, s.find('-'));
}

bool containsWildcard(std::string_view s) { return s.find(".x") != std::string_view::npos; }

enum class wildcardType { kNone, kMinor, kPatch };

wildcardType getWildcardType(std::string_view v) {
  std::vector<std::string_view> parts = SplitDots(v);
  if (parts.back() != "x") return wildcardType::kNone;
  if (parts.size() == 2) return wildcardType::kMinor;
  if (parts.size() == 3) return parts[1] == "x" ? wildcardType::kMinor : wildcardType::kPatch;
  return wildcardType::kNone;
}

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// The lowest version of the wildcard's span: 1.x and 1.x.x give 1.0.0-0.
std::string createVersionFromWildcard(std::string_view v) {
  std::string out(v);
  ReplaceFirst(out, ".x.x", ".x");
  ReplaceFirst(out, ".x", ".0");
  if (SplitDots(out).size() == 2) out += ".0";
  out += "-0";
  return out;
}

// A signed 64-bit decimal (optional sign, then digits).
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// v with its dot part `index` increased by one; empty when that part is not a
// signed 64-bit number or the sum would not be one.
std::string incrementPart(std::string_view v, size_t index) {
  std::vector<std::string_view> parts = SplitDots(v);
  int64_t n = 0;
  if (index >= parts.size() || !ParseInt64(parts[index], n) || n == INT64_MAX) return {};
  const std::string bumped = std::to_string(n + 1);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += i == index ? std::string_view(bumped) : parts[i];
  }
  return out;
}

std::string incrementMajorVersion(std::string_view v) { return incrementPart(v, 0); }
std::string incrementMinorVersion(std::string_view v) { return incrementPart(v, 1); }

// One comparator after wildcard expansion: it holds when any of its texts
// does. Only a negated wildcard has two ("<B" or ">=U").
using Expanded = std::vector<std::string>;

Result<std::vector<std::vector<Expanded>>> expandWildcardVersion(const std::vector<Tokens>& groups) {
  std::vector<std::vector<Expanded>> out;
  out.reserve(groups.size());
  for (const Tokens& group : groups) {
    std::vector<Expanded>& expanded = out.emplace_back();
    for (const std::string& ap : group) {
      auto split = splitComparatorVersion(ap);
      if (!split) return Err(split.error());
      if (!containsWildcard(trimIdentifiers(ap))) {
        expanded.push_back({ap});
        continue;
      }
      const std::string_view op = split->op;
      const std::string base = createVersionFromWildcard(split->version);
      auto upper = [&]() -> std::string {
        switch (getWildcardType(split->version)) {
          case wildcardType::kMinor: return incrementMajorVersion(base);
          case wildcardType::kPatch: return incrementMinorVersion(base);
          case wildcardType::kNone: break;
        }
        return {};
      };
      if (op.empty() || op == "=" || op == "==") {
        expanded.push_back({">=" + base});
        expanded.push_back({"<" + upper()});
      } else if (op == "!" || op == "!=") {
        expanded.push_back({"<" + base, ">=" + upper()});
      } else if (op == ">") {
        expanded.push_back({">=" + upper()});
      } else if (op == ">=") {
        expanded.push_back({">=" + base});
      } else if (op == "<") {
        expanded.push_back({"<" + base});
      } else if (op == "<=") {
        expanded.push_back({"<" + upper()});
      } else {
        expanded.push_back({ap});  // fails as an unknown operator below
      }
    }
  }
  return out;
}

comparator ComparatorFor(std::string_view op) {
  if (op.empty() || op == "=" || op == "==") return compEQ;
  if (op == "!" || op == "!=") return compNE;
  if (op == ">") return compGT;
  if (op == ">=") return compGE;
  if (op == "<") return compLT;
  if (op == "<=") return compLE;
  return nullptr;
}

// A comparator without a version fails unwrapped; the other failures are
// wrapped with the comparator they name.
Result<versionRange> buildVersionRange(std::string_view text) {
  auto split = splitComparatorVersion(text);
  if (!split) return Err(split.error());
  const std::string context = "Could not parse Range " + com::Quote(text);
  comparator c = ComparatorFor(split->op);
  if (c == nullptr) {
    return Err(Wrap(Error::New("Could not parse comparator " + com::Quote(split->op) + " in " + com::Quote(text)), context));
  }
  auto v = Parse(split->version);
  if (!v) {
    return Err(Wrap(Wrap(v.error(), "Could not parse version " + com::Quote(split->version) + " in " + com::Quote(text)),
                    context));
  }
  return versionRange{std::move(*v), c};
}

}  // namespace

Result<Range> ParseRange(std::string_view s) {
  auto groups = splitORParts(splitAndTrim(s));
  if (!groups) return Err(groups.error());
  auto expanded = expandWildcardVersion(*groups);
  if (!expanded) return Err(expanded.error());

  std::vector<Range> any;
  any.reserve(expanded->size());
  for (const std::vector<Expanded>& group : *expanded) {
    std::vector<Range> all;
    all.reserve(group.size());
    for (const Expanded& alternatives : group) {
      std::vector<Range> either;
      for (const std::string& text : alternatives) {
        auto vr = buildVersionRange(text);
        if (!vr) return Err(vr.error());
        either.push_back(vr->rangeFunc());
      }
      all.push_back(Range::Chain(false, std::move(either)));
    }
    any.push_back(Range::Chain(true, std::move(all)));
  }
  return Range::Chain(false, std::move(any));
}

}  // namespace mv::semver
