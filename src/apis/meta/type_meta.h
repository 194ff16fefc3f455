// TypeMeta is the `apiVersion`/`kind` pair every document carries, written
// inline into the enclosing object and left out when empty. It is the
// ordinary type-metadata accessor: its kind is parsed from what it holds.
#pragma once

#include <string>

#include "apis/meta/group_version.h"
#include "com/json.h"

namespace mv::meta {

struct TypeMeta {
  std::string api_version;  // apiVersion
  std::string kind;

  // Parsed from apiVersion and kind; empty when both are empty.
  meta::GroupVersionKind GroupVersionKind() const { return FromAPIVersionAndKind(api_version, kind); }
  // apiVersion "group/version" (the version alone for the core group, both
  // fields empty for an empty value) and kind.
  void SetGroupVersionKind(const meta::GroupVersionKind& gvk) {
    api_version = gvk.APIVersion();
    kind = gvk.kind;
  }

  bool operator==(const TypeMeta&) const = default;
};
MV_JSON_DECLARE(TypeMeta)

}  // namespace mv::meta
