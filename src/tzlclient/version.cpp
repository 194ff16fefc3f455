/*
 * Orders version strings by semantic versioning precedence while accepting looser spellings, and
 * picks the latest from a list. LessVersion reads both strings into a numeric core and pre-release
 * identifiers, then compares them part by part. Sort uses that order, and Latest merely takes the
 * last element, so the list must be in ascending order before Latest is called.
 */
#include "tzlclient/version.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace mv::tzlclient {

namespace {

// Core parts that are not given stay 0, so "1.2" equals "1.2.0". The views in `pre` point into the
// string given to Read, which must outlive this value.
struct Lenient {
  std::array<uint64_t, 3> core{};
  std::vector<std::string_view> pre;  // empty: a release
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ReadNumber(std::string_view s, uint64_t& out) {
  // The largest 19-digit number is below 2^64, so the sum cannot overflow; 20 digits could.
  if (!AllDigits(s) || s.size() > 19) return false;
  out = 0;
  for (char c : s) out = out * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

// "v1.2-rc.1+b5" gives core 1, 2, 0 and pre-release "rc", "1". Empty parts, as in "1..2", "1.2-"
// or "1.2-rc.", make the whole string unreadable.
std::optional<Lenient> Read(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build metadata is cut first, so that a "-" inside it is not taken for the start of a
  // pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Lenient v;
  size_t part = 0;
  while (true) {
    if (part == 3) return std::nullopt;
    const size_t dot = s.find('.');
    if (!ReadNumber(s.substr(0, dot), v.core[part])) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  while (!pre.empty()) {
    const size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.push_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Pre-release identifiers as semantic versioning orders them: numbers
// numerically and below words, words by their bytes.
int ComparePre(std::string_view a, std::string_view b) {
  const bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) {
    uint64_t x = 0, y = 0;
    if (ReadNumber(a, x) && ReadNumber(b, y)) return x < y ? -1 : (x > y ? 1 : 0);
    // At least one number is too long for ReadNumber: the digit count decides first, then the
    // text.
    return a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int Compare(const Lenient& a, const Lenient& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // A release ranks above its own pre-releases: 1.0.0-rc is less than 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = ComparePre(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list is lower: "alpha" comes before
  // "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace

bool LessVersion(std::string_view a, std::string_view b) {
  const auto va = Read(a);
  const auto vb = Read(b);
  // An unreadable version sorts below every readable one, and two unreadable ones are equivalent,
  // neither being less.
  if (!va || !vb) return !va && vb.has_value();
  return Compare(*va, *vb) < 0;
}

std::string VersionInfo::String() const {
  static constexpr std::string_view kAlpha = "-alpha";
  // Cuts whatever follows the first "-alpha": "38.0.0-alpha.2" becomes "38.0.0-alpha".
  const size_t pos = Version.find(kAlpha);
  if (pos == std::string::npos) return Version;
  return Version.substr(0, pos + kAlpha.size());
}

std::optional<VersionInfo> SupportedVersions::Latest(bool alpha) const {
  // When no alpha version is set, a request for one falls back to the list.
  if (alpha && !AlphaVersion.Version.empty()) return AlphaVersion;
  if (Versions.empty()) return std::nullopt;
  return Versions.back();
}

void SupportedVersions::Sort() {
  std::sort(Versions.begin(), Versions.end(),
            [](const VersionInfo& a, const VersionInfo& b) { return LessVersion(a.Version, b.Version); });
}

}  // namespace mv::tzlclient
