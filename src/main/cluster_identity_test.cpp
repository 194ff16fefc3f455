// SetDefaults and GetClusterName against the in-memory API server.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiserver/server.h"
#include "kube/builtin/core.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "main/startup.h"
#include "packaging/common/conversions.h"

namespace mv::main {
namespace {

// Fixture that starts an in-memory API server and points a typed client at it. gtest builds a new
// fixture object for each test, so a config map made in one test is not seen by another, while the
// cases looped over inside a single test share one server.
class ClusterIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AddToScheme(scheme_, conversions_).has_value());
    ASSERT_TRUE(server_.Start().has_value());
    // Has to follow Start, because port 0 leaves the port to be picked then and url() must name
    // it. The client gets the address of scheme_, not a copy, so the scheme must outlive it.
    auto c = kube::client::Client::New({.host = server_.url()}, {.scheme = &scheme_});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // Drops the client before the server it talks to. The server may already be stopped here,
    // since ReadFailuresAreErrors stops it itself, so Stop has to bear a second call.
    client_.reset();
    server_.Stop();
  }

  void CreateKubeadmConfig(std::map<std::string, std::string> data) {
    kube::builtin::ConfigMap cm;
    cm.metadata.namespace_ = "kube-system";
    cm.metadata.name = "kubeadm-config";
    cm.data = std::move(data);
    auto r = client_->Create(ctx_, cm);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  kube::Scheme scheme_;
  packaging::common::Conversions conversions_;
  testing::apiserver::Server server_{{.address = "127.0.0.1", .port = 0}};
  std::unique_ptr<kube::client::Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(ClusterIdentityTest, ClusterIDDefaultsToKubeSystemUIDOnlyWhenEmpty) {
  kube::builtin::Namespace ns;
  ASSERT_TRUE(client_->Get(ctx_, {.namespace_ = "", .name = "kube-system"}, ns).has_value());
  // Without this check an empty uid would match a cluster_id that SetDefaults had left empty, and
  // the comparison below would prove nothing.
  ASSERT_FALSE(ns.metadata.uid.empty());

  pellix::v1alpha1::OperatorConfig empty;
  ASSERT_TRUE(SetDefaults(ctx_, empty, *client_).has_value());
  EXPECT_EQ(empty.cluster_id, ns.metadata.uid);

  pellix::v1alpha1::OperatorConfig given;
  given.cluster_id = "cluster-7";
  ASSERT_TRUE(SetDefaults(ctx_, given, *client_).has_value());
  EXPECT_EQ(given.cluster_id, "cluster-7");
}

TEST_F(ClusterIdentityTest, ClusterNameFromKubeadmConfig) {
  struct Case {
    std::string name;
    std::optional<std::map<std::string, std::string>> data;  // nullopt: no config map
    std::string cluster_id;
    std::string want;
  };
  // In bad_values_passed_over the keys a, b and c hold broken YAML, a number and a list, and sort
  // before d, whose string is the answer. In cluster_entity_id the urn id outweighs a config map
  // that does carry a name, so the default comes back.
  const std::vector<Case> cases = {
      {"no_config_map", std::nullopt, "uid-1", "mvcluster"},
      {"named", std::map<std::string, std::string>{{"ClusterConfiguration", "clusterName: prod-east\n"}}, "uid-1",
       "prod-east"},
      {"bad_values_passed_over",
       std::map<std::string, std::string>{
           {"a", "clusterName: [unclosed"}, {"b", "clusterName: 42\n"}, {"c", "- a list\n"},
           {"d", "kind: ClusterConfiguration\nclusterName: kind-local\n"}},
       "uid-1", "kind-local"},
      {"no_name", std::map<std::string, std::string>{{"ClusterStatus", "apiEndpoints: {}\n"}}, "uid-1", "mvcluster"},
      {"cluster_entity_id", std::map<std::string, std::string>{{"ClusterConfiguration", "clusterName: ignored\n"}},
       "urn:pellix:entity:zorvane:captzlCluster:1234", "mvcluster"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous case left on the shared server. The result of Delete is dropped
    // because the first case has nothing to delete.
    kube::builtin::ConfigMap old;
    old.metadata.namespace_ = "kube-system";
    old.metadata.name = "kubeadm-config";
    (void)client_->Delete(ctx_, old);
    if (tc.data) CreateKubeadmConfig(*tc.data);
    auto name = GetClusterName(ctx_, tc.cluster_id, *client_);
    ASSERT_TRUE(name.has_value()) << name.error().Message();
    EXPECT_EQ(*name, tc.want);
  }
}

TEST_F(ClusterIdentityTest, ReadFailuresAreErrors) {
  auto other = kube::client::Client::New({.host = server_.url()}, {.scheme = &scheme_});
  ASSERT_TRUE(other.has_value());
  // A stopped server makes the read itself fail. That must surface as an error, unlike the absent
  // config map in no_config_map, which yields the default name.
  server_.Stop();
  pellix::v1alpha1::OperatorConfig config;
  EXPECT_FALSE(SetDefaults(ctx_, config, **other).has_value());
  auto name = GetClusterName(ctx_, "uid-1", **other);
  ASSERT_FALSE(name.has_value());
  EXPECT_NE(name.error().Message().find("failed to get kubeadm-config"), std::string::npos) << name.error().Message();
}

}  // namespace
}  // namespace mv::main
