// Group, version, kind and resource names: small value types that identify a
// kind (GroupVersionKind) or a resource (GroupVersionResource), with the
// platform's text forms and the parsing of an `apiVersion` string. The core
// group is the empty string: apiVersion "v1" is group "", version "v1".
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "com/error.h"

namespace mv::meta {

struct GroupVersionKind;
struct GroupVersionResource;

struct GroupVersion {
  std::string group;
  std::string version;

  bool Empty() const { return group.empty() && version.empty(); }
  // "group/version", or the version alone for the core group.
  std::string String() const;
  meta::GroupVersionKind WithKind(std::string_view kind) const;
  meta::GroupVersionResource WithResource(std::string_view resource) const;

  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupKind {
  std::string group;
  std::string kind;

  bool Empty() const { return group.empty() && kind.empty(); }
  // "Kind.group", or the kind alone for the core group.
  std::string String() const;
  auto operator<=>(const GroupKind&) const = default;
};

struct GroupResource {
  std::string group;
  std::string resource;

  bool Empty() const { return group.empty() && resource.empty(); }
  // "resource.group", or the resource alone for the core group.
  std::string String() const;
  auto operator<=>(const GroupResource&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  meta::GroupVersion GroupVersion() const { return {group, version}; }
  meta::GroupKind GroupKind() const { return {group, kind}; }
  // The `apiVersion` text: "group/version", the version alone for the core
  // group, "" when the whole value is empty.
  std::string APIVersion() const;
  // "group/version, Kind=kind".
  std::string String() const;

  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  bool Empty() const { return group.empty() && version.empty() && resource.empty(); }
  meta::GroupVersion GroupVersion() const { return {group, version}; }
  meta::GroupResource GroupResource() const { return {group, resource}; }
  // "group/version, Resource=resource".
  std::string String() const;

  auto operator<=>(const GroupVersionResource&) const = default;
};

// "" and "/" give the empty value, "v1" the core group, "g/v" both parts;
// anything with more slashes is an error ("unexpected GroupVersion string: a/b/c").
[[nodiscard]] Result<meta::GroupVersion> ParseGroupVersion(std::string_view api_version);

// The kind named by type metadata. An apiVersion that does not parse yields
// the kind alone, as the platform's helper does.
meta::GroupVersionKind FromAPIVersionAndKind(std::string_view api_version, std::string_view kind);

}  // namespace mv::meta
