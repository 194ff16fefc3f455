// The platform's API versions and the lenient order in which they sort.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/json.h"

namespace mv::tzlclient {

struct VersionInfo {
  std::string Version;      // "version", left out when empty
  bool Deprecated = false;  // "deprecated", left out when false; never consulted

  // The text requests name: up to and including the first "-alpha" when the
  // version holds one (40.0.0-alpha-3 names itself 40.0.0-alpha), else Version.
  std::string String() const;
  bool operator==(const VersionInfo&) const = default;
};
MV_JSON_DECLARE(VersionInfo)

// The platform's version list as "/api/versions" returns it.
struct SupportedVersions {
  std::vector<VersionInfo> Versions;  // "versionInfo", left out when empty
  VersionInfo AlphaVersion;           // "alphaVersion", left out when empty

  // The automatic choice: the alpha version when `alpha` allows it and it is
  // set, else the last (highest, once sorted) entry; nullopt when none.
  std::optional<VersionInfo> Latest(bool alpha) const;
  // Sorts Versions in ascending LessVersion order.
  void Sort();
};
MV_JSON_DECLARE(SupportedVersions)

// The order of version texts read leniently as semantic versions: an optional
// leading "v", one to three dot-separated numbers (missing ones are 0), an
// optional pre-release after "-" ranking below the same version without one,
// build metadata ignored. An unreadable text ranks below every readable one;
// two unreadable texts are equivalent.
bool LessVersion(std::string_view a, std::string_view b);

}  // namespace mv::tzlclient
