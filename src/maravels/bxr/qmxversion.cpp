/*
 * Parses, orders and prints engine versions of two to five numbers with an optional prerelease and
 * metadata. NewVersion splits the text by one pattern and sorts the numbers into fields; Compare
 * and the printing methods then work on those fields and not on the original text. A patch above
 * 9999 is split on parsing, so "8.0.20036" and "8.0.2.0036" compare as equal.
 */
#include "maravels/bxr/qmxversion.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <re2/re2.h>

namespace mv::maravels::bxr {

namespace {

// Optional groups take their part whenever the rest can still match
// (leftmost-first, as RE2 matches).
const RE2& VersionPattern() {
  // Built once, on the first call, and shared from then on.
  static const RE2 re(
      R"(^v?(\d{1,2})(\.\d{1,2})((?:\.\d{1,6})?)((?:\.\d{1,6})?)((?:\.\d{5,16})?))"
      R"((?:-([0-9A-Za-z\-]+(?:\.[0-9A-Za-z\-]+)*))?(?:\+([0-9A-Za-z\-]+(?:\.[0-9A-Za-z\-]+)*))?$)");
  return re;
}

// A matched number after its leading "."; the pattern bounds it to sixteen
// digits, which fit.
uint64_t parseUnsigned(std::string_view group) {
  if (!group.empty() && group.front() == '.') group.remove_prefix(1);
  uint64_t n = 0;
  for (char c : group) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

int cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int cmpText(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// An absent number counts as `absent`.
int cmpNilable(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b, int64_t absent) {
  const auto value = [absent](const std::optional<uint64_t>& v) {
    return v ? static_cast<int64_t>(*v) : absent;
  };
  // The cast to a signed type lets -1 stand for an absent number, below 0; sixteen digits fit in
  // it.
  const int64_t x = value(a), y = value(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// An empty text ranks above any other.
int cmpEmptyIsGreater(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  return cmpText(a, b);
}

Result<void> validatePrerelease(std::string_view p) {
  size_t from = 0;
  while (true) {
    const size_t dot = p.find('.', from);
    const std::string_view part = p.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    bool digits = !part.empty();
    for (char c : part) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
      // "0" alone passes, "01" does not; a part with a letter, such as "0a", is not a number and
      // may start with 0.
      if (part.size() > 1 && part.front() == '0') return Err("version segment starts with 0");
    } else {
      for (char c : part) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return Err("invalid Prerelease string");
      }
    }
    if (dot == std::string_view::npos) return {};
    from = dot + 1;
  }
}

}  // namespace

Result<Version> NewVersion(std::string_view text) {
  std::string g[7];
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), VersionPattern(), &g[0], &g[1], &g[2], &g[3],
                      &g[4], &g[5], &g[6])) {
    return Err("invalid Semantic Version");
  }
  Version v;
  v.major_ = parseUnsigned(g[0]);
  v.minor_ = parseUnsigned(g[1]);
  if (!g[2].empty() && g[3].empty()) {
    v.patch_ = parseUnsigned(g[2]);
  } else if (!g[2].empty()) {
    v.maintenance_ = parseUnsigned(g[2]);
    v.patch_ = parseUnsigned(g[3]);
  }
  if (!g[4].empty()) v.build_no_ = parseUnsigned(g[4]);
  v.original_ = std::string(text);
  v.pre_release_ = std::move(g[5]);
  v.meta_data_ = std::move(g[6]);
  if (!v.pre_release_.empty() && v.build_no_) return Err("preRelease and buildNo cannot be used at the same time");
  // 20036 becomes maintenance 2 and patch 36.
  if (!v.maintenance_ && v.patch_ > 9999) {
    v.maintenance_ = v.patch_ / 10000;
    v.patch_ %= 10000;
  }
  return v;
}

int Version::Compare(const Version& o) const {
  if (int c = cmp(major_, o.major_); c != 0) return c;
  if (int c = cmp(minor_, o.minor_); c != 0) return c;
  if (int c = cmpNilable(maintenance_, o.maintenance_, -1); c != 0) return c;
  if (int c = cmp(patch_, o.patch_); c != 0) return c;
  // An absent build number counts as the largest, so a version without one ranks above the same
  // version with one.
  if (build_no_ || o.build_no_) return cmpNilable(build_no_, o.build_no_, std::numeric_limits<int64_t>::max());
  if (!meta_data_.empty() || !o.meta_data_.empty()) return cmpText(meta_data_, o.meta_data_);
  // Reached only when neither side has a build number or metadata; "8.0.36" then ranks above
  // "8.0.36-rc".
  return cmpEmptyIsGreater(pre_release_, o.pre_release_);
}

bool Version::IsSMVFormat() const { return !maintenance_ || !pre_release_.empty() || !meta_data_.empty(); }

std::string Version::Print(bool build_and_pre_release, bool meta_data) const {
  std::string s = std::to_string(major_) + "." + std::to_string(minor_);
  if (maintenance_) s += "." + std::to_string(*maintenance_);
  if (IsSMVFormat()) {
    s += "." + std::to_string(patch_);
  } else if (patch_ != 0) {
    char buf[32];
    // Pads the patch to four digits: maintenance 2 and patch 36 print as "8.0.2.0036".
    std::snprintf(buf, sizeof buf, ".%04llu", static_cast<unsigned long long>(patch_));
    s += buf;
  } else {
    s += ".0";
  }
  if (build_and_pre_release) {
    if (build_no_) s += "." + std::to_string(*build_no_);
    if (!pre_release_.empty()) s += "-" + pre_release_;
  }
  if (meta_data && !meta_data_.empty()) s += "+" + meta_data_;
  return s;
}

std::string Version::String() const { return Print(true, true); }
std::string Version::ShortString() const { return Print(false, true); }
std::string Version::VersionString() const { return Print(false, false); }

// Leaves this version as it is and returns a changed copy. An empty text removes the prerelease
// and needs no check.
Result<Version> Version::SetPrerelease(std::string_view p) const {
  if (!p.empty()) {
    if (auto r = validatePrerelease(p); !r) return Err(r.error());
  }
  Version copy = *this;
  copy.pre_release_ = std::string(p);
  // The original text is rebuilt from the new fields; only a leading "v" is carried over.
  copy.original_ = (original_.starts_with("v") ? "v" : "") + copy.String();
  return copy;
}

}  // namespace mv::maravels::bxr
