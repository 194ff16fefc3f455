/*
 * Converts group, version, kind and resource values to text and parses an apiVersion back into its
 * parts.
 */
#include "apis/meta/group_version.h"

namespace mv::meta {

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {group, version, std::string(kind)};
}

GroupVersionResource GroupVersion::WithResource(std::string_view resource) const {
  return {group, version, std::string(resource)};
}

std::string GroupKind::String() const {
  if (group.empty()) return kind;
  return kind + "." + group;
}

std::string GroupResource::String() const {
  if (group.empty()) return resource;
  return resource + "." + group;
}

std::string GroupVersionKind::APIVersion() const {
  if (Empty()) return "";
  // A value with only a kind also gives "", since String returns the empty version.
  return GroupVersion().String();
}

// Unlike GroupVersion::String, this keeps the slash for the core group: "/v1, Kind=Secret".
std::string GroupVersionKind::String() const { return group + "/" + version + ", Kind=" + kind; }

std::string GroupVersionResource::String() const { return group + "/" + version + ", Resource=" + resource; }

Result<meta::GroupVersion> ParseGroupVersion(std::string_view api_version) {
  if (api_version.empty() || api_version == "/") return meta::GroupVersion{};
  const size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return meta::GroupVersion{"", std::string(api_version)};
  if (api_version.find('/', slash + 1) != std::string_view::npos) {
    return Err("unexpected GroupVersion string: " + std::string(api_version));
  }
  // Either part may be empty: "/v1" equals "v1", and "apps/" has a group but no version.
  return meta::GroupVersion{std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind) {
  auto gv = ParseGroupVersion(api_version);
  // The parse error is dropped, so "a/b/c" and "" give the same result; call ParseGroupVersion
  // where that difference matters.
  if (!gv) return {"", "", std::string(kind)};
  return gv->WithKind(kind);
}

}  // namespace mv::meta
