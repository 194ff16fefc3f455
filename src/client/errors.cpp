/*
 * Builds the no-match errors and classifies client errors. Each builder pairs a readable message
 * with a NoMatch payload, and the test for no-match looks for that payload, so the wording can
 * change without affecting callers.
 */
#include "client/errors.h"

#include <utility>

namespace mv::runtime {
namespace {

std::string JoinVersions(const std::vector<std::string>& versions) {
  std::string out;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ", ";
    out += versions[i];
  }
  return out;
}

}  // namespace

Error NewNoKindMatchError(std::string_view group, std::string_view kind, std::vector<std::string> searched_versions) {
  std::string message;
  // Exactly one version is named inside the group/version text. With none or several the group is
  // named instead, and several are appended, as in " (versions v1, v2)".
  if (searched_versions.size() == 1) {
    meta::GroupVersion gv{std::string(group), searched_versions.front()};
    message = "no matches for kind \"" + std::string(kind) + "\" in version \"" + gv.String() + "\"";
  } else {
    message = "no matches for kind \"" + std::string(kind) + "\" in group \"" + std::string(group) + "\"";
    if (!searched_versions.empty()) message += " (versions " + JoinVersions(searched_versions) + ")";
  }
  // The versions are moved only here, after the message has been built from them.
  NoMatch payload{.what = NoMatch::What::kKind,
                  .group_kind = {std::string(group), std::string(kind)},
                  .searched_versions = std::move(searched_versions)};
  return Error::WithPayload(std::move(message), std::move(payload));
}

Error NewNoResourceMatchError(const meta::GroupVersionResource& resource) {
  NoMatch payload{.what = NoMatch::What::kResource, .resource = resource};
  return Error::WithPayload("no matches for " + resource.String(), std::move(payload));
}

bool IsNoMatchError(const Error& err) { return err.As<NoMatch>() != nullptr; }

bool IsImmutableFieldError(const Error& err) { return IsConflict(err) || IsInvalid(err); }

}  // namespace mv::runtime
