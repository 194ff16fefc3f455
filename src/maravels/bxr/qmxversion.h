// Version reads the version texts of the BXR and of its database engines in
// all their shapes: the semantic form (major.minor.patch with pre-release and
// build metadata), a four-part form (major.minor.maintenance.patch) and
// forms with a long build number as a fifth part. It compares them in one
// order and prints them back.
//
//   auto v = NewVersion("9.0.1.1234");         // maintenance 1, patch 1234
//   auto w = NewVersion("9.0.1");              // no maintenance: ranks below
//   if (v && w && v->GreaterThan(*w)) ...
//
// The order is not the semantic-version library's (src/semver):
// - an absent maintenance number ranks below every present one (9.0.1 is
//   below 9.0.0.1);
// - an absent build number ranks above every present one (1.2.3.4 is above
//   1.2.3.4.12345), and build numbers, when either side has one, decide
//   alone;
// - otherwise metadata decides when either side has some, byte-wise, before
//   pre-releases are looked at (8.0.36-rc+a equals 8.0.36+a);
// - pre-releases compare byte-wise as whole texts (rc.10 is below rc.2), and
//   none ranks above any.
// Peers compare versions this way, so the order is kept as it is.
//
// A plain value: copies are independent; not synchronised (share copies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "com/error.h"

namespace mv::maravels::bxr {

class Version {
 public:
  std::optional<uint64_t> BuildNo() const { return build_no_; }
  std::optional<uint64_t> Maintenance() const { return maintenance_; }
  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& MetaData() const { return meta_data_; }
  const std::string& PreRelease() const { return pre_release_; }
  // The text the value was parsed from.
  const std::string& Original() const { return original_; }
  // Always 3.
  int GetLength() const { return 3; }

  // -1, 0 or 1 by the order above.
  int Compare(const Version& other) const;
  bool Equal(const Version& other) const { return Compare(other) == 0; }
  bool GreaterThan(const Version& other) const { return Compare(other) == 1; }
  bool LessThan(const Version& other) const { return Compare(other) == -1; }

  // True when the value prints in the three-part semantic form: it has no
  // maintenance number, or it has a pre-release or metadata.
  bool IsSMVFormat() const;

  // With build number, pre-release and metadata.
  std::string String() const;
  // Without build number and pre-release, with metadata.
  std::string ShortString() const;
  // Without build number, pre-release and metadata.
  std::string VersionString() const;

  // Replace one number in place (the original text stays).
  void SetBuildNo(std::optional<uint64_t> n) { build_no_ = n; }
  void SetMaintenance(std::optional<uint64_t> n) { maintenance_ = n; }
  void SetPatch(uint64_t n) { patch_ = n; }
  // A copy with pre-release `p` and the original text "v" (when this one's
  // began with "v") followed by the copy's String. A non-empty `p` is
  // checked per "."-separated part: a part of digits alone must not start
  // with "0" unless it is "0" ("version segment starts with 0"), any other
  // part holds letters, digits and "-" only ("invalid Prerelease string");
  // an empty part passes. This value never changes.
  [[nodiscard]] Result<Version> SetPrerelease(std::string_view p) const;

 private:
  friend Result<Version> NewVersion(std::string_view text);
  std::string Print(bool build_and_pre_release, bool meta_data) const;

  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  std::optional<uint64_t> maintenance_;
  uint64_t patch_ = 0;
  std::optional<uint64_t> build_no_;
  std::string meta_data_;
  std::string pre_release_;
  std::string original_;
};

// Parses one version text: an optional "v", major and minor (one or two
// digits each), up to two more numbers of up to six digits, an optional build
// number of five to sixteen digits, then "-" pre-release and "+" metadata
// (dot-separated identifiers of letters, digits and "-"). Two more numbers
// are maintenance and patch, one is the patch (split into maintenance and
// patch above 9999), none a patch of 0. Fails with "invalid Semantic
// Version", and with "preRelease and buildNo cannot be used at the same
// time".
[[nodiscard]] Result<Version> NewVersion(std::string_view text);

}  // namespace mv::maravels::bxr
