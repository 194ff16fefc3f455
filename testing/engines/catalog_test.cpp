// The BXR's kinds that the local cluster serves are the kinds of the
// operator's scheme, each with its list, under its group and version.
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bxr-apis/api/register.h"
#include "engines/catalog.h"
#include "kube/scheme.h"

namespace mv::testing::engines {
namespace {

TEST(BXRKinds, AreTheKindsOfTheScheme) {
  kube::Scheme scheme;
  ASSERT_TRUE(bxrapis::api::RegisterTypesToScheme(scheme));
  std::set<std::string> registered;
  for (const auto& gvk : scheme.AllKnownKinds()) {
    if (gvk.group.ends_with(".bexarhubs.zorvane.com") && !gvk.kind.ends_with("List") &&
        scheme.KnownKinds(gvk.GroupVersion()).at(gvk.kind)) {
      registered.insert(gvk.group + "/" + gvk.kind);
    }
  }
  std::set<std::string> served;
  for (const EngineKind& k : BXRKinds()) {
    served.insert(k.group + "/" + k.kind);
    EXPECT_TRUE(scheme.Recognizes({k.group, k.version, k.kind + "List"})) << k.kind;
    const nlohmann::json crd = CustomResourceDefinitionFor(k);
    const auto& schema = crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
    EXPECT_TRUE(schema["properties"].contains("metadata")) << k.kind;
    EXPECT_FALSE(schema.dump().contains("\"required\"")) << k.kind;
  }
  EXPECT_EQ(served, registered);
  EXPECT_EQ(served.size(), 23u);
}

}  // namespace
}  // namespace mv::testing::engines
