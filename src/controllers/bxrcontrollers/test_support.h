// What the provider controllers' tests share: the scheme of the kinds they
// read and write, a condition of a stored object, and a short bound of the
// archive waits.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/store.h"
#include "bxr-apis/api/register.h"
#include "controllers/bxrcontrollers/archive_waits.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"

namespace mv::controllers::bxrcontrollers::testsupport {

// The resources and the namespaces several of the tests use.
inline const ::mv::testing::apiserver::GroupVersionResource kInstances{"pellix.zorvane.com", "v1alpha1", "mvinstances"};
inline const ::mv::testing::apiserver::GroupVersionResource kArchives{"pellix.zorvane.com", "v1alpha1",
                                                                      "mvarchivedclusters"};
inline const ::mv::testing::apiserver::GroupVersionResource kLogBundles{"pellix.zorvane.com", "v1alpha1", "mvlogbundles"};
inline const ::mv::testing::apiserver::GroupVersionResource kLocations{"pellix.zorvane.com", "v1alpha1",
                                                                       "mvstoragelocations"};
inline const ::mv::testing::apiserver::GroupVersionResource kDatabaseConfigs{"databases.bexarhubs.zorvane.com",
                                                                             "v1alpha1", "databaseconfigs"};
inline const ::mv::testing::apiserver::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
// The tenant namespace of the instance, archive and log-bundle tests.
inline constexpr const char* kNs = "org-a";
inline constexpr const char* kSystemNamespace = "tzl-mv-system";

// The archive waits' bound for the life of this guard; then 15 min again.
struct ShortArchiveWaitBound {
  explicit ShortArchiveWaitBound(std::chrono::nanoseconds bound) { kArchiveWaitBound.SetForTest(bound); }
  ~ShortArchiveWaitBound() { kArchiveWaitBound.SetForTest({}); }
};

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

// The "tzl-mv-meta/owner-references" annotation by which the operator
// records the operator resource of `kind`, `name` and `uid` as an object's
// controller.
inline std::string ControllerRecord(const std::string& kind, const std::string& name, const std::string& uid) {
  return nlohmann::json::array({{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                 {"kind", kind},
                                 {"name", name},
                                 {"uid", uid},
                                 {"controller", true}}})
      .dump();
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
