// The resource definitions in config/crd must match the registered kinds:
// one per kind, served and stored, open schema, the status subresource only
// for kinds whose controllers write status through the status writer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "com/yaml.h"
#include "kube/scheme.h"

namespace mv::pellix::v1alpha1 {
namespace {

// Walks the YAML files on disk rather than the generator's output, so it also notices a file that
// was edited by hand.
TEST(CustomResourceDefinitions, MatchTheKinds) {
  // MV_CRD_DIR is a macro that the build has to define.
  const std::filesystem::path dir = MV_CRD_DIR;
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));

  const std::set<std::string> with_status = {"MVProvisioning", "MVCluster", "MVBackup", "MVBackupSchedule",
                                             "MVRestore"};
  const std::set<std::string> cluster_scoped = {"MVConfig", "MVCluster", "MVMetering", "MVInfrastructurePolicy",
                                                "MVStorageLocation"};
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Other files in the directory are passed over without a failure.
    if (entry.path().extension() != ".yaml") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto doc = com::ParseYaml(text.str());
    // A file that does not parse ends the whole test, since nothing after this could be read from
    // it.
    ASSERT_TRUE(doc) << entry.path();
    const nlohmann::json& crd = *doc;
    const std::string kind = crd["spec"]["names"]["kind"].get<std::string>();
    const std::string plural = crd["spec"]["names"]["plural"].get<std::string>();
    SCOPED_TRACE(kind);
    // insert reports false when a second file defines a kind already seen.
    EXPECT_TRUE(seen.insert(kind).second);
    EXPECT_EQ(crd["kind"], "CustomResourceDefinition");
    // Kubernetes demands that a definition be named plural.group.
    EXPECT_EQ(crd["metadata"]["name"], plural + ".pellix.zorvane.com");
    EXPECT_EQ(crd["spec"]["group"], kGroup);
    EXPECT_EQ(crd["spec"]["names"]["listKind"], kind + "List");
    EXPECT_EQ(crd["spec"]["scope"], cluster_scoped.contains(kind) ? "Cluster" : "Namespaced");
    EXPECT_TRUE(scheme.Recognizes(GroupVersion.WithKind(kind)));
    // The list kind must be registered too, or a list response could not be matched to a type.
    EXPECT_TRUE(scheme.Recognizes(GroupVersion.WithKind(kind + "List")));
    // An assertion rather than an expectation, because the next line indexes element 0.
    ASSERT_EQ(crd["spec"]["versions"].size(), 1u);
    const auto& v = crd["spec"]["versions"][0];
    EXPECT_EQ(v["name"], kVersion);
    EXPECT_EQ(v["served"], true);
    EXPECT_EQ(v["storage"], true);
    EXPECT_EQ(v["schema"]["openAPIV3Schema"]["x-kubernetes-preserve-unknown-fields"], true);
    const bool has_status = v.contains("subresources") && v["subresources"].contains("status");
    EXPECT_EQ(has_status, with_status.contains(kind));
  }
  // The loop sees just the files that exist, so a missing kind shows up here and nowhere above.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace mv::pellix::v1alpha1
