// The tracker's tests: the in-memory API server serving the operator's kinds,
// package installs and the BXR kinds the syncer reads, a client over it,
// the fake BXR gateway and every log message captured.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr-apis/api/register.h"
#include "bxr/fake_gateway.h"
#include "com/log/log.h"
#include "engines/catalog.h"
#include "engines/objects.h"
#include "infra/bxr/client/utils/session.h"
#include "infra/infrastructure.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "logcapture/log_capture.h"
#include "packaging/packaging/v1alpha1/register.h"

namespace mv::infra {

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;

// Shared by the install, the provisionings, the gateway secret and the tracker's own options. The
// tracker looks for these objects in the namespace it is given, so they must agree.
inline constexpr const char* kSystemNamespace = "tzl-mv-system";
inline constexpr const char* kClusterID = "cluster-a";

// The last part is the plural resource name, not the kind: objects of kind InfrastructurePolicy
// are stored under infrastructurepolicies.
inline const apiserver::GroupVersionResource kPolicies{"infrastructure.bexarhubs.zorvane.com", "v1alpha1",
                                                       "infrastructurepolicies"};
inline const apiserver::GroupVersionResource kVMClasses{"infrastructure.bexarhubs.zorvane.com", "v1alpha1",
                                                        "vmclasses"};
inline const apiserver::GroupVersionResource kLocations{"databases.bexarhubs.zorvane.com", "v1alpha1",
                                                        "backuplocations"};
inline const apiserver::GroupVersionResource kSystemConfigs{"system.bexarhubs.zorvane.com", "v1alpha1",
                                                            "bxrsystemconfigs"};
inline const apiserver::GroupVersionResource kMVPolicies{"pellix.zorvane.com", "v1alpha1", "mvinfrastructurepolicies"};
inline const apiserver::GroupVersionResource kMVLocations{"pellix.zorvane.com", "v1alpha1", "mvstoragelocations"};
inline const apiserver::GroupVersionResource kMVProvisionings{"pellix.zorvane.com", "v1alpha1", "mvprovisionings"};
inline const apiserver::GroupVersionResource kMVOrgConfigs{"pellix.zorvane.com", "v1alpha1", "mvorgconfigs"};

// The helpers write straight to the server's store, while the tracker under test goes through
// client_. GoogleTest builds a new fixture for each test, so stored objects don't carry over from
// one test to the next.
class TrackerTest : public ::testing::Test {
 protected:
  static kube::Scheme& Scheme() {
    // Built on the first call and then shared by the tests of the process. It is never deleted, so
    // no client can outlive it. The checks are EXPECT because ASSERT needs a function returning
    // void.
    static kube::Scheme* scheme = [] {
      auto* s = new kube::Scheme();
      EXPECT_TRUE(kube::builtin::AddToScheme(*s));
      EXPECT_TRUE(pellix::v1alpha1::AddToScheme(*s));
      EXPECT_TRUE(packaging::packaging::v1alpha1::AddToScheme(*s));
      EXPECT_TRUE(bxrapis::api::RegisterTypesToScheme(*s));
      return s;
    }();
    return *scheme;
  }

  void SetUp() override {
    // The capture is installed before the server starts, so messages logged during the rest of the
    // setup are recorded too.
    capture_ = std::make_shared<::mv::logcapture::LogCapture>();
    log::SetLogger(log::Logger(capture_));
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.LoadCRDs(MV_CRD_DIR));
    // The BXR kinds are added to the platform's own before the loop registers them all. A kind
    // without a definition can't be served, so a step that reads a new kind needs an entry here.
    std::vector<engines::EngineKind> kinds = engines::PlatformKinds();
    for (const char* kind : {"InfrastructurePolicy", "VMClass"}) {
      kinds.push_back({"infrastructure.bexarhubs.zorvane.com", "v1alpha1", kind, false});
    }
    kinds.push_back({"databases.bexarhubs.zorvane.com", "v1alpha1", "BackupLocation", false, false});
    kinds.push_back({"system.bexarhubs.zorvane.com", "v1alpha1", "BxrSystemConfig", false});
    for (const auto& k : kinds) {
      ASSERT_TRUE(server_.store().Create(engines::kDefinitions, "", engines::CustomResourceDefinitionFor(k)));
    }
    // Comes before the helpers that place objects in this namespace.
    Create(engines::kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kSystemNamespace}}}});
    // Needs the running server for its URL, so it can't move above Start.
    auto c = kube::client::Client::New({.host = server_.url()}, {.scheme = &Scheme()});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The client goes before the server it talks to. The session reset keeps the next test from
    // reusing a session to this test's gateway, and the last line detaches the capture from the
    // global logger.
    client_.reset();
    server_.Stop();
    infra::bxr::client::utils::ResetBXRSessionForTest();
    log::SetLogger(log::Logger());
  }

  // An object without a namespace is stored under the empty one, as cluster-scoped kinds are. The
  // object must have metadata, or the lookup throws. A failed ASSERT returns from this helper
  // only, so the calling test runs on with the failure recorded.
  void Create(const apiserver::GroupVersionResource& gvr, json obj) {
    const std::string ns = obj["metadata"].value("namespace", "");
    auto r = server_.store().Create(gvr, ns, obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The stored object; null when absent.
  json Get(const apiserver::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto r = server_.store().Get(gvr, ns, name);
    return r ? *r : json();
  }
  std::vector<json> List(const apiserver::GroupVersionResource& gvr) {
    // Copies the items, so later writes to the store don't alter a result already taken. A failed
    // listing gives an empty vector, just as an empty store does.
    std::vector<json> out;
    if (auto l = server_.store().List(gvr, ""); l) {
      for (const auto& item : l->items) out.push_back(*item);
    }
    return out;
  }
  // Deletes and waits until the object is gone: a definition is only
  // marked first, and its kind is served until the cleanup has run.
  void Delete(const apiserver::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    ASSERT_TRUE(server_.store().Delete(gvr, ns, name));
    // Polls every 5 ms for up to 10 s, about 2000 tries at most. The steady clock keeps the limit
    // right if the wall clock is changed meanwhile.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Get(gvr, ns, name).is_null()) {
      ASSERT_LT(std::chrono::steady_clock::now(), bound) << name << " is still there";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The consumption operator's install, reporting `installed` or not yet.
  void AddInstall(bool installed) {
    json pkgi = {{"apiVersion", "packaging.lunex.dev/v1alpha1"},
                 {"kind", "PackageInstall"},
                 {"metadata", {{"name", std::string(kBXRInstallName)}, {"namespace", kSystemNamespace}}},
                 {"spec", {{"packageRef", {{"refName", "consumption-operator.bxr.dostrel.zorvane.com"}}}}}};
    Create(engines::kInstalls, pkgi);
    // Both cases report a condition with status True; only the type tells them apart. Code that
    // reads the install must therefore look at the type as well.
    json status = {{"conditions", json::array({{{"type", installed ? "ReconcileSucceeded" : "Reconciling"},
                                                {"status", "True"}}})}};
    // The status goes in by a second write, through the status subresource. It starts from the
    // stored object rather than from `pkgi`, so that it keeps what the server filled in on
    // creation.
    auto stored = Get(engines::kInstalls, kSystemNamespace, std::string(kBXRInstallName));
    stored["status"] = status;
    ASSERT_TRUE(server_.store().Update(engines::kInstalls, kSystemNamespace, std::string(kBXRInstallName), stored,
                                       {.subresource = "status"}));
  }
  // Creates the config on the first call and changes it on later ones, so a test can call it with
  // "a" and then "b" to move the BXR to another id.
  void SetProviderID(const std::string& id) {
    json cfg = Get(kSystemConfigs, "", "config");
    if (cfg.is_null()) {
      Create(kSystemConfigs, {{"apiVersion", "system.bexarhubs.zorvane.com/v1alpha1"},
                              {"kind", "BxrSystemConfig"},
                              {"metadata", {{"name", "config"}}},
                              {"spec", {{"bxrProviderId", id}}}});
      return;
    }
    cfg["spec"]["bxrProviderId"] = id;
    ASSERT_TRUE(server_.store().Update(kSystemConfigs, "", "config", cfg));
  }
  // A tracker whose id is `id`, read from an installed BXR.
  std::unique_ptr<Infrastructure> Installed(const std::string& id) {
    // The install and the id must be in place before New, as the id is checked right after it.
    // Call this once per test: AddInstall creates an object with a fixed name, which a second call
    // would find taken.
    AddInstall(true);
    SetProviderID(id);
    auto t = Infrastructure::New(ctx_, {.system_namespace = kSystemNamespace, .cluster_id = kClusterID}, *client_);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ((*t)->ID(), id);
    return std::move(*t);
  }

  void AddPolicy(const std::string& name, json spec) {
    Create(kPolicies, {{"apiVersion", "infrastructure.bexarhubs.zorvane.com/v1alpha1"},
                       {"kind", "InfrastructurePolicy"},
                       {"metadata", {{"name", name}}},
                       {"spec", std::move(spec)}});
  }
  // `requests` is what syncInfrastructurePolicy looks up by class name to fill cpu and memory in
  // the mirror's status.
  void AddVMClass(const std::string& name, json requests) {
    Create(kVMClasses, {{"apiVersion", "infrastructure.bexarhubs.zorvane.com/v1alpha1"},
                        {"kind", "VMClass"},
                        {"metadata", {{"name", name}}},
                        {"spec", {{"requests", std::move(requests)}}}});
  }
  // Only name and bucket vary; endpoint and region are fixed values a test can expect in the
  // mirror. Pass one of the default repository names to get the labelled case.
  void AddLocation(const std::string& name, const std::string& bucket) {
    Create(kLocations, {{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                        {"kind", "BackupLocation"},
                        {"metadata", {{"name", name}}},
                        {"spec", {{"endpoint", "https://s3.local"}, {"S3", {{"bucket", bucket}, {"region", "eu"}}}}}});
  }
  // An MV mirror as a previous pass (or another writer) left it.
  void AddMirror(const apiserver::GroupVersionResource& gvr, const std::string& kind, const std::string& name,
                 json annotations = json::object()) {
    json md = {{"name", name}};
    // Left out when empty, which gives a mirror of no infrastructure, one that a pass may take
    // over or delete. An infrastructure id annotation differing from the tracker's gives one it
    // must refuse or skip.
    if (!annotations.empty()) md["annotations"] = std::move(annotations);
    Create(gvr, {{"apiVersion", "pellix.zorvane.com/v1alpha1"}, {"kind", kind}, {"metadata", md}, {"spec", json::object()}});
  }
  // `type` decides the role in triggerBexarHubVersionSync: the hub type supplies the version, the
  // MySQL and Postgres types receive it, and others are passed over.
  void AddProvisioning(const std::string& name, const std::string& type, const std::string& version) {
    Create(kMVProvisionings, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                              {"kind", "MVProvisioning"},
                              {"metadata", {{"name", name}, {"namespace", kSystemNamespace}}},
                              {"spec", {{"solutionType", type}, {"version", version}}}});
  }

  // The fake gateway and the install values that name it.
  void StartGateway() {
    // Call it before a step that opens a gateway session, such as ensureBexarHubPolicyOnGateway or
    // syncSMTPSettingStatus. The secret is built from the started gateway, so its values name the
    // running instance.
    auto gw = testing::bxr::FakeGateway::Start({.user = "ops@bxr.local", .password = "secret"});
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gateway_ = std::move(*gw);
    Create(engines::kSecrets, {{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", "tzl-mv-bexar-hub-install-values"}, {"namespace", kSystemNamespace}}},
                               {"stringData", {{"values.yml", gateway_->InstallValuesYAML()}}}});
  }

  Context ctx_ = Context::Background();
  // Shared with the global logger, which holds it until TearDown puts a fresh logger in place.
  std::shared_ptr<::mv::logcapture::LogCapture> capture_;
  // Members are destroyed in reverse order, so the server declared here outlasts the client and
  // the gateway below even when a test skips the explicit resets.
  apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<testing::bxr::FakeGateway> gateway_;
};

}  // namespace mv::infra
