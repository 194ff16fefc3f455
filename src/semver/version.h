// Version is a strict semantic version, major.minor.patch with optional
// pre-release and build identifiers, and a total order over such versions.
//
//   auto v = semver::Parse("1.4.0-rc.1");
//   if (!v) return Wrap(v.error(), "bad engine version");
//   if (v->GTE(minimum)) ...
//
// The order ranks build identifiers too: 1.0.0+b ranks above 1.0.0, and two
// versions that differ only in their build identifiers are not equal. The
// parser is strict and trims nothing: "v1.2.3", "1.2" and "1.2.3.4" are errors.
//
// Versions and identifiers are plain values; only the increments and the
// decoders (UnmarshalJSON, Scan) change their receiver, so a parsed version may
// be read from any number of threads at once. Nothing here aborts on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "com/error.h"

namespace mv::json {
class Node;
class Writer;
}  // namespace mv::json

namespace mv::semver {

// Names the kind of an identifier in messages.
using versionExtType = std::string_view;
inline constexpr versionExtType kPreRelease = "PreRelease";
inline constexpr versionExtType kBuildMeta = "BuildMeta";

// One pre-release or build identifier.
struct versionExtension {
  std::string VersionStr;   // exactly as written
  uint64_t VersionNum = 0;  // its value when numeric, otherwise 0
  bool IsNum = false;       // true when VersionStr is ASCII digits only

  bool IsNumeric() const { return IsNum; }
  // The decimal form of VersionNum when numeric, else VersionStr.
  std::string String() const;
  // A numeric identifier ranks below an alphanumeric one; numeric ones compare
  // by value, alphanumeric ones byte by byte. Returns -1, 0 or 1.
  int Compare(const versionExtension& other) const;
};

// An extra check run on an identifier once it has been built.
using validationFunc = Result<void> (*)(const versionExtension&);

// Pre-release identifiers in written order; empty for a release.
struct PRVersion : std::vector<versionExtension> {
  using std::vector<versionExtension>::vector;
  // A release (empty list) ranks above any pre-release; otherwise pairwise
  // from the first, and a list that is a prefix of the other ranks lower.
  int Compare(const PRVersion& other) const;
};

// Build identifiers in written order; empty when none.
struct BuildMeta : std::vector<versionExtension> {
  using std::vector<versionExtension>::vector;
  // An empty list ranks lowest; otherwise as PRVersion::Compare.
  int Compare(const BuildMeta& other) const;
};

// What a database driver hands to Scan.
using DBValue = std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<uint8_t>>;

struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  PRVersion Pre;
  BuildMeta Build;

  // Major.Minor.Patch, then "-" and the pre-release identifiers, then "+" and
  // the build identifiers as written. A parsed version prints as its input.
  std::string String() const;
  // Major.Minor.Patch only.
  std::string FinalizeVersion() const;

  // -1, 0 or 1: 1 when this version ranks higher. Numbers first, then the
  // pre-release lists, then the build lists.
  int Compare(const Version& other) const;
  bool Equals(const Version& o) const { return Compare(o) == 0; }
  bool EQ(const Version& o) const { return Compare(o) == 0; }
  bool NE(const Version& o) const { return Compare(o) != 0; }
  bool GT(const Version& o) const { return Compare(o) == 1; }
  bool GTE(const Version& o) const { return Compare(o) >= 0; }
  bool GE(const Version& o) const { return Compare(o) >= 0; }
  bool LT(const Version& o) const { return Compare(o) == -1; }
  bool LTE(const Version& o) const { return Compare(o) <= 0; }
  bool LE(const Version& o) const { return Compare(o) <= 0; }

  // The increments keep Pre and Build. Each fails, leaving the version as it
  // was, only when the number it adds to is already 18446744073709551615.
  [[nodiscard]] Result<void> IncrementPatch();
  [[nodiscard]] Result<void> IncrementMinor();  // also sets Patch to 0
  [[nodiscard]] Result<void> IncrementMajor();  // also sets Minor and Patch to 0

  // Checks the identifiers of a hand-built version (numbers are not looked
  // at): alphanumeric pre-release identifiers, then every build identifier,
  // must be non-empty and of the identifier characters. First failure wins.
  [[nodiscard]] Result<void> Validate() const;

  // The JSON string of String() (json.cpp, as EncodeJSON below).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // A JSON text that is not a string: the decoder's error, version unchanged.
  // A string (null reads as the empty one) is parsed and replaces the
  // version; on a parse failure the version becomes the zero Version and the
  // parse error is returned (json.cpp, as DecodeJSON below).
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view data);

  // Database form: the text of String().
  std::string Value() const { return String(); }
  // Accepts text or bytes (read as text) and parses it; on success the
  // version is replaced. An unparsable text returns the parse error and leaves
  // the version unchanged; any other source fails with
  // "version.Scan: cannot convert <type> to string".
  [[nodiscard]] Result<void> Scan(const DBValue& src);
};

// The JSON form for the codec of com/json.h: a version is the JSON string of
// its String(); decoding follows UnmarshalJSON.
void EncodeJSON(json::Writer& w, const Version& v);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, Version& v);

// Strict parse; see the header comment. Every failure names the offending part.
[[nodiscard]] Result<Version> Parse(std::string_view s);
// The same as Parse.
[[nodiscard]] Result<Version> Make(std::string_view s);

// A pre-release identifier: non-empty, identifier characters only, and a
// numeric one without leading zeroes.
[[nodiscard]] Result<versionExtension> NewPRVersion(std::string_view s);
// A build identifier: non-empty, identifier characters only; leading zeroes
// are allowed ("01" equals "1" in the order but prints as written).
[[nodiscard]] Result<versionExtension> NewBuildVersion(std::string_view s);

// Builds an identifier of the given kind and runs the extra checks in order.
[[nodiscard]] Result<versionExtension> newVersionExtension(std::string_view s, versionExtType kind,
                                                           std::span<const validationFunc> checks);

// Fails a numeric identifier of two or more characters that begins with 0.
[[nodiscard]] Result<void> validatePRLeading0s(const versionExtension& e);

// A list of versions with the three sort operations; i and j must be below
// Len(). Sorting by Less gives ascending order; for newest first sort by
// Less(j, i). Equal elements keep no particular order.
struct Versions : std::vector<Version> {
  using std::vector<Version>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].LT((*this)[j]); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
};

}  // namespace mv::semver
