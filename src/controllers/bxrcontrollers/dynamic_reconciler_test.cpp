#include "controllers/bxrcontrollers/dynamic_reconciler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "controllertest/env.h"
#include "engines/catalog.h"
#include "engines/objects.h"
#include "kube/builtin/core.h"
#include "kube/builtin/register.h"
#include "kube/scheme.h"
#include "maravels/core/registry.h"
#include "runtime/builder.h"
#include "runtime/controller.h"

namespace mv::controllers::bxrcontrollers {
namespace {

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;

using namespace std::chrono_literals;

// The message of an entry with the "kind" of its call appended, as the
// starter names the row it acts on ("Created reconciler MVInstance").
std::string WithKind(const ::mv::logcapture::LogLine& l) {
  std::string kind;
  // Starts after the logger's own context pairs, so only a "kind" given in the log call itself
  // counts, and only when its value is quoted text.
  for (size_t i = l.context_pairs; i < l.pairs.size(); ++i) {
    if (l.pairs[i].first == "kind" && l.pairs[i].second.starts_with('"')) kind = l.Text("kind");
  }
  return l.message + (kind.empty() ? "" : " " + kind);
}

// Stands for a provider controller: it watches ConfigMaps of its own
// namespace and counts the requests it gets.
class Stand final : public runtime::Reconciler {
 public:
  explicit Stand(std::string ns) : ns_(std::move(ns)) {}
  Result<runtime::ReconcileResult> Reconcile(const Context&, const runtime::Request& req) override {
    if (req.namespace_ == ns_) ++requests;
    return runtime::ReconcileResult{};
  }
  // Atomic because a controller worker adds to it while the test thread reads it.
  std::atomic<int> requests{0};

 private:
  std::string ns_;
};

class DynamicReconcilerTest : public ::testing::Test {
 protected:
  // Built once for all tests and never freed, so no environment can outlive it.
  static kube::Scheme& Scheme() {
    static kube::Scheme* s = [] {
      auto* scheme = new kube::Scheme();
      EXPECT_TRUE(kube::builtin::AddToScheme(*scheme));
      return scheme;
    }();
    return *s;
  }

  void SetUp() override {
    ASSERT_TRUE(env_.Start({.scheme = &Scheme()}));
    auto mgr = env_.NewManager();
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    mgr_ = &env_.manager();
  }
  // Stops the environment before the members are destroyed. starter_ is declared after env_ and
  // would go first, while the manager still refers to it.
  void TearDown() override { env_.Stop(); }

  // Entries whose message with their kind is `m`.
  int Count(const std::string& m) {
    return env_.log().CountWhere([&](const ::mv::logcapture::LogLine& l) { return WithKind(l) == m; });
  }

  // The table with stand-ins for every row; `fail_first` rows refuse their
  // first build.
  std::vector<ControllerRow> Rows(std::set<std::string> fail_first = {}) {
    // Keeps the real definitions, keys and order, so the tests cover the table itself and only the
    // builders are replaced.
    auto rows = ProviderControllers();
    for (auto& row : rows) {
      const std::string key = row.key;
      const bool fails = fail_first.contains(key);
      row.build = [this, key, fails](runtime::Manager& mgr, const maravels::core::Registry& drivers,
                                     const std::string& ns) -> Result<std::unique_ptr<runtime::Reconciler>> {
        // Builders run on the starter's worker, while the test thread reads the same maps.
        std::lock_guard l(mu_);
        // For a refusing row the first call finds 0, counts to 1 and fails; the second finds 1,
        // counts to 2 and goes on. The next line counts only the other rows, so no call is counted
        // twice.
        if (fails && builds_[key]++ == 0) return Err("refused once");
        if (!fails) ++builds_[key];
        EXPECT_EQ(ns, "tzl-mv-system");
        // Compares addresses: the row must get the fixture's own registry, not a copy.
        EXPECT_EQ(&drivers, &drivers_) << key;
        std::string own;
        // Namespace names must be lower case, so "MVLogBundle" watches "mvlogbundle". The cast to
        // unsigned char is needed because tolower is undefined for negative values.
        for (char ch : key) own += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto r = std::make_unique<Stand>(own);
        // The plain pointer stays usable once the build succeeds, because the starter then keeps
        // the object for as long as it lives itself.
        stands_[key] = r.get();
        auto done = runtime::ControllerManagedBy(mgr)
                        .For(std::make_unique<kube::builtin::ConfigMap>())
                        .Named("stand-" + key)
                        .Complete(*r);
        if (!done) return Err(done.error());
        return std::unique_ptr<runtime::Reconciler>(std::move(r));
      };
    }
    return rows;
  }
  // The starter is registered before the manager runs, and Define is called only after this, so
  // each test begins with no controller built.
  void Start(std::vector<ControllerRow> rows) {
    starter_ = std::make_unique<DynamicReconciler>(mgr_->GetClient(), drivers_, "tzl-mv-system", std::move(rows));
    ASSERT_TRUE(starter_->SetupWithManager(*mgr_));
    env_.RunManager();
  }
  void Define(const std::string& group, const std::string& kind) {
    ASSERT_TRUE(server_.store().Create(engines::kDefinitions, "",
                                       engines::CustomResourceDefinitionFor({group, "v1alpha1", kind, true})));
  }
  int Builds(const std::string& key) {
    std::lock_guard l(mu_);
    // The lookup adds a zero for an unknown key, so a row that was never built reads as 0.
    return builds_[key];
  }
  template <class F>
  static bool Eventually(F f, std::chrono::milliseconds bound = 10s) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last try after the deadline, for a condition that came true during the final sleep.
    return f();
  }

  ::mv::controllertest::Env env_;
  // Initialised from env_, so it must stay declared after it.
  apiserver::Server& server_ = env_.server();
  runtime::Manager* mgr_ = nullptr;  // env_'s
  maravels::core::Registry drivers_;  // handed to every row's builder
  std::unique_ptr<DynamicReconciler> starter_;
  std::mutex mu_;  // guards the maps below
  std::map<std::string, int> builds_;
  std::map<std::string, Stand*> stands_;
};

TEST_F(DynamicReconcilerTest, EachDefinitionStartsItsControllerOnce) {
  Start(Rows());
  Define("databases.bexarhubs.zorvane.com", "PostgresCluster");
  Define("databases.bexarhubs.zorvane.com", "MySQLCluster");
  Define("databases.bexarhubs.zorvane.com", "BackupLocation");
  Define("databases.bexarhubs.zorvane.com", "ArchivedMySQLCluster");
  Define("databases.bexarhubs.zorvane.com", "ArchivedPostgresCluster");
  Define("infrastructure.bexarhubs.zorvane.com", "InfrastructurePolicy");
  Define("observability.bexarhubs.zorvane.com", "LogBundle");
  Define("observability.bexarhubs.zorvane.com", "MetricsTarget");
  // Not in the table: another group's plural, a BXR kind without a row.
  Define("example.com", "LogBundle");
  // With these two there are ten definitions, eight of them in the table; the wait for ten
  // finished passes below relies on that number.
  Define("infrastructure.bexarhubs.zorvane.com", "VMClass");
  for (const char* key : {"MVInstance", "MVInfrastructurePolicy", "MVStorageLocation", "MVLogBundle",
                          "MVArchivedCluster", "MVMetricsTarget"}) {
    EXPECT_TRUE(Eventually([&] { return Count(std::string("Created reconciler ") + key) == 1; })) << key;
  }
  // Every definition has had its pass.
  EXPECT_TRUE(Eventually([&] { return Count("Finished reconciling") >= 10; }));
  // These rows have two definitions each. With all passes done, a count of 1 shows that the second
  // definition built nothing.
  for (const char* key : {"MVInstance", "MVArchivedCluster"}) EXPECT_EQ(Builds(key), 1) << key;
  EXPECT_EQ(Count("Created reconciler MVInstance"), 1);

  // An update of a definition whose controller runs builds nothing; its
  // deletion leaves the controller running.
  auto crd = server_.store().Get(engines::kDefinitions, "", "postgresclusters.databases.bexarhubs.zorvane.com");
  ASSERT_TRUE(crd.has_value());
  (*crd)["metadata"]["labels"] = {{"touched", "yes"}};
  ASSERT_TRUE(server_.store().Update(engines::kDefinitions, "", (*crd)["metadata"]["name"], *crd));
  ASSERT_TRUE(server_.store().Delete(engines::kDefinitions, "", "logbundles.observability.bexarhubs.zorvane.com"));
  ASSERT_TRUE(server_.store().Create(engines::kNamespaces, "",
                                     {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "mvlogbundle"}}}}));
  ASSERT_TRUE(server_.store().Create({"", "v1", "configmaps"}, "mvlogbundle",
                                     {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "after"}}}}));
  Stand* logs = nullptr;
  {
    std::lock_guard l(mu_);
    // Only the map needs the lock; the counter behind the pointer is atomic and is read without
    // it.
    logs = stands_["MVLogBundle"];
  }
  ASSERT_NE(logs, nullptr);
  // The ConfigMap was created after the definition was deleted, so a counted request shows that
  // the controller still works.
  EXPECT_TRUE(Eventually([&] { return logs->requests.load() > 0; }));
  EXPECT_EQ(Builds("MVInstance"), 1);
  EXPECT_EQ(Builds("MVLogBundle"), 1);
}

// A refused registration is retried and builds the controller anew.
TEST_F(DynamicReconcilerTest, AFailedRegistrationIsRetried) {
  Start(Rows({"MVStorageLocation"}));
  Define("databases.bexarhubs.zorvane.com", "BackupLocation");
  // The longer bound leaves room for the retry delay. "Created reconciler" is logged after the
  // build, so the count below is final by then.
  EXPECT_TRUE(Eventually([&] { return Count("Created reconciler MVStorageLocation") == 1; }, 30s));
  // One refused build and one that succeeded.
  EXPECT_EQ(Builds("MVStorageLocation"), 2);
}

TEST_F(DynamicReconcilerTest, ARowWithoutAControllerStartsNothing) {
  auto rows = ProviderControllers();
  rows.front().build = {};  // MVInstance
  Start(std::move(rows));
  Define("databases.bexarhubs.zorvane.com", "PostgresCluster");
  Define("databases.bexarhubs.zorvane.com", "MySQLCluster");
  // Both definitions belong to the emptied row. Waiting for two passes makes sure the second had
  // its chance to log the line again before the count of 1 is checked.
  EXPECT_TRUE(Eventually([&] { return Count("Finished reconciling") >= 2; }));
  EXPECT_EQ(Count("Reconciler not in this build MVInstance"), 1);
  EXPECT_EQ(Count("Created reconciler MVInstance"), 0);
}

}  // namespace
}  // namespace mv::controllers::bxrcontrollers
