// What the provider controllers' tests share: the scheme of the kinds they
// read and write, and a condition of a stored object.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "bxr-apis/api/register.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"

namespace mv::controllers::bxrcontrollers::testsupport {

// The built-in kinds, the operator's and the BXR's.
inline kube::Scheme& Scheme() {
  static kube::Scheme* s = [] {
    auto* scheme = new kube::Scheme();
    EXPECT_TRUE(kube::builtin::AddToScheme(*scheme));
    EXPECT_TRUE(pellix::v1alpha1::AddToScheme(*scheme));
    EXPECT_TRUE(bxrapis::api::RegisterTypesToScheme(*scheme));
    return scheme;
  }();
  return *s;
}

// The condition of `type` in `obj`'s status, or null.
inline const nlohmann::json* Condition(const nlohmann::json& obj, const std::string& type) {
  const nlohmann::json* conds = ::mv::testing::engines::At(obj, {"status", "conditions"});
  if (!conds || !conds->is_array()) return nullptr;
  for (const auto& c : *conds) {
    if (c.value("type", "") == type) return &c;
  }
  return nullptr;
}

}  // namespace mv::controllers::bxrcontrollers::testsupport
