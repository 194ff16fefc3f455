/*
 * Compares two version texts by semver precedence, so 1.10.0 meets a minimum of 1.9.0.
 */
#include "maravels/legacy/versions.h"

#include "semver/version.h"

namespace mv::maravels::legacy {

bool supportVersion(std::string_view version, std::string_view minimum) {
  auto v = semver::Parse(version);
  auto m = semver::Parse(minimum);
  return v && m && v->GTE(*m);
}

}  // namespace mv::maravels::legacy
