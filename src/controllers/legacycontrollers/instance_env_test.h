// What the tests of the common reconciler and the instance controller share
// on top of the controller test environment (testing/controllertest): the
// operator's kinds and namespaces, a fake in-cluster driver whose main kind
// is served through a CustomResourceDefinition the test creates, a client
// wrapper that records writes, the log counted by request, and the manager
// running the instance controller.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "com/context.h"
#include "controllers/legacycontrollers/mvinstance_controller.h"
#include "controllertest/env.h"
#include "engines/await.h"
#include "engines/catalog.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "logcapture/log_capture.h"
#include "maravels/legacy/solution.h"
#include "maravels/maravels.h"
#include "runtime/manager.h"
#include "runtimetest/forwarding_client.h"

namespace mv::controllers::legacycontrollers::testenv {

using nlohmann::json;
using testing::apiserver::GroupVersionResource;

inline const GroupVersionResource kInstances{"pellix.zorvane.com", "v1alpha1", "mvinstances"};
inline const GroupVersionResource kProvisionings{"pellix.zorvane.com", "v1alpha1", "mvprovisionings"};
inline const GroupVersionResource kConfigs{"pellix.zorvane.com", "v1alpha1", "mvconfigs"};
inline const GroupVersionResource kSchedules{"pellix.zorvane.com", "v1alpha1", "mvbackupschedules"};
inline const GroupVersionResource kBackups{"pellix.zorvane.com", "v1alpha1", "mvbackups"};
inline const GroupVersionResource kBackupLocations{"pellix.zorvane.com", "v1alpha1", "mvbackuplocations"};
inline const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource kSecrets{"", "v1", "secrets"};
inline const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const GroupVersionResource kDefinitions{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
inline const GroupVersionResource kFakeDBs{"fake.example.com", "v1", "fakedbs"};

inline constexpr const char* kFakeType = "Fake";
inline constexpr const char* kSystemNamespace = "mv-system";
inline const meta::GroupVersionKind kFakeGVK{"fake.example.com", "v1", "FakeDB"};
inline constexpr auto kBound = std::chrono::seconds(20);

// An in-cluster driver of type "Fake": main kind FakeDB, an allow-list of
// ConfigMaps, Secrets and FakeDBs, and conditions from status.phase
// ("Running": Ready and ReconcileSucceeded true; another phase: both false
// with reason "Phase"; none: no conditions).
class FakeDriver final : public maravels::legacy::EmptySolution {
 public:
  FakeDriver() {
    kube::builtin::PolicyRule core;
    core.verbs = {"*"};
    core.api_groups = {""};
    core.resources = {"configmaps", "secrets"};
    kube::builtin::PolicyRule engine;
    engine.verbs = {"*"};
    engine.api_groups = {"fake.example.com"};
    engine.resources = {"fakedbs"};
    role_.rules = {core, engine};
  }
  std::string Type() const override { return kFakeType; }
  meta::GroupVersionKind MainGVK() const override { return kFakeGVK; }
  const kube::builtin::ClusterRole& ClusterRole() const override { return role_; }
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    auto phase = kube::NestedString(current, {"status", "phase"});
    if (!phase) return Err(phase.error());
    if (!*phase) return std::vector<meta::Condition>{};
    const std::string status = **phase == "Running" ? "True" : "False";
    return std::vector<meta::Condition>{
        {.type = "Ready", .status = status, .reason = "Phase", .message = **phase},
        {.type = "ReconcileSucceeded", .status = status, .reason = "Phase", .message = **phase}};
  }

 private:
  kube::builtin::ClusterRole role_;
};

// Counts of the log capture's entries by message and "request"
// ("namespace/name"), the way the instance tests follow passes.
class RequestLog {
 public:
  // Borrows env, whose capture it reads once started.
  explicit RequestLog(controllertest::Env& env) : env_(env) {}
  // Entries with `message` whose "request" is `request` (any when empty).
  size_t Count(std::string_view message, std::string_view request = "") const {
    return static_cast<size_t>(env_.log().CountWhere(Match(message, request)));
  }
  bool WaitCount(std::string_view message, size_t n, std::string_view request = "") const {
    return env_.log().AwaitWhere(Match(message, request), static_cast<int>(n), kBound);
  }
  std::vector<logcapture::LogLine> Lines() const { return env_.log().Lines(); }

 private:
  static logcapture::LogCapture::Match Match(std::string_view message, std::string_view request) {
    return [message = std::string(message), request = std::string(request)](const logcapture::LogLine& l) {
      return l.message == message && (request.empty() || l.Text("request") == request);
    };
  }
  controllertest::Env& env_;
};

// Forwards to a client and records every delete ("Kind/namespace/name") and
// the release of a deleted instance ("release namespace/name") in one
// sequence, and counts updates of MVInstances; the mapper can be swapped for
// a failing one.
class RecordingClient final : public runtimetest::ForwardingClient {
 public:
  using Forwarding::Forwarding;
  Result<void> Update(const Context& ctx, kube::Object& obj, const runtime::UpdateOptions& opts) override {
    const auto gvk = inner().GroupVersionKindFor(obj);
    const bool instance = gvk && gvk->kind == "MVInstance";
    // An instance being deleted written without finalizers is released.
    const bool release = instance && obj.GetMetadata().deletion_timestamp && obj.GetMetadata().finalizers.empty();
    {
      std::lock_guard l(mu_);
      if (instance) ++instance_updates_;
      if (release) deletes_.push_back("release " + obj.GetNamespace() + "/" + obj.GetName());
    }
    return Forwarding::Update(ctx, obj, opts);
  }
  Result<void> Delete(const Context& ctx, const kube::Object& obj, const runtime::DeleteOptions& opts) override {
    std::string kind;
    if (auto gvk = inner().GroupVersionKindFor(obj)) kind = gvk->kind;
    {
      std::lock_guard l(mu_);
      deletes_.push_back(kind + "/" + obj.GetNamespace() + "/" + obj.GetName());
    }
    return Forwarding::Delete(ctx, obj, opts);
  }
  runtime::RESTMapper& rest_mapper() override { return mapper_ ? *mapper_ : Forwarding::rest_mapper(); }

  void SetMapper(runtime::RESTMapper* mapper) { mapper_ = mapper; }
  std::vector<std::string> Deletes() const {
    std::lock_guard l(mu_);
    return deletes_;
  }
  int InstanceUpdates() const {
    std::lock_guard l(mu_);
    return instance_updates_;
  }

 private:
  runtime::RESTMapper* mapper_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> deletes_;
  int instance_updates_ = 0;
};

// A mapper whose every answer is `err`.
class FailingMapper final : public runtime::RESTMapper {
 public:
  explicit FailingMapper(Error err) : err_(std::move(err)) {}
  Result<Mapping> RESTMapping(const Context&, const meta::GroupKind&, const std::vector<std::string>&) override {
    return Err(err_);
  }
  Result<meta::GroupVersionKind> KindFor(const Context&, const meta::GroupVersionResource&) override {
    return Err(err_);
  }
  Result<meta::GroupVersionResource> ResourceFor(const Context&, const meta::GroupVersionResource&) override {
    return Err(err_);
  }

 private:
  Error err_;
};

inline json FakeDB(json spec = {{"replicas", 1}}) {
  return {{"apiVersion", "fake.example.com/v1"}, {"kind", "FakeDB"}, {"metadata", json::object()}, {"spec", spec}};
}
inline json ConfigMap(const std::string& name, json data = {{"k", "v"}}) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", data}};
}
inline json SecretWithStringData(const std::string& name, json string_data) {
  return {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}}}, {"stringData", string_data}};
}
inline json Instance(const std::string& ns, const std::string& name, json resource, json additional = json::array(),
                     const std::string& type = kFakeType) {
  json spec = {{"solutionType", type}, {"resource", std::move(resource)}};
  if (!additional.empty()) spec["additionalResources"] = std::move(additional);
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", std::move(spec)}};
}
inline json Config(const std::string& name, json artifacts, const std::string& type = kFakeType) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVConfig"},
          {"metadata", {{"name", name}}},
          {"spec", {{"solutionType", type}, {"artifacts", std::move(artifacts)}}}};
}
inline json Artifact(const std::string& type, const std::string& version) {
  return {
      {"name", "fake-repo"}, {"version", version}, {"defaultVersion", ""}, {"compatibleVersions", ""}, {"type", type}};
}

// The reason and message of the object's "ReconcileSucceeded" condition.
inline std::optional<json> ReconcileCondition(const json& obj) {
  if (!obj.contains("status") || !obj["status"].contains("conditions")) return std::nullopt;
  for (const json& c : obj["status"]["conditions"]) {
    if (c.value("type", "") == "ReconcileSucceeded") return c;
  }
  return std::nullopt;
}
inline bool HasReason(const json* obj, const std::string& reason) {
  if (obj == nullptr) return false;
  auto c = ReconcileCondition(*obj);
  return c && c->value("reason", "") == reason;
}
inline std::string Annotation(const json& obj, const std::string& key) {
  const json& md = obj["metadata"];
  if (!md.contains("annotations") || !md["annotations"].contains(key)) return "<none>";
  return md["annotations"][key].get<std::string>();
}
inline bool HasFinalizer(const json& obj) {
  const json& md = obj["metadata"];
  return md.contains("finalizers") && !md["finalizers"].empty();
}
// The controller owner names the instance (annotation) and the label is set.
inline bool OwnedByInstance(const json& obj, const json& instance) {
  const std::string refs = Annotation(obj, "tzl-mv-meta/owner-references");
  if (refs == "<none>") return false;
  json parsed = json::parse(refs, nullptr, false);
  if (!parsed.is_array() || parsed.empty()) return false;
  const json& labels = obj["metadata"].value("labels", json::object());
  return parsed[0].value("uid", "") == instance["metadata"]["uid"] && parsed[0].value("kind", "") == "MVInstance" &&
         labels.value("app.kubernetes.io/created-by", "") == "tzl-mv";
}

// The API server with the operator's kinds and the namespaces the tests use,
// on the controller test environment; the manager logs to its capture.
class Cluster {
 public:
  Result<void> Start() {
    if (auto r = kube::builtin::AddToScheme(scheme); !r) return r;
    if (auto r = pellix::v1alpha1::AddToScheme(scheme); !r) return r;
    auto r = env.Start({.scheme = &scheme,
                        .crd_dir = MV_CRD_DIR,
                        .namespaces = {"tenant", "other", kSystemNamespace, "grafana"},
                        .qps = -1,  // unthrottled: the tests send bursts
                        .min_log_level = min_log_level,
                        .capture_root_logger = false});
    if (!r) return r;
    client = &env.client();
    return {};
  }
  void Stop() { env.Stop(); }
  testing::apiserver::Store& store() { return server.store(); }

  int min_log_level = log::kInfoLevel;  // of the capture; set before Start

  // Serves the fake driver's main kind.
  Result<void> ServeFakeDB() {
    testing::engines::EngineKind k{.group = kFakeGVK.group, .version = kFakeGVK.version, .kind = kFakeGVK.kind};
    auto r = store().Create(kDefinitions, "", testing::engines::CustomResourceDefinitionFor(k));
    if (!r) return Err(r.error());
    return {};
  }
  // An MVConfig of the fake type with a package version.
  Result<void> CreateConfig() {
    auto r = store().Create(kConfigs, kSystemNamespace,
                            Config("fake", json::array({Artifact("PackageRepository", "1.0.0")})));
    if (!r) return Err(r.error());
    return {};
  }
  // Marks the provisioning installed, as the provisioning controller would.
  Result<void> MarkInstalled(const std::string& name) {
    auto r = store().Mutate(kProvisionings, kSystemNamespace, name,
                            [](const json* cur) -> Result<json> {
                              json obj = *cur;
                              obj["status"]["conditions"] =
                                  json::array({{{"type", "InstallSucceeded"},
                                                {"status", "True"},
                                                {"reason", "PkgiReconcileSucceeded"},
                                                {"message", ""},
                                                {"lastTransitionTime", "2026-01-01T00:00:00Z"}}});
                              return obj;
                            },
                            {.subresource = "status"});
    if (!r) return Err(r.error());
    return {};
  }
  // What an installed type looks like: configuration, provisioning, served kind.
  Result<void> Provisioned() {
    if (auto r = CreateConfig(); !r) return r;
    json prov = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                 {"kind", "MVProvisioning"},
                 {"metadata", {{"name", "tzl-mv-fake"}}},
                 {"spec", {{"solutionType", kFakeType}, {"version", "1.0.0"}}}};
    if (auto r = store().Create(kProvisionings, kSystemNamespace, prov); !r) return Err(r.error());
    if (auto r = MarkInstalled("tzl-mv-fake"); !r) return r;
    return ServeFakeDB();
  }

  kube::Scheme scheme;
  controllertest::Env env;
  testing::apiserver::Server& server = env.server();
  kube::client::Client* client = nullptr;  // env's direct client
};

// The manager over the cluster running the instance controller with the
// fake driver registered; writes of the controller go through a
// RecordingClient.
class InstanceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Start());
    guard_.emplace(maravels::Default().ReplaceForTest(std::make_unique<FakeDriver>()));
  }
  void TearDown() override {
    (void)cluster_.env.StopManager();
    mgr_ = nullptr;
    // The controller's log explains a failed wait.
    if (HasFailure()) cluster_.env.log().Dump(std::cerr);
    reconciler_.reset();
    recording_.reset();
    guard_.reset();
    cluster_.Stop();
  }

  void StartManager() {
    auto mgr = cluster_.env.NewManager();
    ASSERT_TRUE(mgr) << mgr.error().Message();
    mgr_ = &cluster_.env.manager();
    recording_ = std::make_unique<RecordingClient>(mgr_->GetClient());
    reconciler_ = NewMVInstanceReconciler(*recording_, maravels::Default(), mgr_->GetScheme(), kSystemNamespace,
                                          pellix::v1alpha1::GrafanaConfig{.namespace_ = "grafana"});
    ASSERT_TRUE(reconciler_->SetupWithManager(*mgr_));
    cluster_.env.RunManager();
  }

  Result<json> Await(const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                     const testing::engines::ObjectTest& test) {
    return testing::engines::AwaitObject(cluster_.store(), gvr, ns, name, test, kBound);
  }
  Result<json> AwaitGone(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return Await(gvr, ns, name, [](const json* o) { return o == nullptr; });
  }
  // Touches the instance so that a pass runs now (a requeue may be minutes away).
  void Touch(const std::string& ns, const std::string& name, const std::string& value) {
    auto r = cluster_.store().Mutate(kInstances, ns, name, [&](const json* cur) -> Result<json> {
      json obj = *cur;
      obj["metadata"]["annotations"]["test/touch"] = value;
      return obj;
    });
    ASSERT_TRUE(r) << r.error().Message();
  }
  json MustGet(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto r = cluster_.store().Get(gvr, ns, name);
    EXPECT_TRUE(r) << gvr.resource << " " << ns << "/" << name << ": " << (r ? "" : r.error().Message());
    return r ? *r : json::object();
  }

  Cluster cluster_;
  RequestLog log_{cluster_.env};
  std::optional<maravels::core::Registry::ReplaceGuard> guard_;
  runtime::Manager* mgr_ = nullptr;  // the environment's, while it runs
  std::unique_ptr<RecordingClient> recording_;
  std::unique_ptr<MVInstanceReconciler> reconciler_;
};

}  // namespace mv::controllers::legacycontrollers::testenv
