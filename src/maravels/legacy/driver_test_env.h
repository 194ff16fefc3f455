// The test bench of an in-cluster driver: an in-memory API server, an
// unthrottled client over it, optionally the engine doubles on its store, and
// the steps by which the configuration and provisioning controllers would
// install an engine operator (a package repository, then every rendered
// document created). Test-only; header-only so each driver's test program
// takes it as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "com/yaml.h"
#include "engines/await.h"
#include "engines/catalog.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "maravels/core/config.h"
#include "maravels/legacy/solution.h"

namespace mv::maravels::legacy {

namespace engines = mv::testing::engines;

inline kube::Unstructured TestObject(nlohmann::json tree) {
  auto u = kube::Unstructured::FromTree(std::move(tree));
  EXPECT_TRUE(u);
  return u ? std::move(*u) : kube::Unstructured();
}

// Every rendered document of `docs` parsed into `out`; each must be a YAML
// object. Call under ASSERT_NO_FATAL_FAILURE.
inline void ParseDocuments(const std::vector<std::string>& docs, std::vector<nlohmann::json>& out) {
  for (const auto& d : docs) {
    auto o = com::ParseYaml(d);
    ASSERT_TRUE(o) << o.error().Message() << "\n" << d;
    ASSERT_TRUE(o->is_object()) << d;
    out.push_back(std::move(*o));
  }
}

// The settings start-up would give a driver, with a dashboard namespace.
inline core::Config TestDriverConfig() {
  core::Config c;
  c.image_pull_secret = std::string(core::kImagePullSecret);
  c.ca_secret = std::string(core::kCASecret);
  c.package_install_service_account = std::string(core::kPackageInstallServiceAccount);
  c.grafana_namespace = "grafana";
  c.grafana_folder_path = "/tmp/dashboards/Maravels";
  c.workloads_namespace = "tzl-mv-workloads";
  c.prometheus_username = "metrics";
  c.prometheus_password = "metrics-secret";
  return c;
}

class DriverTestEnv : public ::testing::Test {
 protected:
  static constexpr const char* kSystem = "mv-system";

  void SetUp() override {
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    // Unthrottled: the tests send bursts.
    auto c = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    if (engines_) engines_->Stop();
    client_.reset();
    server_.Stop();
  }

  // The doubles on the server's store, with short delays.
  void StartEngines(engines::EnginesOptions opts = FastEngines()) {
    engines_ = std::make_unique<engines::Engines>(server_.store(), std::move(opts));
    ASSERT_TRUE(engines_->Start(ctx_));
  }
  static engines::EnginesOptions FastEngines() {
    engines::EnginesOptions opts;
    opts.delays.install = std::chrono::milliseconds(1);
    opts.delays.mysql_ready = opts.delays.postgres_ready = opts.delays.mongodb_ready = std::chrono::milliseconds(1);
    return opts;
  }

  void CreateNamespaces(const std::vector<std::string>& names) {
    for (const auto& ns : names) {
      auto r = server_.store().Create(engines::kNamespaces, "",
                                      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      ASSERT_TRUE(r || IsAlreadyExists(r.error())) << r.error().Message();
    }
  }

  // Serves the kinds package `ref_name` brings, as if it were installed.
  void ServeKindsOf(const std::string& ref_name) {
    for (const auto& p : engines::DefaultPackages()) {
      if (p.ref_name != ref_name) continue;
      for (const auto& k : p.contents.kinds) {
        ASSERT_TRUE(server_.store().Create(engines::kDefinitions, "", engines::CustomResourceDefinitionFor(k)));
      }
    }
  }

  // The package repository the configuration controller would have made,
  // offering `ref_name` at `version`; waits until it is synced.
  void OfferOperator(const std::string& ref_name, const std::string& version) {
    engines_->SetRepositoryPackages("*", {{ref_name, version}});
    nlohmann::json repo = {
        {"apiVersion", "packaging.lunex.dev/v1alpha1"},
        {"kind", "PackageRepository"},
        {"metadata", {{"name", "operator-repo"}}},
        {"spec", {{"fetch", {{"qimbundBundle", {{"image", "registry.local/operator-repo:" + version}}}}}}}};
    ASSERT_TRUE(server_.store().Create(engines::kRepositories, kSystem, repo));
    ASSERT_TRUE(engines::AwaitObject(server_.store(), engines::kRepositories, kSystem, "operator-repo",
                                     [](const nlohmann::json* o) {
                                       return o && engines::HasCondition(*o, "ReconcileSucceeded");
                                     }));
  }

  // Creates every document `driver` renders for the provisioning `name`,
  // as the provisioning controller applies them, and waits for its install.
  void Install(const Solution& driver, const std::string& name, const std::string& constraints) {
    auto docs = driver.Manifests(ctx_, kSystem, name, constraints, {}, "");
    ASSERT_TRUE(docs) << docs.error().Message();
    for (const auto& d : *docs) {
      auto tree = com::ParseYaml(d);
      ASSERT_TRUE(tree) << tree.error().Message();
      if (tree->is_null()) continue;
      auto obj = TestObject(std::move(*tree));
      auto r = client_->Create(ctx_, obj);
      ASSERT_TRUE(r) << obj.GetKind() << " " << obj.GetMetadata().name << ": " << r.error().Message();
    }
    auto pkgi = engines::AwaitObject(server_.store(), engines::kInstalls, kSystem, name + "-install",
                                     [](const nlohmann::json* o) {
                                       return o && engines::HasCondition(*o, "ReconcileSucceeded");
                                     });
    ASSERT_TRUE(pkgi) << pkgi.error().Message();
  }

  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<engines::Engines> engines_;
  Context ctx_;
};

}  // namespace mv::maravels::legacy
