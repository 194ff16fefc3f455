// What the controller tests of both roles share on top of the controller
// test environment (testing/controllertest): the package-installation double
// playing on its store and fake drivers swapped into the process-wide
// registry.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "controllers/sanitize.h"
#include "controllertest/env.h"
#include "engines/await.h"
#include "engines/catalog.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "maravels/legacy/solution.h"
#include "maravels/maravels.h"
#include "packaging/credmint2/v1alpha1/register.h"
#include "packaging/datapackaging/v1alpha1/register.h"
#include "packaging/packaging/v1alpha1/register.h"
#include "runtime/manager.h"

namespace mv::controllers::commoncontrollers::envtest {

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;

inline const apiserver::GroupVersionResource kMVConfigs{"pellix.zorvane.com", "v1alpha1", "mvconfigs"};
inline const apiserver::GroupVersionResource kMVProvisionings{"pellix.zorvane.com", "v1alpha1", "mvprovisionings"};
inline const apiserver::GroupVersionResource kMVClusters{"pellix.zorvane.com", "v1alpha1", "mvclusters"};
inline const apiserver::GroupVersionResource kSecretExports{"credmint.lunex.dev", "v1alpha1", "secretexports"};
inline const apiserver::GroupVersionResource kClusterRoles{"rbac.authorization.k8s.io", "v1", "clusterroles"};
// The core API group is spelled as an empty string here, matching a plain `apiVersion: v1`.
inline const apiserver::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const apiserver::GroupVersionResource kServices{"", "v1", "services"};
using engines::kInstalls;
using engines::kNamespaces;
using engines::kPackages;
using engines::kRepositories;
using engines::kSecrets;

// StartCluster creates this namespace before a test adds anything of its own.
inline constexpr const char* kSystemNamespace = "tzl-mv-system";
// The name of the registry credentials Secret the tests give the controllers.
inline constexpr const char* kRegistrySecret = "tzl-mv-registry-creds";

// Built on the first call and then shared by every test in the process; it is never deleted, so no
// static destructor can pull it away from a late user. A failed registration marks only the test
// that happened to make that first call.
inline kube::Scheme& TestScheme() {
  static kube::Scheme* scheme = [] {
    auto* s = new kube::Scheme();
    EXPECT_TRUE(kube::builtin::AddToScheme(*s));
    EXPECT_TRUE(pellix::v1alpha1::AddToScheme(*s));
    EXPECT_TRUE(packaging::packaging::v1alpha1::AddToScheme(*s));
    EXPECT_TRUE(packaging::datapackaging::v1alpha1::AddToScheme(*s));
    EXPECT_TRUE(packaging::credmint2::v1alpha1::AddToScheme(*s));
    return s;
  }();
  return *scheme;
}

// A driver of the in-cluster family whose template renders a cluster role,
// a values secret, a package install of `package_ref_name` at the
// provisioning's version and, when `dashboard_namespace` is set, a dashboard
// config map there. Switches may change while controllers run.
class FakeDriver final : public maravels::legacy::EmptySolution {
 public:
  // Becomes const inside the driver. What a test wants to change while controllers run goes
  // through the setters instead.
  struct Spec {
    std::string type;
    std::string base_type;
    std::string package_ref_name;  // "": renders nothing
    std::string system_namespace;
    std::string dashboard_namespace;
    std::vector<maravels::core::EngineVersion> engine_versions;
  };
  // The arguments of one Manifests call, held as owned strings because the views passed in need
  // not outlive the call.
  struct Call {
    std::string ns, name, version, image;
    std::map<std::string, std::string> values;
  };

  explicit FakeDriver(Spec spec) : spec_(std::move(spec)) {}

  // These four accessors read spec_ without the lock, which is sound because it is const from
  // construction on; controller workers and the test thread may call them together.
  std::string Type() const override { return spec_.type; }
  std::string BaseType() const override { return spec_.base_type; }
  std::string PackageRefName() const override { return spec_.package_ref_name; }
  std::string SystemNamespace() const override { return spec_.system_namespace; }
  // A set error wins over the configured versions. The list is returned as a copy, so the caller
  // keeps nothing that the mutex guards.
  Result<std::vector<maravels::core::EngineVersion>> EngineVersions(const Context&) const override {
    std::lock_guard l(mu_);
    if (versions_error_) return Err(*versions_error_);
    return spec_.engine_versions;
  }
  Result<std::vector<std::string>> Manifests(const Context&, std::string_view ns, std::string_view name,
                                             std::string_view version, const std::map<std::string, std::string>& values,
                                             std::string_view image) const override {
    std::lock_guard l(mu_);
    // Recorded before the error check, so LastCall also shows the arguments of a render that was
    // made to fail.
    calls_.push_back({std::string(ns), std::string(name), std::string(version), std::string(image), values});
    if (render_error_) return Err(*render_error_);
    // An empty package_ref_name skips the whole template, dashboard included, but the extra
    // documents are still returned.
    if (spec_.package_ref_name.empty()) return extra_;
    // Render runs with mu_ held and the mutex is not recursive, so neither it nor the name helpers
    // it calls may take the lock. They get by with spec_ alone.
    auto docs = Render(std::string(ns), std::string(version));
    docs.insert(docs.end(), extra_.begin(), extra_.end());
    return docs;
  }

  // The names the template uses.
  std::string Base() const { return "tzl-mv-" + Sanitize(spec_.type); }
  // Render takes its object names from these same helpers, so a test can look up what was rendered
  // without repeating the naming. The names depend on the type alone: two drivers of one type
  // would render objects of the same names.
  std::string ClusterRoleName() const { return Base() + "-cr"; }
  std::string ValuesName() const { return Base() + "-values"; }
  std::string InstallName() const { return Base() + "-install"; }
  std::string DashboardName() const { return Base() + "-dashboards"; }

  // Makes Manifests fail with this text until it is called again with nullopt. Manifests holds the
  // lock for its whole run, so a render already under way finishes with the old setting.
  void SetRenderError(std::optional<std::string> err) {
    std::lock_guard l(mu_);
    render_error_ = std::move(err);
  }
  // EngineVersions fails with this error while set.
  void SetEngineVersionsError(std::optional<Error> err) {
    std::lock_guard l(mu_);
    versions_error_ = std::move(err);
  }
  // Documents rendered after the template's own.
  void SetExtraManifests(std::vector<std::string> docs) {
    std::lock_guard l(mu_);
    extra_ = std::move(docs);
  }
  // A copy of the newest recorded call, or nullopt before the first one. The record is never
  // cleared, so after changing something a test should wait for the arguments it expects and not
  // merely for a value.
  std::optional<Call> LastCall() const {
    std::lock_guard l(mu_);
    if (calls_.empty()) return std::nullopt;
    return calls_.back();
  }

 private:
  // Documents come out in a fixed order: role, secret, install, then the optional dashboard. The
  // secret is YAML text and the others are JSON, so whoever consumes them has to parse both.
  std::vector<std::string> Render(const std::string& ns, const std::string& version) const {
    std::vector<std::string> docs;
    docs.push_back(json{
        {"apiVersion", "rbac.authorization.k8s.io/v1"},
        {"kind", "ClusterRole"},
        {"metadata", {{"name", ClusterRoleName()}, {"labels", {{"tzl-mv/aggregate-to-controller-manager", "true"}}}}},
        {"rules", json::array({{{"apiGroups", {"example.com"}}, {"resources", {"*"}}, {"verbs", {"*"}}}})}}
                       .dump());
    // Lives in the provisioning's namespace beside the install, which refers to it by name only.
    // The block scalar makes the value of `values.yml` the single line `replicas: 1`.
    docs.push_back("apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + ValuesName() + "\n  namespace: " + ns +
                   "\nstringData:\n  values.yml: |\n    replicas: 1\n");
    // The requested version is used unchanged as the constraint: rendering at "1.2.0" asks for
    // exactly the text "1.2.0", so an install shows which version its render was given.
    docs.push_back(
        json{{"apiVersion", "packaging.lunex.dev/v1alpha1"},
             {"kind", "PackageInstall"},
             {"metadata", {{"name", InstallName()}, {"namespace", ns}}},
             {"spec",
              {{"serviceAccountName", "tzl-mv-package-install"},
               {"packageRef", {{"refName", spec_.package_ref_name}, {"versionSelection", {{"constraints", version}}}}},
               {"values", json::array({{{"secretRef", {{"name", ValuesName()}}}}})}}}}
            .dump());
    // The config map goes to dashboard_namespace and not to `ns`, so one render can span two
    // namespaces.
    if (!spec_.dashboard_namespace.empty()) {
      docs.push_back(json{{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata",
                           {{"name", DashboardName()},
                            {"namespace", spec_.dashboard_namespace},
                            {"labels", {{"grafana-dashboard", "1"}}}}},
                          {"data", {{"overview.json", "{\"title\": \"Overview\"}"}}}}
                         .dump());
    }
    return docs;
  }

  const Spec spec_;
  // Mutable so that the const overrides can lock it.
  mutable std::mutex mu_;  // guards the fields below
  std::optional<std::string> render_error_;
  std::optional<Error> versions_error_;
  std::vector<std::string> extra_;
  // Mutable because Manifests is const yet records each call. It grows for as long as the driver
  // lives.
  mutable std::vector<Call> calls_;
};

// Whether the object's status holds a condition of `type` with these texts
// ("" matches any reason or message).
inline bool ConditionIs(const json* obj, const std::string& type, const std::string& status,
                        const std::string& reason = "", const std::string& message = "") {
  // A missing object counts as "condition not met", which lets the function serve directly as the
  // test of an Await that starts before the object exists.
  if (!obj) return false;
  const json* conds = engines::At(*obj, {"status", "conditions"});
  if (!conds || !conds->is_array()) return false;
  for (const auto& c : *conds) {
    // The first condition of the type decides. If its status or texts differ the answer is false,
    // and a later entry of the same type is not consulted.
    if (engines::Text(c, {"type"}) != type) continue;
    return engines::Text(c, {"status"}) == status && (reason.empty() || engines::Text(c, {"reason"}) == reason) &&
           (message.empty() || engines::Text(c, {"message"}) == message);
  }
  return false;
}

struct FixtureOptions {
  bool with_engines = true;  // else only the platform kinds are served, and nobody acts on them
};

// Test fixture with a fixed order of use: StartCluster, then drivers and reconcilers registered on
// mgr_, then StartManager. TearDown undoes it. Tests reach the server's store directly through
// Create, Edit and Exists, while the reconcilers under test go through the manager's client.
class ControllerTest : public ::testing::Test {
 protected:
  void StartCluster(FixtureOptions fo = {}) {
    ASSERT_TRUE(env_.Start({.scheme = &TestScheme(), .crd_dir = MV_CRD_DIR}));
    capture_ = &env_.log();
    if (fo.with_engines) {
      engines::EnginesOptions eo;
      // Short delays keep an install, and even a few retries, well within the 15 seconds that
      // Await allows by default.
      eo.delays.install = std::chrono::milliseconds(200);
      eo.delays.retry = std::chrono::seconds(1);
      engines_ = std::make_unique<engines::Engines>(server_.store(), eo);
      ASSERT_TRUE(engines_->Start(Context::Background()));
    } else {
      // Registers just the definitions, so objects of these kinds can be stored although no engine
      // will ever move their status.
      for (const auto& kind : engines::PlatformKinds()) {
        ASSERT_TRUE(server_.store().Create(engines::kDefinitions, "", engines::CustomResourceDefinitionFor(kind)));
      }
    }
    ASSERT_TRUE(env_.CreateNamespace(kSystemNamespace));
    direct_ = &env_.client();
    auto mgr = env_.NewManager();
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    mgr_ = &env_.manager();
  }

  // Separate from StartCluster so that a test can set up its controllers on mgr_ before any worker
  // runs.
  void StartManager() { env_.RunManager(); }

  // The order matters. The manager stops first, so no worker is left inside a reconciler or driver
  // when those are released; the engines stop before the environment because they work on its
  // server's store.
  void TearDown() override {
    auto result = env_.StopManager();
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    mgr_ = nullptr;
    reconcilers_.clear();
    while (!drivers_.empty()) drivers_.pop_back();  // guards end in reverse order
    // Null when the test asked for no engines or when StartCluster failed before creating them.
    if (engines_) engines_->Stop();
    env_.Stop();
  }

  // Swaps the driver into the registry for the test; returns it.
  FakeDriver* AddDriver(FakeDriver::Spec spec) {
    // The raw pointer is taken before ownership moves into the registry swap. It is meant for use
    // until TearDown ends the guard, so a test must not keep it longer.
    auto d = std::make_unique<FakeDriver>(std::move(spec));
    FakeDriver* raw = d.get();
    drivers_.push_back(
        std::make_unique<maravels::core::Registry::ReplaceGuard>(maravels::Default().ReplaceForTest(std::move(d))));
    return raw;
  }

  // Keeps a reconciler alive past the manager.
  template <class R>
  R* Keep(std::unique_ptr<R> r) {
    // Reconcilers of different classes share one list, so the type is erased to void and the
    // deleter casts back to R to run the right destructor. The returned pointer is valid until
    // TearDown clears the list.
    R* raw = r.get();
    reconcilers_.push_back(std::shared_ptr<void>(r.release(), [](void* p) { delete static_cast<R*>(p); }));
    return raw;
  }

  void CreateNamespace(const std::string& name) { ASSERT_TRUE(env_.CreateNamespace(name)); }

  // Writes straight into the server's store. A failure marks the test but does not stop it, and
  // the caller then gets a null json, so indexing the result needs care.
  json Create(const apiserver::GroupVersionResource& gvr, const std::string& ns, json obj) {
    auto r = server_.store().Create(gvr, ns, std::move(obj));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : json();
  }

  // Changes the stored object through `fn` (retried on a conflict).
  void Edit(const apiserver::GroupVersionResource& gvr, const std::string& ns, const std::string& name,
            const std::function<void(json&)>& fn, const std::string& subresource = "") {
    // Left empty, the write addresses the object itself; "status" addresses its status.
    apiserver::WriteOptions wo;
    wo.subresource = subresource;
    auto r = server_.store().Mutate(
        gvr, ns, name,
        [&](const json* cur) -> Result<json> {
          // An absent object is an error here, so Edit never creates one by accident.
          if (!cur) return Err("absent");
          // `fn` works on a copy of the current object. After a conflict it runs again on a newer
          // one, so it must be repeatable and should not count its calls or depend on running
          // once.
          json next = *cur;
          fn(next);
          return next;
        },
        wo);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  Result<json> Await(const apiserver::GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                     const engines::ObjectTest& test, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    return env_.Await(gvr, ns, name, test, bound);
  }

  // Any failed read counts as absent, whatever the error was.
  bool Exists(const apiserver::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    return server_.store().Get(gvr, ns, name).has_value();
  }

  ::mv::controllertest::Env env_;
  // Bound to env_ in the initializer, so env_ has to stay declared above it.
  apiserver::Server& server_ = env_.server();
  // Works on server_'s store. Being declared after env_, it is also destroyed before it.
  std::unique_ptr<engines::Engines> engines_;
  kube::client::Client* direct_ = nullptr;   // env_'s
  runtime::Manager* mgr_ = nullptr;          // env_'s, while it runs
  ::mv::logcapture::LogCapture* capture_ = nullptr;  // env_'s
  std::vector<std::shared_ptr<void>> reconcilers_;  // outlive the manager
  std::vector<std::unique_ptr<maravels::core::Registry::ReplaceGuard>> drivers_;
};

}  // namespace mv::controllers::commoncontrollers::envtest
