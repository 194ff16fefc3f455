/*
 * Turns text into a strict semantic version and orders, prints, increments, validates and loads
 * such versions. Parse cuts the text into three numbers and two identifier lists, checks the
 * numbers first, then builds each identifier through newVersionExtension, which sets the numeric
 * flag and value that later comparison and printing depend on. Failures travel back as Result
 * errors, and the first one ends the work. Scan goes through Parse as well, while hand-built
 * versions bypass these checks and can be tested with Validate.
 */
#include "semver/version.h"

#include <array>
#include <charconv>
#include <utility>

#include "com/strconv.h"
#include "semver/text.h"

namespace mv::semver {

namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// An empty string passes, so callers get its failure from ParseUint or, as newVersionExtension
// does, reject it beforehand.
bool OnlyDigits(std::string_view s) {
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool IsIdentifierChar(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool OnlyIdentifierChars(std::string_view s) {
  for (char c : s) {
    if (!IsIdentifierChar(c)) return false;
  }
  return true;
}

// The length test lets a lone "0" through as a valid number, while "00" and "01" count as having
// leading zeroes.
bool HasLeadingZeroes(std::string_view s) { return s.size() > 1 && s[0] == '0'; }

// Decimal conversion of a digit string; the empty string and values above
// 2^64-1 are the only failures.
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Err("parsing " + com::Quote(s) + ": value out of range");
  // from_chars stops at the first character it can't use, so the end pointer is compared too;
  // without that "12x" would yield 12.
  if (ec != std::errc() || end != s.data() + s.size()) return Err("parsing " + com::Quote(s) + ": invalid syntax");
  return v;
}

// One of the three numbers: digits only, no leading zero, fits 64 bits.
Result<uint64_t> ParseNumber(std::string_view part, std::string_view lower, std::string_view upper) {
  if (!OnlyDigits(part)) {
    return Err("Invalid character(s) found in " + std::string(lower) + " number " + com::Quote(part));
  }
  if (HasLeadingZeroes(part)) {
    return Err(std::string(upper) + " number must not contain leading zeroes " + com::Quote(part));
  }
  return ParseUint(part);
}

template <class List>
int CompareLists(const List& a, const List& b) {
  const size_t n = std::min(a.size(), b.size());
  // The first unequal pair decides, so length counts only when one list is a prefix of the other:
  // alpha.1 against alpha.beta is settled at index 1, alpha against alpha.1 by size.
  for (size_t i = 0; i < n; ++i) {
    if (int c = a[i].Compare(b[i]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareNum(uint64_t a, uint64_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

constexpr std::array<validationFunc, 1> kPRChecks = {validatePRLeading0s};

Result<void> Increment(uint64_t& n, std::string_view name) {
  // Tested before the addition because unsigned arithmetic would wrap silently to 0.
  if (n == UINT64_MAX) {
    return Err(std::string(name) + " number can not be incremented past " + std::to_string(UINT64_MAX));
  }
  ++n;
  return {};
}

}  // namespace

std::string versionExtension::String() const { return IsNum ? std::to_string(VersionNum) : VersionStr; }

int versionExtension::Compare(const versionExtension& other) const {
  if (IsNum && other.IsNum) return CompareNum(VersionNum, other.VersionNum);
  if (IsNum) return -1;
  if (other.IsNum) return 1;
  // compare may return any negative or positive int; it is reduced to -1 or 1 because Version::GT
  // and LT test for exactly those values.
  int c = VersionStr.compare(other.VersionStr);
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

int PRVersion::Compare(const PRVersion& other) const {
  if (empty() && other.empty()) return 0;
  // The sign here is opposite to BuildMeta::Compare: 1.0.0 ranks above 1.0.0-rc.1 but below
  // 1.0.0+b.
  if (empty()) return 1;
  if (other.empty()) return -1;
  return CompareLists(*this, other);
}

int BuildMeta::Compare(const BuildMeta& other) const {
  if (empty() && other.empty()) return 0;
  if (empty()) return -1;
  if (other.empty()) return 1;
  return CompareLists(*this, other);
}

Result<versionExtension> newVersionExtension(std::string_view s, versionExtType kind,
                                             std::span<const validationFunc> checks) {
  if (s.empty()) return Err(std::string(kind) + " is empty");
  versionExtension e;
  e.VersionStr = std::string(s);
  // An all-digit identifier must fit 64 bits, even in build metadata; one letter or hyphen, as in
  // "1a", makes it text with no such limit.
  if (OnlyDigits(s)) {
    auto n = ParseUint(s);
    if (!n) return Err(n.error());
    e.VersionNum = *n;
    e.IsNum = true;
  } else if (!OnlyIdentifierChars(s)) {
    return Err("Invalid character(s) found in " + std::string(kind) + " " + com::Quote(s));
  }
  // The checks run last, once IsNum is set, since validatePRLeading0s reads it.
  for (validationFunc check : checks) {
    if (auto r = check(e); !r) return Err(r.error());
  }
  return e;
}

Result<void> validatePRLeading0s(const versionExtension& e) {
  if (e.IsNum && HasLeadingZeroes(e.VersionStr)) {
    return Err("Numeric PreRelease version must not contain leading zeroes " + com::Quote(e.VersionStr));
  }
  return {};
}

Result<versionExtension> NewPRVersion(std::string_view s) { return newVersionExtension(s, kPreRelease, kPRChecks); }

Result<versionExtension> NewBuildVersion(std::string_view s) { return newVersionExtension(s, kBuildMeta, {}); }

Result<Version> Parse(std::string_view s) {
  if (s.empty()) return Err("Version string empty");

  // At most three parts: the third keeps any further dots.
  const size_t dot1 = s.find('.');
  // Without the npos guard, dot1 + 1 would wrap to 0 and restart the search at the beginning.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : s.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return Err("No Major.Minor.Patch elements found");
  const std::string_view major = s.substr(0, dot1);
  const std::string_view minor = s.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view patch = s.substr(dot2 + 1);

  Version v;
  auto n = ParseNumber(major, "major", "Major");
  if (!n) return Err(n.error());
  v.Major = *n;
  n = ParseNumber(minor, "minor", "Minor");
  if (!n) return Err(n.error());
  v.Minor = *n;

  // "+" binds first: in 1.0.0+b-1 the build identifier is b-1.
  std::vector<std::string_view> build, pre;
  if (size_t plus = patch.find('+'); plus != std::string_view::npos) {
    build = SplitDots(patch.substr(plus + 1));
    patch = patch.substr(0, plus);
  }
  // Only the first hyphen separates, so 1.0.0-rc-1 has the single identifier rc-1.
  if (size_t hyphen = patch.find('-'); hyphen != std::string_view::npos) {
    pre = SplitDots(patch.substr(hyphen + 1));
    patch = patch.substr(0, hyphen);
  }
  n = ParseNumber(patch, "patch", "Patch");
  if (!n) return Err(n.error());
  v.Patch = *n;

  for (std::string_view id : pre) {
    auto e = NewPRVersion(id);
    if (!e) return Err(e.error());
    v.Pre.push_back(std::move(*e));
  }
  for (std::string_view id : build) {
    auto e = NewBuildVersion(id);
    if (!e) return Err(e.error());
    v.Build.push_back(std::move(*e));
  }
  return v;
}

Result<Version> Make(std::string_view s) { return Parse(s); }

std::string Version::FinalizeVersion() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

std::string Version::String() const {
  std::string out = FinalizeVersion();
  for (size_t i = 0; i < Pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += Pre[i].String();
  }
  for (size_t i = 0; i < Build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    // Takes the stored text, since String() would print the numeric identifier 001 as 1.
    out += Build[i].VersionStr;
  }
  return out;
}

int Version::Compare(const Version& other) const {
  if (int c = CompareNum(Major, other.Major); c != 0) return c;
  if (int c = CompareNum(Minor, other.Minor); c != 0) return c;
  if (int c = CompareNum(Patch, other.Patch); c != 0) return c;
  if (int c = Pre.Compare(other.Pre); c != 0) return c;
  return Build.Compare(other.Build);
}

Result<void> Version::IncrementPatch() { return Increment(Patch, "Patch"); }

Result<void> Version::IncrementMinor() {
  // The increment comes first so that an overflow returns before Patch is cleared.
  if (auto r = Increment(Minor, "Minor"); !r) return r;
  Patch = 0;
  return {};
}

Result<void> Version::IncrementMajor() {
  if (auto r = Increment(Major, "Major"); !r) return r;
  Minor = 0;
  Patch = 0;
  return {};
}

Result<void> Version::Validate() const {
  for (const versionExtension& pre : Pre) {
    if (pre.IsNum) continue;  // the value is a number already
    if (pre.VersionStr.empty()) return Err("Prerelease can not be empty " + com::Quote(pre.String()));
    if (!OnlyIdentifierChars(pre.VersionStr)) {
      return Err("Invalid character(s) found in prerelease " + com::Quote(pre.String()));
    }
  }
  // Numeric build identifiers are checked too because Version::String prints their VersionStr,
  // whereas numeric pre-release ones print from VersionNum.
  for (const versionExtension& build : Build) {
    if (build.VersionStr.empty()) return Err("Build meta data can not be empty " + com::Quote(build.String()));
    if (!OnlyIdentifierChars(build.VersionStr)) {
      return Err("Invalid character(s) found in build meta data " + com::Quote(build.String()));
    }
  }
  return {};
}

Result<void> Version::Scan(const DBValue& src) {
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&src)) {
    text = *s;
  } else if (const auto* b = std::get_if<std::vector<uint8_t>>(&src)) {
    // A view into src, with no copy; it is used only within this call, while src is alive.
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    // Indexed by the variant's alternative, so the names must follow the order of DBValue.
    static constexpr std::array<std::string_view, std::variant_size_v<DBValue>> kTypeNames = {
        "nil", "int64", "double", "bool", "string", "bytes"};
    return Err("version.Scan: cannot convert " + std::string(kTypeNames[src.index()]) + " to string");
  }
  // Parsed into a separate value so that a failure returns before *this is touched.
  auto v = Parse(text);
  if (!v) return Err(v.error());
  *this = std::move(*v);
  return {};
}

}  // namespace mv::semver
