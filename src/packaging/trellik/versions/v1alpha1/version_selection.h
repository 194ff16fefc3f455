// Version selection: which version of a package, image tag or git reference
// the package-installation controller is to pick. The records have no kind
// and are never registered; they are embedded in package installs
// (PackageRef's "versionSelection") and fetch steps ("tagSelection",
// "refSelection"). The controller gives them their meaning; the system only
// writes a constraint that names one package version.
//
// JSON: every member is left out when empty; unknown keys are ignored.
// Plain values: a copy is a deep copy, and keeps an absent identifier list
// apart from a present empty one.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "com/json.h"

namespace mv::packaging::trellik::versions::v1alpha1 {

struct VersionSelectionSemverPrereleases {
  std::optional<std::vector<std::string>> identifiers;  // omit

  // Each identifier once; an absent or empty list gives an empty set.
  std::set<std::string> IdentifiersAsMap() const;

  bool operator==(const VersionSelectionSemverPrereleases&) const = default;
};
MV_JSON_DECLARE(VersionSelectionSemverPrereleases)

struct VersionSelectionSemver {
  std::string constraints;  // omit; the system writes a single package version
  std::optional<VersionSelectionSemverPrereleases> prereleases;  // omit
  bool operator==(const VersionSelectionSemver&) const = default;
};
MV_JSON_DECLARE(VersionSelectionSemver)

struct VersionSelection {
  std::optional<VersionSelectionSemver> semver;  // omit

  // The JSON form with "<", ">" and "&" left unescaped (constraints read
  // ">=1.0.0 <2.0.0"), or "?" should encoding fail.
  std::string Description() const;

  bool operator==(const VersionSelection&) const = default;
};
MV_JSON_DECLARE(VersionSelection)

}  // namespace mv::packaging::trellik::versions::v1alpha1
