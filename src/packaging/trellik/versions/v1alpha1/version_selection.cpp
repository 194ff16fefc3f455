/*
 * Maps the nested selection records to JSON and derives two views from them: a set of identifiers
 * and a readable text. The description goes through the same field tables as ordinary encoding,
 * differing only in escaping.
 */
#include "packaging/trellik/versions/v1alpha1/version_selection.h"

namespace mv::packaging::trellik::versions::v1alpha1 {

MV_JSON_DEFINE(VersionSelectionSemverPrereleases,
               json::Field("identifiers", &VersionSelectionSemverPrereleases::identifiers, json::kOmitEmpty))

MV_JSON_DEFINE(VersionSelectionSemver,
               json::Field("constraints", &VersionSelectionSemver::constraints, json::kOmitEmpty),
               json::Field("prereleases", &VersionSelectionSemver::prereleases, json::kOmitEmpty))

MV_JSON_DEFINE(VersionSelection,
               json::Field("semver", &VersionSelection::semver, json::kOmitEmpty))

std::set<std::string> VersionSelectionSemverPrereleases::IdentifiersAsMap() const {
  if (!identifiers) return {};
  // The set drops repeats and sorts: "rc", "beta", "rc" gives {"beta", "rc"}.
  return {identifiers->begin(), identifiers->end()};
}

std::string VersionSelection::Description() const {
  // The writer adds no trailing line break, so there is nothing to trim.
  auto text = json::Marshal(*this, json::Writer::Options{.escape_html = false});
  // Callers get a plain string, so failure becomes a placeholder.
  if (!text) return "?";
  return *std::move(text);
}

}  // namespace mv::packaging::trellik::versions::v1alpha1
