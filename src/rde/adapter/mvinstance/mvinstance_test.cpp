#include "rde/adapter/mvinstance/mvinstance.h"

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "com/log/log.h"
#include "logcapture/log_capture.h"
#include "proc/process.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvinstance {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVInstance;
using namespace std::chrono_literals;

constexpr const char* kType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kNS = "tzl-mv-workloads";

json Instance(const std::string& name, const std::string& cluster = "c1", const std::string& created = "2026-01-01T00:00:00Z") {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata",
           {{"name", name}, {"creationTimestamp", created}, {"annotations", {{"tzl-mv-meta/cluster-id", cluster}}}}},
          {"spec", {{"solutionType", "MySQL"}, {"resource", {{"kind", "MySQL"}}}}}};
}

class MVInstanceAdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Tenant(client::Client* cli = nullptr) {
    return New("c1", "cluster-one", cli ? *cli : p_.entities(), Duration::Hours(1), kNS);
  }
  std::vector<MVInstance> ListAll(Client& a) {
    auto l = a.List(ctx_, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    std::vector<MVInstance> out;
    if (l) {
      for (const auto& o : (*l)->Items) out.push_back(dynamic_cast<const MVInstance&>(*o));
    }
    return out;
  }
  MVInstance Listed(Client& a, const std::string& name) {
    for (auto& i : ListAll(a)) {
      if (i.metadata.name == name) return i;
    }
    ADD_FAILURE() << name << " not listed";
    return {};
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(MVInstanceAdapterTest, ListsResolvedInstancesOfThisClusterWithIdentityAndDuplicatesMarked) {
  const std::string id = p_.AddResolved(kType, Instance("db1"));
  p_.AddResolved(kType, Instance("other", "c2"));
  const std::string pending = p_.AddResolved(kType, Instance("pending"));
  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(pending).state = "PRE_CREATED"; });
  const std::string dup = p_.AddResolved(kType, Instance("db1", "c1", "2026-02-01T00:00:00Z"));
  const std::string dying = p_.AddResolved(kType, Instance("db1", "c1", "2026-03-01T00:00:00Z"));
  p_.Edit(dying, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-03-02T00:00:00Z"; });
  auto a = Tenant();

  auto items = ListAll(*a);
  ASSERT_EQ(items.size(), 1u);
  const MVInstance& got = items[0];
  EXPECT_EQ(got.metadata.uid, id) << "the earliest-created of a name is kept";
  EXPECT_EQ(got.metadata.namespace_, kNS);
  EXPECT_EQ(got.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id());
  EXPECT_EQ(got.metadata.annotations.at("tzl-mv-meta/org-id"), p_.org_id());
  EXPECT_EQ(got.metadata.annotations.at("tzl-mv-meta/object-hash"), ComputeObjectHash(p_.Content(id)));
  // One clean-up per list: the first duplicate is marked...
  EXPECT_EQ(p_.Content(dup)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true");
  EXPECT_TRUE(p_.Content(dying).is_object());
  // ...the next list passes over it and deletes the one being deleted.
  ListAll(*a);
  EXPECT_TRUE(p_.Content(dying).is_null());
  EXPECT_TRUE(p_.Content(dup).is_object());
}

TEST_F(MVInstanceAdapterTest, CreateStampsTheClusterRefusesATakenNameAndHandsTheEntityToItsOwner) {
  auto a = Tenant();
  MVInstance inst;
  inst.metadata.name = "db1";
  inst.metadata.namespace_ = kNS;
  inst.metadata.annotations["tzl-mv-meta/entity-owner-id"] = p_.bob_id();
  ASSERT_TRUE(a->Create(ctx_, inst).has_value());
  EXPECT_FALSE(inst.metadata.uid.empty());
  EXPECT_EQ(inst.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.bob_id());
  EXPECT_EQ(inst.metadata.annotations.at("tzl-mv-meta/cluster-name"), "cluster-one");
  const json content = p_.Content(inst.metadata.uid);
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], "c1");
  EXPECT_FALSE(content["metadata"]["annotations"].contains("tzl-mv-meta/entity-owner-id"))
      << "read-side annotations are not stored";
  EXPECT_EQ(content["kind"], "MVInstance");
  EXPECT_EQ(p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(inst.metadata.uid).owner_id; }),
            p_.bob_id());

  MVInstance again;
  again.metadata.name = "db1";
  again.metadata.namespace_ = kNS;
  auto r = a->Create(ctx_, again);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().Message();

  pellix::v1alpha1::MVProvisioning wrong;
  auto w = a->Create(ctx_, wrong);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "unexpected type of object, expect v1alpha1.MVInstance");
}

// Provider lists are scoped by the infrastructure id: a created instance
// must carry it, or it is gone from the next list.
TEST_F(MVInstanceAdapterTest, ProviderCreateStampsTheInfrastructureAndStaysListed) {
  std::string infra;
  auto a = New("c1", "", p_.entities(), Duration::Hours(1), kNS, [&] { return infra; });
  EXPECT_TRUE(ListAll(*a).empty());
  EXPECT_EQ(p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/types"), 0u) << "no id, no request";
  infra = "infra-7";
  MVInstance inst;
  inst.metadata.name = "db1";
  inst.metadata.namespace_ = meta::OrgNamespace(p_.org_id());
  ASSERT_TRUE(a->Create(ctx_, inst).has_value());
  EXPECT_EQ(p_.Content(inst.metadata.uid)["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "infra-7");
  auto items = ListAll(*a);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].metadata.uid, inst.metadata.uid);
}

TEST_F(MVInstanceAdapterTest, UpdateRefusesAStaleObjectAndDeletesOnceFinalized) {
  const std::string id = p_.AddResolved(kType, Instance("db1"));
  auto a = Tenant();
  MVInstance inst = Listed(*a, "db1");

  MVInstance unread = inst;
  unread.metadata.annotations.erase("tzl-mv-meta/object-hash");
  auto r = a->Update(ctx_, unread);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConflict(r.error()));

  inst.spec.solution_type = "Changed";
  ASSERT_TRUE(a->Update(ctx_, inst).has_value());
  EXPECT_EQ(p_.Content(id)["spec"]["solutionType"], "Changed");

  // The object is now older than the entity.
  r = a->Update(ctx_, inst);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConflict(r.error()));
  EXPECT_NE(r.error().Message().find("The entity might have been modified"), std::string::npos);

  MVInstance fresh = Listed(*a, "db1");
  fresh.metadata.deletion_timestamp = Time::FromUnix(2000);
  fresh.metadata.finalizers = {"f"};
  ASSERT_TRUE(a->Update(ctx_, fresh).has_value()) << "with a finalizer left it is stored";
  EXPECT_TRUE(p_.Content(id).is_object());
  fresh = Listed(*a, "db1");
  fresh.metadata.finalizers.clear();
  ASSERT_TRUE(a->Update(ctx_, fresh).has_value());
  EXPECT_TRUE(p_.Content(id).is_null());
  EXPECT_FALSE(a->Delete(ctx_, fresh).has_value()) << "not supported";

  // A cache that has not seen the deletion yet hands the same object back:
  // the entity is not deleted a second time.
  r = a->Update(ctx_, fresh);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Message();
  EXPECT_EQ(p_.fake().CountRequests("DELETE", "/cloudapi/1.0.0/entities/" + id), 1u);
}

// A deletion is decided on the object as read: an entity whose last
// finalizer the controller drops is deleted only while it is still that
// content and owner. A finalizer the tenant added since, or a hand-over to
// another owner since, is read and decided again, the entity kept. The
// entity used to be deleted all the same.
TEST_F(MVInstanceAdapterTest, AReleasedDeletionWaitsForTheLatestContent) {
  struct Case {
    std::string name;
    std::function<void(testing::tzl::State&, const std::string& id)> since;
    std::vector<std::string> kept;  // the finalizers stored once decided again on the latest
  };
  const std::vector<Case> cases = {
      {"tenants-hold",
       [](testing::tzl::State& s, const std::string& id) {
         s.entities.at(id).entity["metadata"]["finalizers"].push_back("tenants-hold");
       },
       {"tenants-hold"}},
      {"handed-over", [](testing::tzl::State& s, const std::string& id) { s.entities.at(id).owner_id = "urn:bob"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json content = Instance(c.name);
    content["metadata"]["deletionTimestamp"] = "2026-03-02T00:00:00Z";
    content["metadata"]["finalizers"] = {"ours"};
    const std::string id = p_.AddResolved(kType, content);
    auto a = Tenant();
    MVInstance read = Listed(*a, c.name);
    p_.fake().With([&](testing::tzl::State& s) { c.since(s, id); });

    read.metadata.finalizers.clear();
    auto r = a->Update(ctx_, read);
    ASSERT_FALSE(r.has_value()) << "deleted over a later change";
    EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
    ASSERT_TRUE(p_.Content(id).is_object());
    EXPECT_EQ(p_.fake().CountRequests("DELETE", "/cloudapi/1.0.0/entities/" + id), 0u);

    if (c.kept.empty()) continue;  // another's now: not the operator's to decide on
    MVInstance again = Listed(*a, c.name);
    std::erase(again.metadata.finalizers, "ours");
    ASSERT_TRUE(a->Update(ctx_, again).has_value());
    ASSERT_TRUE(p_.Content(id).is_object());
    EXPECT_EQ(p_.Content(id)["metadata"]["finalizers"], json(c.kept));
  }
}

// The check and the write are one step: a change between the read of the
// entity and the write fails the write instead of being overwritten.
TEST_F(MVInstanceAdapterTest, AWriteBetweenCheckAndUpdateIsAConflictNotOverwritten) {
  class Racing final : public rdetest::ForwardingClient {
   public:
    Racing(client::Client& to, rdetest::Platform& p, std::string id) : ForwardingClient(to), p_(p), id_(std::move(id)) {}
    Result<client::DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
      auto e = ForwardingClient::GetDefinedEntity(ctx, id);
      if (race_) p_.Edit(id_, [](json& c) { c["spec"]["solutionType"] = "TheirWrite"; });
      return e;
    }
    bool race_ = false;

   private:
    rdetest::Platform& p_;
    std::string id_;
  };
  const std::string id = p_.AddResolved(kType, Instance("db1"));
  Racing racing(p_.entities(), p_, id);
  auto a = Tenant(&racing);
  MVInstance inst = Listed(*a, "db1");
  inst.spec.solution_type = "OurWrite";
  racing.race_ = true;
  auto r = a->Update(ctx_, inst);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
  EXPECT_EQ(p_.Content(id)["spec"]["solutionType"], "TheirWrite");
}

// A bad entity is left out of every list, but logged once per content: the
// line used to come with every poll, stack trace included.
TEST_F(MVInstanceAdapterTest, ABadEntityIsLoggedOncePerContent) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  json bad = Instance("bad");
  bad["spec"]["solutionType"] = 7;
  const std::string id = p_.AddResolved(kType, bad);
  p_.AddResolved(kType, Instance("good"));
  auto a = Tenant();
  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(ListAll(*a).size(), 1u);
  EXPECT_EQ(capture->Count("Failed to convert entity to object"), 1);
  p_.Edit(id, [](json& c) { c["spec"]["solutionType"] = 8; });
  ListAll(*a);
  ListAll(*a);
  EXPECT_EQ(capture->Count("Failed to convert entity to object"), 2) << "a new content is logged again";
  p_.Edit(id, [](json& c) { c["spec"]["solutionType"] = "MySQL"; });
  EXPECT_EQ(ListAll(*a).size(), 2u);
  EXPECT_EQ(capture->Count("Entity converts again"), 1);
  log::SetLogger(log::Logger());
}

// A refused write is an error, not a success nor an absence.
TEST_F(MVInstanceAdapterTest, RefusedWritesAreForbidden) {
  const std::string id = p_.AddResolved(kType, Instance("db1"));
  auto a = Tenant();
  MVInstance inst = Listed(*a, "db1");
  p_.fake().InjectFault(testing::tzl::Fault{.times = -1,
                                            .reply = testing::tzl::ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN",
                                                                                "no write access")}
                            .On("PUT", "/cloudapi/1.0.0/entities/"));
  auto r = a->Update(ctx_, inst);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsForbidden(r.error())) << r.error().Message();
  EXPECT_FALSE(IsNotFound(r.error()));
}

TEST_F(MVInstanceAdapterTest, GrantsAreReadForInstancesOthersAreBasedOn) {
  const std::string base = p_.AddResolved(kType, Instance("base"));
  json derived = Instance("derived");
  derived["spec"]["resource"]["spec"]["basedOn"]["cluster"]["name"] = "base";
  p_.AddResolved(kType, derived);
  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.at(base).grants.push_back({"g1", "MembershipAccessControlGrant", "urn:pellix:accessLevel:FullControl",
                                          p_.bob_id()});
  });
  auto a = Tenant();
  EXPECT_EQ(Listed(*a, "base").metadata.annotations.at("tzl-mv-meta-internal/fc-users"), p_.bob_id());
  EXPECT_FALSE(Listed(*a, "derived").metadata.annotations.contains("tzl-mv-meta-internal/fc-users"));

}

// The "tzl-mv-meta-internal" annotations are the operator's to set from the
// platform's records: one a tenant wrote into the content never reaches the
// object, in either role, whether or not the grants were read and whatever
// they name.
TEST_F(MVInstanceAdapterTest, AContentsInternalAnnotationsNeverReachTheObject) {
  for (const bool provider : {false, true}) {
    SCOPED_TRACE(provider ? "provider" : "tenant");
    const std::string suffix = provider ? "-p" : "-t";
    auto planted = [&](const std::string& name) {
      json j = Instance(name + suffix);
      if (provider) j["metadata"]["annotations"] = {{"tzl-mv-meta/infra-id", "infra-1"}};
      for (const char* key : {"tzl-mv-meta-internal/fc-users", "tzl-mv-meta-internal/published-orgs",
                              "tzl-mv-meta-internal/listed-form"}) {
        j["metadata"]["annotations"][key] = "urn:pellix:user:mallory";
      }
      return j;
    };
    p_.AddResolved(kType, planted("base"));
    json derived = planted("derived");
    derived["spec"]["resource"]["spec"]["basedOn"]["cluster"]["name"] = "base" + suffix;
    p_.AddResolved(kType, derived);
    auto a = provider ? New("c1", "", p_.entities(), Duration::Hours(1), kNS, [] { return std::string("infra-1"); })
                      : Tenant();
    for (const std::string name : {"base", "derived"}) {
      const MVInstance listed = Listed(*a, name + suffix);
      for (const auto& [key, value] : listed.metadata.annotations) {
        EXPECT_NE(value, "urn:pellix:user:mallory") << name << ": " << key;
      }
    }
  }
}

// Grants that cannot be read stop no list. A source whose grants never were
// read is left out, unless a list already gave it (then it is kept, without
// full-control users: only grants read now let a user restore from another
// owner's instance); an instance based on it waits until they are read, so
// its restore is never checked against grants that were refused. Each
// refusal is logged once, and once when the grants are read again. An
// instance held back says so: one info line when its wait begins and one
// when it ends, and its status (written once) names what it waits for since
// when; the hold used to be a debug line per poll and nothing a tenant saw.
TEST_F(MVInstanceAdapterTest, GrantsThatCannotBeReadHoldBackOnlyWhatNeedsThem) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  const auto based_on = [](const std::string& name, const std::string& source) {
    json j = Instance(name);
    j["spec"]["resource"]["spec"]["basedOn"]["cluster"]["name"] = source;
    return j;
  };
  const auto grant_and_refuse = [&](const std::string& id) {
    p_.fake().With([&](testing::tzl::State& s) {
      s.entities.at(id).grants.push_back({s.NewUUID(), "MembershipAccessControlGrant",
                                          "urn:pellix:accessLevel:FullControl", p_.bob_id()});
      s.forbidden_grant_reads.insert(id);
    });
  };
  const auto names = [&](Client& a) {
    std::set<std::string> out;
    for (const MVInstance& i : ListAll(a)) out.insert(i.metadata.name);
    return out;
  };
  p_.AddResolved(kType, Instance("other"));
  auto a = Tenant();
  // Seen before its grants were needed, and refused after. Its content
  // names a full-control user of its own, which no grant records.
  json seen_content = Instance("seen");
  seen_content["metadata"]["annotations"]["tzl-mv-meta-internal/fc-users"] = "urn:pellix:user:mallory";
  const std::string seen = p_.AddResolved(kType, seen_content);
  EXPECT_EQ(names(*a), (std::set<std::string>{"other", "seen"}));
  grant_and_refuse(seen);
  const std::string seen_clone = p_.AddResolved(kType, based_on("seen-clone", "seen"));
  // Refused from its creation on.
  const std::string fresh = p_.AddResolved(kType, Instance("fresh"));
  grant_and_refuse(fresh);
  const std::string fresh_clone = p_.AddResolved(kType, based_on("fresh-clone", "fresh"));

  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_EQ(names(*a), (std::set<std::string>{"other", "seen"}));
    EXPECT_FALSE(Listed(*a, "seen").metadata.annotations.contains("tzl-mv-meta-internal/fc-users"));
  }
  EXPECT_EQ(capture->Count("Failed to get entity acls, no full-control users taken"), 1);
  EXPECT_EQ(capture->Count("Failed to get entity acls, entity left out"), 1);
  EXPECT_EQ(capture->Count("Holding back an instance until its source's grants are read"), 2);
  for (const auto& [id, source] : {std::pair{seen_clone, "seen"}, std::pair{fresh_clone, "fresh"}}) {
    SCOPED_TRACE(source);
    const json status = p_.Content(id).value("status", json::object());
    ASSERT_TRUE(status.contains("conditions")) << "the tenant sees nothing of the wait";
    ASSERT_EQ(status["conditions"].size(), 1u);
    const json& c = status["conditions"][0];
    EXPECT_EQ(c["type"], "ReconcileSucceeded");
    EXPECT_EQ(c["status"], "False");
    EXPECT_EQ(c["reason"], "WaitingForSourceGrants");
    EXPECT_EQ(c["message"],
              "waiting for the access grants of instance " + std::string(source) + ", which it is based on, to be read");
    EXPECT_FALSE(c.value("lastTransitionTime", "").empty());
  }
  EXPECT_EQ(p_.fake().CountRequests("PUT", "/cloudapi/1.0.0/entities/" + seen_clone), 1u) << "written once";

  p_.fake().With([&](testing::tzl::State& s) { s.forbidden_grant_reads.clear(); });
  EXPECT_EQ(names(*a), (std::set<std::string>{"other", "seen", "seen-clone", "fresh", "fresh-clone"}));
  EXPECT_EQ(Listed(*a, "seen").metadata.annotations.at("tzl-mv-meta-internal/fc-users"), p_.bob_id());
  EXPECT_EQ(Listed(*a, "fresh").metadata.annotations.at("tzl-mv-meta-internal/fc-users"), p_.bob_id());
  EXPECT_EQ(capture->Count("Entity acls read again"), 2);
  EXPECT_EQ(capture->Count("No longer holding back the instance"), 2);

  log::SetLogger(log::Logger());
}

// What a watch shows after the adapter's own writes, without waiting for a
// poll.
TEST_F(MVInstanceAdapterTest, WritesArePushedToTheWatch) {
  p_.AddResolved(kType, Instance("db1"));
  auto a = Tenant();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  MVInstance inst = Listed(*a, "db1");
  inst.spec.solution_type = "Changed";
  ASSERT_TRUE(a->Update(ctx_, inst).has_value());
  auto [ctx, cancel] = WithTimeout(ctx_, 10s);
  auto ev = (*w)->ResultChan().Recv(ctx);
  cancel();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "MODIFIED");
  EXPECT_EQ(dynamic_cast<const MVInstance&>(*ev->object).spec.solution_type, "Changed");
}

// The informer's own list (List) is what the watch compares its next poll
// with: a change made between the watch's baseline and that list, undone
// before the next poll, still ends the informer on what the platform holds.
TEST_F(MVInstanceAdapterTest, TheWatchComparesWithTheInformersList) {
  const std::string id = p_.AddResolved(kType, Instance("db1"));
  auto a = New("c1", "", p_.entities(), Duration::Milliseconds(100), kNS);
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  p_.Edit(id, [](json& c) { c["spec"]["solutionType"] = "Edited"; });
  ASSERT_TRUE(a->List(ctx_, {}).has_value());  // the informer's list: it now holds "Edited"
  p_.Edit(id, [](json& c) { c["spec"]["solutionType"] = "MySQL"; });
  auto [ctx, cancel] = WithTimeout(ctx_, 10s);
  auto ev = (*w)->ResultChan().Recv(ctx);
  cancel();
  ASSERT_TRUE(ev.has_value()) << "the informer was left on the undone change";
  EXPECT_EQ(ev->type, "MODIFIED");
  EXPECT_EQ(dynamic_cast<const MVInstance&>(*ev->object).spec.solution_type, "MySQL");
}

// ---- The keyed create and the leftovers of late creates.

// A namesake the lists leave out (its content does not convert) is no try of
// this create: it used to be returned as the create's success, with nothing
// written.
TEST_F(MVInstanceAdapterTest, ACreateNeverTakesANamesakeThatIsNoTryOfIt) {
  json bad = Instance("db9");
  bad["spec"]["solutionType"] = 5;
  const std::string id = p_.AddResolved(kType, bad);
  auto a = Tenant();
  MVInstance inst;
  inst.metadata.name = "db9";
  inst.metadata.namespace_ = kNS;
  auto r = a->Create(ctx_, inst);
  ASSERT_FALSE(r.has_value()) << "took " << inst.metadata.uid;
  EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().Message();
  // Its content stays the tenant's; its status says why it is not served,
  // told by the upkeep with the mark of the telling.
  a->Sweep(ctx_);
  json stored = p_.Content(id);
  ASSERT_TRUE(stored.contains("status")) << stored.dump();
  EXPECT_EQ(stored["status"]["conditions"][0].value("reason", ""), "InvalidContent") << stored.dump();
  stored.erase("status");
  EXPECT_EQ(stored["metadata"]["annotations"].value("tzl-mv-meta/refused", ""), "InvalidContent") << stored.dump();
  stored["metadata"]["annotations"].erase("tzl-mv-meta/refused");
  EXPECT_EQ(stored, bad);
  EXPECT_EQ(p_.fake().With([](testing::tzl::State& s) { return s.entities.size(); }), 1u);
}

// A create whose reply was lost, then the process restarted: the new
// process's retry is the same create and takes up the entity the first try
// left, so one entity is made and the create succeeds (it does not answer
// that the name is taken by someone else).
TEST(MVInstanceAdapterLateCreate, ARetryAfterARestartTakesUpItsOwnTry) {
  rdetest::Platform p(Duration::Seconds(2));
  p.fake().With([](testing::tzl::State& s) { s.slow_creates["mvInstance"] = 4s; });
  const Context ctx = Context::Background();
  auto make = [&] {
    MVInstance inst;
    inst.metadata.name = "db1";
    inst.metadata.namespace_ = kNS;
    return inst;
  };
  {
    auto before = New("c1", "cluster-one", p.entities(), Duration::Hours(1), kNS);
    MVInstance first = make();
    ASSERT_FALSE(before->Create(ctx, first).has_value()) << "the reply came past the client's limit";
  }
  ASSERT_TRUE(testing::proc::Eventually([&] {
    return p.fake().With([](testing::tzl::State& s) { return s.entities.size() == 1; });
  })) << "the first try's create ran";
  p.fake().With([](testing::tzl::State& s) { s.slow_creates.clear(); });
  auto after = New("c1", "cluster-one", p.entities(), Duration::Hours(1), kNS);
  MVInstance retry = make();
  auto r = after->Create(ctx, retry);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const auto states = p.fake().With([](testing::tzl::State& s) {
    std::vector<std::string> out;
    for (const auto& [id, e] : s.entities) out.push_back(e.state);
    return out;
  });
  EXPECT_EQ(states, std::vector<std::string>{"RESOLVED"});
}

// The platform runs a create only after the client's limit passed, the retry
// having made and resolved the entity already: the late one is a leftover,
// deleted by the sweep after the next list (by the one after when refused),
// once, also when
// the resolved one is handed to a tenant already. A PRE_CREATED entity of the
// key that is another user's, or one beside no resolved entity of the key,
// is left alone.
TEST(MVInstanceAdapterLateCreate, TheLeftoverOfALateCreateIsDeletedBesideTheLists) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  // The hold outlasts the client's limit (2 s) by long enough for the retry
  // to create and resolve first.
  rdetest::Platform p(Duration::Seconds(2));
  p.fake().With([](testing::tzl::State& s) { s.held_creates["mvInstance"] = 4s; });
  const Context ctx = Context::Background();
  auto a = New("c1", "cluster-one", p.entities(), Duration::Hours(1), kNS);
  a->SetLeftoverIntervalForTest(Duration{});
  auto make = [&] {
    MVInstance inst;
    inst.metadata.name = "db1";
    inst.metadata.namespace_ = kNS;
    // Handed to its tenant owner once made, as a restore's instance is.
    inst.metadata.annotations["tzl-mv-meta/entity-owner-id"] = p.bob_id();
    return inst;
  };
  MVInstance first = make();
  ASSERT_FALSE(a->Create(ctx, first).has_value()) << "the reply came past the client's limit";
  MVInstance retry = make();
  auto r = a->Create(ctx, retry);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto count = [&] { return p.fake().With([](testing::tzl::State& s) { return s.entities.size(); }); };
  ASSERT_TRUE(testing::proc::Eventually([&] { return count() == 2; })) << "the held create ran";
  const std::string key = p.Content(retry.metadata.uid)["metadata"]["annotations"]["tzl-mv-meta/create-key"];
  ASSERT_FALSE(key.empty());

  // Beside it: the key copied into another user's entity, and a try of the
  // session's whose name has no resolved entity of the key.
  auto add = [&](const std::string& name, const std::string& owner) {
    return p.fake().With([&](testing::tzl::State& s) {
      json content = Instance(name);
      content["metadata"]["annotations"]["tzl-mv-meta/create-key"] = key;
      const std::string id = s.AddEntity(kType, name, content, p.org_id());
      s.entities.at(id).owner_id = owner;
      return id;
    });
  };
  const std::string copied = add("db1", p.bob_id());
  const std::string unresolved = add("db2", p.ann_id());

  // The first delete is refused: the next sweep tries again.
  p.fake().InjectFault(testing::tzl::Fault{.reply = testing::tzl::ErrorReply(403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN",
                                                                                "no delete access")}
                           .On("DELETE", "/cloudapi/1.0.0/entities/"));
  for (int poll = 0; poll < 4; ++poll) {
    auto l = a->List(ctx, {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_EQ((*l)->Items.size(), 1u);
    a->Sweep(ctx);
  }
  const auto left = p.fake().With([](testing::tzl::State& s) {
    std::map<std::string, std::string> out;
    for (const auto& [id, e] : s.entities) out[id] = e.state;
    return out;
  });
  EXPECT_EQ(left, (std::map<std::string, std::string>{
                      {retry.metadata.uid, "RESOLVED"}, {copied, "PRE_CREATED"}, {unresolved, "PRE_CREATED"}}));
  EXPECT_EQ(capture->Count("Failed to delete the leftover of a late create"), 1);
  EXPECT_EQ(capture->Count("Deleted the leftover of a late create"), 1);
  EXPECT_EQ(p.fake().CountRequests("DELETE", "/cloudapi/1.0.0/entities/"), 2u) << "one refused, one done, no more";
  log::SetLogger(log::Logger());
}

// A create given up while the platform held it (its restore deleted, or the
// process stopped) lands with no retry to take it up: the session's try,
// beside no resolved entity, is deleted once it has stayed unresolved for
// twice the client's limit, not before; another user's entity that copies
// its key is left alone.
TEST(MVInstanceAdapterLateCreate, ATryOfACreateGivenUpIsDeletedPastTwiceTheClientsLimit) {
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  rdetest::Platform p(Duration::Seconds(1));
  p.fake().With([](testing::tzl::State& s) { s.held_creates["mvInstance"] = 1500ms; });
  const Context ctx = Context::Background();
  auto a = New("c1", "cluster-one", p.entities(), Duration::Hours(1), kNS);
  a->SetLeftoverIntervalForTest(Duration{});
  MVInstance given_up;
  given_up.metadata.name = "db1";
  given_up.metadata.namespace_ = kNS;
  ASSERT_FALSE(a->Create(ctx, given_up).has_value()) << "the reply came past the client's limit";
  auto tries = [&] {
    return p.fake().With([](testing::tzl::State& s) {
      std::map<std::string, std::string> out;
      for (const auto& [id, e] : s.entities) out[id] = e.state;
      return out;
    });
  };
  ASSERT_TRUE(testing::proc::Eventually([&] { return tries().size() == 1; })) << "the held create ran";
  const std::string late = tries().begin()->first;
  const std::string key = p.Content(late)["metadata"]["annotations"]["tzl-mv-meta/create-key"];
  ASSERT_FALSE(key.empty());
  const std::string copied = p.fake().With([&](testing::tzl::State& s) {
    json content = Instance("db2");
    content["metadata"]["annotations"]["tzl-mv-meta/create-key"] = key;
    const std::string id = s.AddEntity(kType, "db2", content, p.org_id());
    s.entities.at(id).owner_id = p.bob_id();
    return id;
  });
  auto sweep = [&] {
    auto l = a->List(ctx, {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    a->Sweep(ctx);
  };
  sweep();
  sweep();
  EXPECT_EQ(tries().size(), 2u) << "within twice the limit a reply or a resolve may still be on the way";
  std::this_thread::sleep_for(2500ms);
  sweep();
  EXPECT_EQ(tries(), (std::map<std::string, std::string>{{copied, "PRE_CREATED"}}));
  EXPECT_EQ(capture->Count("Deleted the leftover of a late create"), 1);
  log::SetLogger(log::Logger());
}

// A poll pages through the resolved entities only: the tenants' own
// unresolved ones, however many, cost it nothing (every poll used to page
// through them too: three pages here instead of one). The leftovers of late
// creates are looked for beside the polls (Sweep) in a query of their own,
// once per interval, and a failed look is tried again by the next sweep.
TEST_F(MVInstanceAdapterTest, APollReadsOnlyResolvedEntitiesAndLooksForLeftoversOncePerInterval) {
  p_.AddResolved(kType, Instance("db1"));
  p_.fake().With([&](testing::tzl::State& s) {
    for (int i = 0; i < 300; ++i) {
      const std::string name = "draft" + std::to_string(i);
      s.entities.at(s.AddEntity(kType, name, Instance(name), p_.org_id())).owner_id = p_.bob_id();
    }
  });
  // The first look for leftovers is refused.
  class RefusingOneLook final : public rdetest::ForwardingClient {
   public:
    using ForwardingClient::ForwardingClient;
    Result<std::vector<client::DefinedEntity>> ListDefinedEntities(const Context& ctx, const std::string& type,
                                                                   const tzlclient::FilterMap& filters) override {
      const auto state = filters.find("entityState");
      const bool look = state != filters.end() && state->second == "PRE_CREATED";
      if (look && refused_++ == 0) return Err(Error::New("platform away"));
      return ForwardingClient::ListDefinedEntities(ctx, type, filters);
    }
    int refused_ = 0;
  };
  RefusingOneLook refusing(p_.entities());
  auto a = Tenant(&refusing);
  const std::string lists = "/cloudapi/1.0.0/entities/types/zorvane/mvInstance/";
  std::vector<size_t> polls, sweeps;
  for (int poll = 0; poll < 4; ++poll) {
    const size_t before = p_.fake().CountRequests("GET", lists);
    EXPECT_EQ(ListAll(*a).size(), 1u);
    const size_t listed = p_.fake().CountRequests("GET", lists);
    polls.push_back(listed - before);
    a->Sweep(ctx_);
    sweeps.push_back(p_.fake().CountRequests("GET", lists) - listed);
  }
  EXPECT_EQ(polls, (std::vector<size_t>{1, 1, 1, 1})) << "one page a poll";
  EXPECT_EQ(sweeps, (std::vector<size_t>{0, 1, 0, 0})) << "the refused look again at the next sweep";
}

}  // namespace
}  // namespace mv::rde::adapter::mvinstance
