// The recipients sync against the in-memory API server (provisionings,
// instances, the install values), the fake BXR gateway and the fake TZL
// platform behind the user cache.
#include "notification/recipients.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "apiserver/server.h"
#include "bxr/fake_gateway.h"
#include "engines/objects.h"
#include "infra/bxr/client/utils/session.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "notification/users_cache.h"
#include "tzl/fake_server.h"
#include "tzlclient/client.h"
#include "tzlclient/session.h"

namespace mv::notification {
namespace {

using nlohmann::json;
namespace apiserver = ::mv::testing::apiserver;
namespace engines = ::mv::testing::engines;
namespace v1 = pellix::v1alpha1;

constexpr const char* kSystemNamespace = "tzl-mv-system";
constexpr const char* kNs = "org-a";
const apiserver::GroupVersionResource kProvisionings{"pellix.zorvane.com", "v1alpha1", "mvprovisionings"};
const apiserver::GroupVersionResource kInstances{"pellix.zorvane.com", "v1alpha1", "mvinstances"};
constexpr const char* kRecipientsPath = "/provider/namespaces/";

// Built once and never deleted, so it stays usable until the process ends, whatever the order of
// static destruction.
kube::Scheme& Scheme() {
  static kube::Scheme* s = [] {
    auto* scheme = new kube::Scheme();
    // EXPECT rather than ASSERT, since a failed ASSERT returns without a value and this lambda has
    // to return the scheme.
    EXPECT_TRUE(kube::builtin::AddToScheme(*scheme));
    EXPECT_TRUE(v1::AddToScheme(*scheme));
    return scheme;
  }();
  return *s;
}

// Fixture joining three fakes: the API server holds the Kubernetes objects, the gateway the
// recipients and the platform the users. Tests call Provision themselves, because the installed
// version, or its absence, is part of what they check.
class RecipientsTest : public ::testing::Test {
 protected:
  // The order counts: CRDs and namespaces come before the objects that need them, the gateway
  // starts before the secret that carries its install values, and the platform session exists
  // before the cache that queries through it.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.LoadCRDs(MV_CRD_DIR));
    for (const char* ns : {kSystemNamespace, kNs, "bexar-hub-system"}) {
      Create(engines::kNamespaces, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
    auto gw = testing::bxr::FakeGateway::Start();
    ASSERT_TRUE(gw.has_value()) << gw.error().Message();
    gateway_ = std::move(*gw);
    Create(engines::kSecrets, {{"apiVersion", "v1"},
                               {"kind", "Secret"},
                               {"metadata", {{"name", "tzl-mv-bexar-hub-install-values"}, {"namespace", kSystemNamespace}}},
                               {"stringData", {{"values.yml", gateway_->InstallValuesYAML()}}}});
    Create(engines::kConfigMaps, {{"apiVersion", "v1"},
                                  {"kind", "ConfigMap"},
                                  {"metadata", {{"name", "bxr-consumption-cluster-info"}, {"namespace", "bexar-hub-system"}}},
                                  {"data", {{"uid", "cluster-1"}}}});
    auto c = kube::client::Client::New({.host = server_.url()}, {.scheme = &Scheme()});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = std::move(*c);
    // Computed with the same function the production code calls, so that clusters added under
    // `gateway_ns_` are the ones the sync asks for.
    auto prefix = infra::bxr::client::utils::CalculateBXRGatewayNamespacePrefix(ctx_, *client_);
    ASSERT_TRUE(prefix) << prefix.error().Message();
    gateway_ns_ = *prefix + kNs;

    std::string token;
    // The users cover the outcomes of a lookup: ann is enabled with an address, bob is disabled
    // and nomail has no address. The root user of the System organization is there for its refresh
    // token, with which the test logs in below.
    tzl_.With([&](testing::tzl::State& s) {
      org_ = s.AddOrg("acme");
      ann_ = s.AddUser("acme", "ann", "unused", "ann@acme.test");
      bob_ = s.AddUser("acme", "bob", "unused", "bob@acme.test");
      nomail_ = s.AddUser("acme", "nomail", "unused", "");
      s.AddUser("System", "root", "unused", "root@provider.test");
      token = s.AddRefreshToken("System", "root");
      // Users are added first and bob is then switched off by editing his record, found by the id
      // that AddUser returned.
      for (auto& u : s.users) {
        if (u.id == bob_) u.enabled = false;
      }
    });
    auto tc = tzlclient::New(tzlclient::Config{.URL = tzl_.URL()});
    ASSERT_TRUE(tc) << tc.error().Message();
    tzl_client_ = std::move(*tc);
    auto session = tzl_client_->LoginOAuth(ctx_, token, "system");
    ASSERT_TRUE(session) << session.error().Message();
    session_ = std::move(*session);
    // The lambda reads `session_` at each lookup, so the session must live as long as the cache.
    // Requests pass through the real client to the fake platform, which lets tests inspect the
    // filters sent.
    cache_ = std::make_unique<UsersCache>(
        [this](const Context& ctx, const std::string& filter, const std::string& org) {
          return session_->ListUsersWithTenantContext(ctx, tzlclient::Filters(filter), org);
        },
        session_->Org().ID);
  }
  void TearDown() override {
    client_.reset();
    server_.Stop();
    // The BXR session is shared by the whole process. Without the reset, the next test could be
    // handed a session to this test's gateway, while its own gateway listens elsewhere.
    infra::bxr::client::utils::ResetBXRSessionForTest();
  }

  // Writes to the store directly, taking the namespace from the object; one without a namespace,
  // such as a Namespace itself, is stored as cluster-scoped. A failed ASSERT here leaves this
  // helper only, and the test carries on with the failure recorded.
  void Create(const apiserver::GroupVersionResource& gvr, const json& obj) {
    auto r = server_.store().Create(gvr, obj["metadata"].value("namespace", ""), obj);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // "Bexar Hub" is the solution type that EmailNotificationSupported searches for, and `version`
  // decides whether the sync runs: "9.0.0" does, "8.1.0" does not.
  void Provision(const std::string& version) {
    Create(kProvisionings, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                            {"kind", "MVProvisioning"},
                            {"metadata", {{"name", "tzl-mv-bexar-hub"}, {"namespace", kSystemNamespace}}},
                            {"spec", {{"solutionType", "Bexar Hub"}, {"version", version}}}});
  }
  // Lives in memory only, which is enough for Process, as that changes nothing but the status of
  // the object passed in. The name "db" must match the cluster added to the gateway, and the
  // org-id annotation sends user lookups to ann's organization. The default type maps to
  // "POSTGRES".
  v1::MVInstance Instance(std::vector<std::string> users, std::vector<std::string> addresses,
                          const std::string& type = "BXR Postgres") {
    v1::MVInstance i;
    i.metadata.name = "db";
    i.metadata.namespace_ = kNs;
    i.metadata.uid = "uid-db";
    i.metadata.annotations["tzl-mv-meta/org-id"] = org_;
    i.spec.solution_type = type;
    i.spec.notifications = v1::NotificationsSpec{
        .email = v1::NotificationsEmailSpec{.users = std::move(users), .addresses = std::move(addresses)}};
    return i;
  }
  Result<void> Process(v1::MVInstance& i) {
    // Passes the fixture's own cache, so no test depends on the process-wide one or on users seen
    // by an earlier test.
    return ProcessNotificationsWith(ctx_, i, *client_, kSystemNamespace, cache_.get());
  }
  // Stores the instance "db" watching ann.
  void StoreAnnsInstance() {
    v1::MVInstance i = Instance({ann_}, {});
    // The made-up UID is dropped before storing, since UIDs are given out by the API server.
    i.metadata.uid.clear();
    auto stored = i.ToValue();
    ASSERT_TRUE(stored);
    Create(kInstances, *stored);
  }
  // Changes the platform's record and not the cache, so the difference shows at the next refresh.
  void DisableAnn() {
    tzl_.With([&](testing::tzl::State& s) {
      for (auto& u : s.users) {
        if (u.id == ann_) u.enabled = false;
      }
    });
  }

  Context ctx_ = Context::Background();
  apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<testing::bxr::FakeGateway> gateway_;
  std::string gateway_ns_;
  testing::tzl::FakeServer tzl_;
  std::unique_ptr<tzlclient::Client> tzl_client_;
  std::unique_ptr<tzlclient::Session> session_;
  // Declared after `session_`, which its lambda uses: members are destroyed in reverse order, so
  // the cache goes first.
  std::unique_ptr<UsersCache> cache_;
  std::string org_, ann_, bob_, nomail_;
};

// Six user entries, one for each outcome plus a repeat of ann, and two addresses given out of
// order. Five distinct users and two addresses make 7, well under the limit, and only ann adds an
// address to the two of the spec.
TEST_F(RecipientsTest, UsersBecomeTheirAddressesSortedAndEachUserIsReported) {
  Provision("9.0.0");
  gateway_->AddCluster(gateway_ns_, "POSTGRES", "db");
  // This id has the right form but belongs to nobody, so it is looked up and not found. The next
  // one has the wrong form and contains filter characters, so it must be rejected before any
  // lookup.
  const std::string ghost = "urn:pellix:user:00000000-0000-4000-8000-000000000999";
  const std::string forged = "x,id==*";
  v1::MVInstance i = Instance({ann_, bob_, nomail_, ghost, forged, ann_}, {"zed@acme.test", "al@acme.test"});
  ASSERT_TRUE(Process(i));
  EXPECT_EQ(gateway_->Recipients(gateway_ns_, "POSTGRES", "db"),
            json::array({"al@acme.test", "ann@acme.test", "zed@acme.test"}));
  ASSERT_TRUE(i.status.notifications && i.status.notifications->email);
  std::map<std::string, std::pair<bool, std::string>> got;
  for (const auto& u : i.status.notifications->email->users) got[u.user_id] = {u.subscribed, u.message};
  EXPECT_EQ(got.size(), 5u);  // ann once
  EXPECT_EQ(got[ann_], std::make_pair(true, std::string()));
  EXPECT_EQ(got[bob_], std::make_pair(false, std::string("user is disabled")));
  EXPECT_EQ(got[nomail_], std::make_pair(false, std::string("email is empty in TZL user profile")));
  EXPECT_EQ(got[ghost], std::make_pair(false, std::string("user does not exist")));
  EXPECT_EQ(got[forged], std::make_pair(false, std::string(kInvalidUserID)));
  // Looks through all requests the platform received: a "*" in a filter would mean that the
  // malformed id had been sent. Requests without a filter count as an empty one.
  for (const auto& r : tzl_.Requests()) EXPECT_EQ(r.Param("filter").value_or("").find("*"), std::string::npos);

  // In step now, although the spec names ann twice: nothing more is sent.
  EXPECT_TRUE(InSync(i));
  // Forgets the requests of the first sync, so that the count below covers the second call alone.
  gateway_->ClearRequests();
  ASSERT_TRUE(Process(i));
  EXPECT_EQ(gateway_->CountRequests("", kRecipientsPath), 0u);
}

// The gateway already holds b, a and the spec asks for a, b. The sync has no status yet, so it
// must run and read the list once, then find the sorted lists equal and skip the write.
TEST_F(RecipientsTest, TheSameRecipientsInAnotherOrderAreNotWritten) {
  Provision("9.0.0");
  gateway_->AddCluster(gateway_ns_, "MYSQL", "db");
  gateway_->SetRecipients(gateway_ns_, "MYSQL", "db", {"b@x.test", "a@x.test"});
  // Cleared after the setup, so that the single GET counted below is the sync's own.
  gateway_->ClearRequests();
  v1::MVInstance i = Instance({}, {"a@x.test", "b@x.test"}, "BXR MySQL");
  ASSERT_TRUE(Process(i));
  EXPECT_EQ(gateway_->CountRequests("PUT", kRecipientsPath), 0u);
  EXPECT_EQ(gateway_->CountRequests("GET", kRecipientsPath), 1u);
}

// Takes one instance through two states of the installation. With no provisioning the call fails;
// with 8.1.0 it succeeds but does nothing, which the missing status and the absence of gateway
// requests both show.
TEST_F(RecipientsTest, TheBXRVersionGatesTheSync) {
  v1::MVInstance i = Instance({}, {"a@x.test"});
  auto none = Process(i);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to find the MVProvisioning of BXR");
  Provision("8.1.0");
  ASSERT_TRUE(Process(i));
  EXPECT_FALSE(i.status.notifications.has_value());
  EXPECT_EQ(gateway_->CountRequests("", kRecipientsPath), 0u);
}

// 15 users and 6 addresses make 21, one over the limit. The ids must differ, because repeats are
// dropped before counting. No cluster is added, as the refusal comes before the gateway is
// contacted.
TEST_F(RecipientsTest, MoreThanTwentyRecipientsAreRefused) {
  Provision("9.0.0");
  std::vector<std::string> users, addresses;
  // The sum has twelve digits, 100000000000 to 100000000014, which fills the last group of the id.
  for (int n = 0; n < 15; ++n) users.push_back("urn:pellix:user:00000000-0000-4000-8000-" + std::to_string(100000000000 + n));
  for (int n = 0; n < 6; ++n) addresses.push_back("a" + std::to_string(n) + "@x.test");
  v1::MVInstance i = Instance(users, addresses);
  auto r = Process(i);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the total number of TZL users and addresses exceeds 20");
  EXPECT_FALSE(i.status.notifications.has_value());
}

// Needs no provisioning and no cluster, since InSync looks at nothing but the instance it is
// given.
TEST_F(RecipientsTest, InSyncComparesDistinctSortedListsAndTheSyncAt) {
  auto status = [](std::vector<std::string> users, std::vector<std::string> addresses, std::string sync_at = "") {
    v1::NotificationsEmailStatus e;
    // Marks each user as subscribed; InSync compares the ids and ignores this flag, so the value
    // does not affect the cases.
    for (auto& u : users) e.users.push_back({.user_id = u, .subscribed = true});
    e.addresses = std::move(addresses);
    return v1::NotificationsStatus{.email = e, .sync_at = std::move(sync_at)};
  };
  struct Case {
    const char* name;
    v1::MVInstance instance;
    bool want;
  };
  // {u2, u1, u2} shrinks to {u1, u2} and the addresses b, a sort to a, b, so spec and status agree
  // although they are written differently. The next two instances are built from this one and
  // differ in the stamp alone.
  v1::MVInstance twice = Instance({"u2", "u1", "u2"}, {"b", "a"});
  twice.status.notifications = status({"u1", "u2"}, {"a", "b"});
  v1::MVInstance stamped = twice;
  stamped.metadata.annotations[std::string(v1::kAnnotationSyncAt)] = "1700000000";
  v1::MVInstance synced = stamped;
  synced.status.notifications->sync_at = "1700000000";
  // The spec is empty but the status still lists u1, so a sync is due to clear the list.
  v1::MVInstance cleared = Instance({}, {});
  cleared.status.notifications = status({"u1"}, {});
  // "Postgres" is not "BXR Postgres": DBTypeOf knows no database type for it, so it counts as in
  // sync even without a status.
  v1::MVInstance other = Instance({"u1"}, {}, "Postgres");
  for (const Case& c : std::vector<Case>{{"a user listed twice", twice, true},
                                         {"a new sync-at", stamped, false},
                                         {"the sync-at seen", synced, true},
                                         {"a spec emptied", cleared, false},
                                         {"another type", other, true},
                                         {"never synced", Instance({"u1"}, {}), false}}) {
    // The case name is printed on failure, as the loop would otherwise not tell which instance was
    // wrong.
    EXPECT_EQ(InSync(c.instance), c.want) << c.name;
  }
}

// The task stamps the instances of a user whose record changed.
TEST_F(RecipientsTest, AChangedUserStampsItsInstances) {
  Provision("9.0.0");
  StoreAnnsInstance();
  // No interval is given because the test calls ProcessUserChange itself and never Run. No cluster
  // is needed either: the task only stamps instances and leaves the gateway to the sync.
  Manager task({.k8s_client = client_.get(), .system_namespace = kSystemNamespace, .cache = cache_.get()});
  ASSERT_TRUE(task.ProcessUserChange(ctx_));  // first sight: ann is recorded
  DisableAnn();
  auto before = server_.store().Get(kInstances, kNs, "db");
  ASSERT_TRUE(before);
  ASSERT_TRUE(task.ProcessUserChange(ctx_));
  auto after = server_.store().Get(kInstances, kNs, "db");
  ASSERT_TRUE(after);
  EXPECT_FALSE(engines::Text(*after, {"metadata", "annotations", "tzl-mv-meta/sync-at"}).empty());
  // Nothing changed since: no new stamp.
  const std::string rv = engines::Text(*after, {"metadata", "resourceVersion"});
  // An update gives the object a new resourceVersion, so an equal one after this pass shows that
  // the instance was not written, not merely that its stamp looks the same.
  ASSERT_TRUE(task.ProcessUserChange(ctx_));
  EXPECT_EQ(engines::Text(*server_.store().Get(kInstances, kNs, "db"), {"metadata", "resourceVersion"}), rv);
}

// A stamp refused with a conflict (another writer of the instance came
// between) is retried on a fresh read; one still refused after that leaves
// the change pending, so that a later pass stamps the instance.
class StampConflictTest : public RecipientsTest {
 protected:
  // `refusals`: updates of the instance refused with 409 in the pass after
  // ann's change.
  void Stamp(int refusals, bool first_pass_ok) {
    Provision("9.0.0");
    StoreAnnsInstance();
    // Shared with the hook, which the server keeps after this function has returned, and atomic
    // because requests are not handled on the test's thread. It starts at 0, so the first pass is
    // not refused.
    auto left = std::make_shared<std::atomic<int>>(0);
    server_.store().AddAdmissionHook([left](const apiserver::AdmissionRequest& r) -> std::optional<KubeStatus> {
      // Counts updates of instances alone, so other writes can't use up a refusal.
      if (std::string_view(r.operation) != "UPDATE" || r.resource != "mvinstances" || *left <= 0) return std::nullopt;
      --*left;
      return KubeStatus{.code = 409, .reason = std::string(kReasonConflict), .message = "the object has been modified"};
    });
    Manager task({.k8s_client = client_.get(), .system_namespace = kSystemNamespace, .cache = cache_.get()});
    ASSERT_TRUE(task.ProcessUserChange(ctx_));  // first sight: ann is recorded
    DisableAnn();
    // The stamp of ann's first sight goes, so that the next one shows.
    auto first = server_.store().Get(kInstances, kNs, "db");
    ASSERT_TRUE(first);
    json unstamped = *first;
    unstamped["metadata"]["annotations"].erase("tzl-mv-meta/sync-at");
    // Goes through because the counter is still 0. It has to happen before the refusals are set,
    // or this write could be the one refused.
    ASSERT_TRUE(server_.store().Update(kInstances, kNs, "db", unstamped));
    // Reads the store again on each call, so it shows the stamp at that moment and not the copy
    // taken above.
    const auto stamp = [&] {
      return engines::Text(*server_.store().Get(kInstances, kNs, "db"), {"metadata", "annotations", "tzl-mv-meta/sync-at"});
    };
    *left = refusals;
    // With 1 refusal the first update fails, the instance is read again and the second update
    // succeeds, all within this pass. With 100 the retries run out first and the pass returns an
    // error.
    EXPECT_EQ(task.ProcessUserChange(ctx_).has_value(), first_pass_ok);
    if (!first_pass_ok) {
      EXPECT_EQ(stamp(), "");
      *left = 0;
      // Nothing changed on the platform since the failed pass, so this one can stamp the instance
      // only because that pass made the cache forget ann. Without it, the refresh would report no
      // change.
      ASSERT_TRUE(task.ProcessUserChange(ctx_));
    }
    EXPECT_NE(stamp(), "") << "ann's change stamped the instance";
  }
};

TEST_F(StampConflictTest, RetriedAtOnce) { Stamp(1, true); }
TEST_F(StampConflictTest, LeftForTheNextPass) { Stamp(100, false); }

}  // namespace
}  // namespace mv::notification
