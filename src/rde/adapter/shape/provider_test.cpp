// The two provider shapes through their kinds: the mirrors (infrastructure
// policies, storage locations) and the organisations' kinds (log bundles,
// metrics targets), each behaviour over every kind of its shape.
#include "rde/adapter/shape/provider.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/infrastructure_policy.h"
#include "apis/pellix/v1alpha1/metrics_target.h"
#include "apis/pellix/v1alpha1/storage_location.h"
#include "com/log/log.h"
#include "logcapture/log_capture.h"
#include "rde/adapter/mvinfrastructurepolicy/mvinfrastructurepolicy.h"
#include "rde/adapter/mvlogbundle/mvlogbundle.h"
#include "rde/adapter/mvmetricstarget/mvmetricstarget.h"
#include "rde/adapter/mvstoragelocation/mvstoragelocation.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::shape {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace v1alpha1 = pellix::v1alpha1;

// The access level that makes an organisation's grant a publication of a mirror.
constexpr const char* kReadOnly = "urn:pellix:accessLevel:ReadOnly";
constexpr const char* kMembership = "MembershipAccessControlGrant";

// One kind of a shape, as the tests drive it.
struct KindCase {
  std::string kind;         // "MVInfrastructurePolicy"
  std::string type;         // the full entity type
  std::string entity_name;  // "mvInfrastructurePolicy"
  // Hides the differing argument orders of the adapters' New functions, so a test can loop over
  // the kinds of a shape.
  std::function<std::shared_ptr<adapter::Client>(client::Client&, Duration, InfraIDFunc)> make;
  // Makes an empty object for the tests that call Create.
  std::function<std::unique_ptr<kube::Object>()> object;
};

std::vector<KindCase> Mirrors() {
  return {
      {"MVInfrastructurePolicy", "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1", "mvInfrastructurePolicy",
       [](client::Client& c, Duration d, InfraIDFunc i) { return mvinfrastructurepolicy::New(c, d, std::move(i)); },
       [] { return std::make_unique<v1alpha1::MVInfrastructurePolicy>(); }},
      {"MVStorageLocation", "urn:pellix:type:zorvane:mvStorageLocation:0.1.1", "mvStorageLocation",
       [](client::Client& c, Duration d, InfraIDFunc i) { return mvstoragelocation::New(c, d, std::move(i)); },
       [] { return std::make_unique<v1alpha1::MVStorageLocation>(); }},
  };
}

// The empty last member leaves `object` unset, and calling it would throw std::bad_function_call.
// The tests that make objects loop over Mirrors() alone, as these kinds answer Create with "not
// supported".
std::vector<KindCase> OrgKinds() {
  return {
      {"MVLogBundle", "urn:pellix:type:zorvane:mvLogBundle:0.1.0", "mvLogBundle",
       [](client::Client& c, Duration d, InfraIDFunc i) { return mvlogbundle::New(std::move(i), d, c); }, {}},
      {"MVMetricsTarget", "urn:pellix:type:zorvane:mvMetricsTarget:0.1.0", "mvMetricsTarget",
       [](client::Client& c, Duration d, InfraIDFunc i) { return mvmetricstarget::New(std::move(i), d, c); }, {}},
  };
}

// Builds an entity's content. An empty `infra` leaves the annotations out altogether, giving an
// entity of no infrastructure; `created` settles which of two namesakes is the earlier.
json Object(const std::string& kind, const std::string& name, const std::string& infra,
            const std::string& created = "2026-01-01T00:00:00Z") {
  json md = {{"name", name}, {"creationTimestamp", created}};
  if (!infra.empty()) md["annotations"] = {{"tzl-mv-meta/infra-id", infra}};
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"}, {"kind", kind}, {"metadata", md}, {"spec", json::object()}};
}

// Each test gets a fresh fake platform and the infrastructure id "infra-1". Within a test the
// kinds share that platform, so entities added for one kind may still be there for the next; their
// entity types keep them apart.
class ProviderShapeTest : public ::testing::Test {
 protected:
  // Clones the items, so a test may edit what it gets without touching the list's own objects. A
  // failed list is reported but does not end the test; the result is then empty.
  std::vector<std::shared_ptr<kube::Object>> ListAll(adapter::Client& a) {
    auto l = a.List(ctx_, {});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Message());
    std::vector<std::shared_ptr<kube::Object>> out;
    if (l) {
      for (const auto& o : (*l)->Items) out.push_back(o->Clone());
    }
    return out;
  }
  // Makes a new list at each call, so the object shows the platform's state of that moment. This
  // also matters where lists are counted. An uid that is not listed fails the test and gives null.
  std::shared_ptr<kube::Object> Listed(adapter::Client& a, const std::string& uid) {
    for (auto& o : ListAll(a)) {
      if (o->GetMetadata().uid == uid) return o;
    }
    ADD_FAILURE() << uid << " not listed";
    return nullptr;
  }
  std::string AddOrg(const std::string& name) {
    return p_.fake().With([&](testing::tzl::State& s) { return s.AddOrg(name); });
  }
  // `member` may be the id of an organisation or of a user, which lets a test show that a user's
  // grant is no publication.
  void Grant(const std::string& entity, const std::string& level, const std::string& member) {
    p_.fake().With([&](testing::tzl::State& s) {
      s.entities.at(entity).grants.push_back({s.NewUUID(), kMembership, level, member});
    });
  }
  // An entity of another organisation that acme may read.
  std::string AddInOrg(const std::string& org, const std::string& type, json content) {
    return p_.fake().With([&](testing::tzl::State& s) {
      // Copied out before the content is moved into the next call.
      const std::string name = content["metadata"]["name"];
      const std::string id = s.AddEntity(type, name, std::move(content), org);
      auto& e = s.entities.at(id);
      e.state = "RESOLVED";
      // Makes the foreign entity readable for the organisation the adapter works in. Without this
      // grant, a test that expects the adapter to leave the entity out would prove nothing.
      e.grants.push_back({s.NewUUID(), kMembership, kReadOnly, p_.org_id()});
      return id;
    });
  }
  // Waits at most 10 seconds, so an event that does not come fails the caller's assertion instead
  // of hanging the run.
  Result<informer::cache::WatchEvent> Next(informer::cache::WatchInterface& w) {
    auto [ctx, cancel] = WithTimeout(ctx_, 10s);
    auto ev = w.ResultChan().Recv(ctx);
    cancel();
    return ev;
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
  std::string infra_ = "infra-1";
  // Reads the field when called, not when built, so setting infra_ also reaches adapters already
  // made.
  InfraIDFunc infra_id_ = [this] { return infra_; };
};

TEST_F(ProviderShapeTest, NothingIsListedWhileTheIDIsUnknown) {
  infra_ = "";
  for (auto kinds : {Mirrors(), OrgKinds()}) {
    for (const auto& k : kinds) {
      // Carries no infrastructure id, so it is the very entity that a list scoped by an empty id
      // might pick up.
      p_.AddResolved(k.type, Object(k.kind, "x", ""));
      auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
      // Drops the requests of the set-up, so the count below covers the list alone.
      p_.fake().ClearRequests();
      auto l = a->List(ctx_, {});
      ASSERT_TRUE(l.has_value()) << k.kind;
      EXPECT_TRUE((*l)->Items.empty()) << k.kind;
      // Even the early empty answer has to carry the list's own kind.
      EXPECT_EQ((*l)->GroupVersionKind().kind, k.kind + "List");
      // An empty result is not enough: the platform must not be asked at all while the id is
      // unknown.
      EXPECT_EQ(p_.fake().CountRequests("", "/cloudapi/"), 0u) << k.kind;
    }
  }
}

// Every kind lists only the current infrastructure's entities; the
// metrics-target kind too, so another provider's targets stay unseen.
TEST_F(ProviderShapeTest, ListsAreScopedToTheCurrentInfrastructure) {
  for (auto kinds : {Mirrors(), OrgKinds()}) {
    for (const auto& k : kinds) {
      const std::string ours = p_.AddResolved(k.type, Object(k.kind, "ours", "infra-1"));
      p_.AddResolved(k.type, Object(k.kind, "theirs", "infra-2"));
      // An entity without the annotation belongs to no infrastructure and must not be taken for
      // ours.
      p_.AddResolved(k.type, Object(k.kind, "unstamped", ""));
      auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
      auto items = ListAll(*a);
      ASSERT_EQ(items.size(), 1u) << k.kind;
      EXPECT_EQ(items[0]->GetMetadata().uid, ours) << k.kind;
    }
  }
}

TEST_F(ProviderShapeTest, MirrorsPublishTheOrganisationsTheyAreSharedWith) {
  const std::string t1 = AddOrg("tenant-one"), t2 = AddOrg("tenant-two"), sys = AddOrg("System");
  for (const auto& k : Mirrors()) {
    const std::string id = p_.AddResolved(k.type, Object(k.kind, "gold", "infra-1"));
    // Namesakes are no duplicates for mirrors.
    const std::string twin = p_.AddResolved(k.type, Object(k.kind, "gold", "infra-1", "2026-02-01T00:00:00Z"));
    Grant(id, kReadOnly, t1);
    // This grant and the next must not show: one goes to the organisation named "System", the
    // other to a user instead of an organisation.
    Grant(id, kReadOnly, sys);
    Grant(id, kReadOnly, p_.bob_id());
    // t2 gets two grants, and the one at another level must neither hide the read-only one nor
    // list t2 twice. The five grants on this entity thus come down to t1 and t2.
    Grant(id, "urn:pellix:accessLevel:FullControl", t2);
    Grant(id, kReadOnly, t2);
    auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
    auto items = ListAll(*a);
    ASSERT_EQ(items.size(), 2u) << k.kind;
    auto gold = Listed(*a, id);
    ASSERT_TRUE(gold);
    EXPECT_EQ(meta::GetPublishedOrgs(gold->GetMetadata()), (std::vector<std::string>{t1, t2})) << k.kind;
    EXPECT_EQ(gold->GetNamespace(), "") << k.kind;
    // The later namesake would carry this mark if mirrors split namesakes, as the organisations'
    // kinds do.
    EXPECT_FALSE(p_.Content(twin)["metadata"].contains("annotations") &&
                 p_.Content(twin)["metadata"]["annotations"].contains("tzl-mv-meta/conflict"));

    // Grants are read afresh: a withdrawal shows at the next list.
    p_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).grants.clear(); });
    EXPECT_TRUE(meta::GetPublishedOrgs(Listed(*a, id)->GetMetadata()).empty()) << k.kind;

  }
}

// One entity whose grants cannot be read stops no list of its kind. Read
// before: the grants last read stand (a withdrawal meanwhile waits for the
// next read); never read: it is left out, which no list held it with, so
// that is no deletion. Each is logged once, and once when read again.
TEST_F(ProviderShapeTest, MirrorsWhoseGrantsCannotBeReadStopNoList) {
  const std::string t1 = AddOrg("tenant-one");
  // The log is captured because logging a failure once, and not at each list, is part of what is
  // checked here.
  auto capture = std::make_shared<logcapture::LogCapture>();
  log::SetLogger(log::Logger(capture));
  for (const auto& k : Mirrors()) {
    const std::string seen = p_.AddResolved(k.type, Object(k.kind, "gold", "infra-1"));
    const std::string other = p_.AddResolved(k.type, Object(k.kind, "bronze", "infra-1"));
    Grant(seen, kReadOnly, t1);
    auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
    // This list has to succeed before the reads are refused: it gives the adapter the grants of
    // `seen` that it falls back on later.
    ASSERT_EQ(meta::GetPublishedOrgs(Listed(*a, seen)->GetMetadata()), std::vector<std::string>{t1}) << k.kind;

    // Added after the first list, so the adapter has not read its grants when the reads begin to
    // fail.
    const std::string unseen = p_.AddResolved(k.type, Object(k.kind, "silver", "infra-1"));
    Grant(unseen, kReadOnly, t1);
    p_.fake().With([&](testing::tzl::State& s) {
      // The withdrawal and the refusal come in one step, so the adapter has no chance to read the
      // emptied grants and must go on publishing t1.
      s.entities.at(seen).grants.clear();
      s.forbidden_grant_reads = {seen, unseen};
    });
    // Matches the message and the entity id together. The capture runs on across both kinds, and
    // the ids keep their lines apart.
    const auto logged = [&](const char* message, const std::string& id) {
      return capture->CountWhere([&](const logcapture::LogLine& l) { return l.message == message && l.Text("id") == id; });
    };
    // Each round lists three times, once directly and twice through Listed. So six lists meet the
    // refused reads, and still one line per entity is expected below.
    for (int list = 0; list < 2; ++list) {
      auto items = ListAll(*a);
      ASSERT_EQ(items.size(), 2u) << k.kind << ": the unseen mirror is left out, the others stay";
      EXPECT_EQ(meta::GetPublishedOrgs(Listed(*a, seen)->GetMetadata()), std::vector<std::string>{t1}) << k.kind;
      EXPECT_TRUE(Listed(*a, other)) << k.kind;
    }
    EXPECT_EQ(logged("Failed to get entity acls, using the ones last read", seen), 1) << k.kind;
    EXPECT_EQ(logged("Failed to get entity acls, entity left out", unseen), 1) << k.kind;
    // The logged error must keep the platform's status, so a reader of the log can tell a refusal
    // from other failures.
    EXPECT_NE(capture->Find("Failed to get entity acls, using the ones last read").back().error.find("403"),
              std::string::npos);

    p_.fake().With([&](testing::tzl::State& s) { s.forbidden_grant_reads.clear(); });
    // The three are gold, bronze and silver: the mirror left out so far joins the list as soon as
    // its grants can be read.
    EXPECT_EQ(ListAll(*a).size(), 3u) << k.kind;
    EXPECT_TRUE(meta::GetPublishedOrgs(Listed(*a, seen)->GetMetadata()).empty()) << k.kind << ": the withdrawal shows";
    EXPECT_EQ(meta::GetPublishedOrgs(Listed(*a, unseen)->GetMetadata()), std::vector<std::string>{t1}) << k.kind;
    // Three lists have read the grants since the refusal ended, and the recovery must still be
    // logged once.
    EXPECT_EQ(logged("Entity acls read again", seen), 1) << k.kind;
    EXPECT_EQ(logged("Entity acls read again", unseen), 1) << k.kind;
    for (const std::string& id : {seen, other, unseen}) ASSERT_TRUE(p_.entities().DeleteDefinedEntity(ctx_, id));
  }
  // Puts a default logger back, so later tests do not write into this capture.
  log::SetLogger(log::Logger());
}

// A mirror is the provider's own organisation's entity: a tenant's entity of
// the type with this infrastructure's id and publications in its content is
// not listed, publishes nothing and takes no name from the provider.
TEST_F(ProviderShapeTest, ATenantsEntityOfAMirrorKindIsNoMirror) {
  const std::string tenant = AddOrg("tenant-one");
  for (const auto& k : Mirrors()) {
    const std::string ours = p_.AddResolved(k.type, Object(k.kind, "gold", "infra-1"));
    // One planted name collides with the provider's mirror and the other is free, which covers
    // both the list and the create below.
    for (const std::string name : {"gold", "silver"}) {
      // Dated 2020, years before ours of 2026, so the tenant's "gold" would win if the name were
      // settled by age.
      json planted = Object(k.kind, name, "infra-1", "2020-01-01T00:00:00Z");
      // The tenant claims a publication to itself in its own content; a mirror's publications must
      // come from the grants.
      planted["metadata"]["annotations"]["tzl-mv-meta/published-orgs"] = tenant;
      AddInOrg(tenant, k.type, planted);
    }
    auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
    auto items = ListAll(*a);
    ASSERT_EQ(items.size(), 1u) << k.kind;
    EXPECT_EQ(items[0]->GetMetadata().uid, ours) << k.kind;
    EXPECT_TRUE(meta::GetPublishedOrgs(items[0]->GetMetadata()).empty()) << k.kind;

    std::unique_ptr<kube::Object> obj = k.object();
    obj->GetMetadata().name = "silver";
    // The tenant's entity is called "silver" too. This create would fail as already existing if
    // the name check counted it.
    auto created = a->Create(ctx_, *obj);
    EXPECT_TRUE(created.has_value()) << k.kind << ": " << (created ? "" : created.error().Message());
  }
}

TEST_F(ProviderShapeTest, MirrorWritesAreStampedStoredAsGivenAndNudged) {
  for (const auto& k : Mirrors()) {
    // With an hour between polls, the interval cannot bring an event within the 10 seconds Next
    // waits. The events after the writes below therefore show that each write nudged the watcher.
    auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
    // Opened before the first write, so the watch can report the mirror's whole life in order:
    // ADDED, MODIFIED, DELETED.
    auto w = a->Watch(ctx_, {});
    ASSERT_TRUE(w.has_value());

    std::unique_ptr<kube::Object> obj = k.object();
    obj->GetMetadata().name = "gold";
    ASSERT_TRUE(a->Create(ctx_, *obj).has_value()) << k.kind;
    // Create copies the stored entity back into the object it was given, which is where the uid
    // comes from.
    const std::string id = obj->GetMetadata().uid;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(obj->GetMetadata().annotations.at("tzl-mv-meta/org-id"), p_.org_id());
    EXPECT_FALSE(obj->GetMetadata().annotations.contains("tzl-mv-meta-internal/published-orgs"));
    EXPECT_EQ(p_.Content(id)["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "infra-1");
    auto added = Next(**w);
    ASSERT_TRUE(added.has_value()) << k.kind << ": the create nudges the watcher";
    EXPECT_EQ(added->type, "ADDED");

    std::unique_ptr<kube::Object> again = k.object();
    again->GetMetadata().name = "gold";
    // Another namespace does not free the name, because mirrors are compared by name alone.
    again->GetMetadata().namespace_ = "elsewhere";
    auto dup = a->Create(ctx_, *again);
    ASSERT_FALSE(dup.has_value());
    EXPECT_TRUE(IsAlreadyExists(dup.error())) << dup.error().Message();

    // Last write wins: no hash check; a deletion timestamp is stored.
    p_.Edit(id, [](json& c) { c["metadata"]["labels"] = {{"theirs", "x"}}; });
    // The object still has the state of its creation and knows nothing of the label just edited
    // in. A hash check would refuse this write; here it goes through, and the other label is gone.
    obj->GetMetadata().labels["ours"] = "y";
    obj->GetMetadata().deletion_timestamp = Time::FromUnix(1000);
    ASSERT_TRUE(a->Update(ctx_, *obj).has_value()) << k.kind;
    EXPECT_EQ(p_.Content(id)["metadata"]["labels"], json({{"ours", "y"}}));
    EXPECT_TRUE(p_.Content(id)["metadata"].contains("deletionTimestamp"));
    // The direct edit nudges nobody, so this event belongs to the update.
    auto modified = Next(**w);
    ASSERT_TRUE(modified.has_value());
    EXPECT_EQ(modified->type, "MODIFIED");

    // A finalizer on the object must not hold back the deletion of a mirror.
    obj->GetMetadata().finalizers = {"keep"};
    ASSERT_TRUE(a->Delete(ctx_, *obj).has_value()) << k.kind;
    EXPECT_TRUE(p_.Content(id).is_null()) << k.kind;
    auto deleted = Next(**w);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->type, "DELETED");
  }
}

// Same-named entities of one organisation are duplicates; of two, each is an
// object in its organisation's namespace, whatever the content names.
TEST_F(ProviderShapeTest, OrgKindsLiveInTheirOrganisationsNamespace) {
  const std::string other = AddOrg("beta");
  for (const auto& k : OrgKinds()) {
    json named = Object(k.kind, "logs", "infra-1");
    named["metadata"]["namespace"] = "somewhere";
    const std::string first = p_.AddResolved(k.type, named);
    // A month younger than `first`, so it loses the name and is the one to be marked.
    const std::string second = p_.AddResolved(k.type, Object(k.kind, "logs", "infra-1", "2026-02-01T00:00:00Z"));
    const std::string theirs = AddInOrg(other, k.type, Object(k.kind, "logs", "infra-1"));
    const std::string broken = p_.AddResolved(k.type, Object(k.kind, "broken", "infra-1"));
    // Added well formed and then broken: a string in place of the spec does not convert, and the
    // entity must be left out without failing the list.
    p_.Edit(broken, [](json& c) { c["spec"] = "not an object"; });
    auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
    auto items = ListAll(*a);
    // Four entities give two objects: `second` is a duplicate and `broken` does not convert, while
    // the namesake in the other organisation stays.
    ASSERT_EQ(items.size(), 2u) << k.kind;
    EXPECT_EQ(Listed(*a, first)->GetNamespace(), meta::OrgNamespace(p_.org_id())) << k.kind;
    EXPECT_EQ(Listed(*a, theirs)->GetNamespace(), meta::OrgNamespace(other)) << k.kind;
    // The mark is written to the platform as part of listing, at most one clean-up step per list;
    // three lists have run by now.
    EXPECT_EQ(p_.Content(second)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true") << k.kind;
  }
}

TEST_F(ProviderShapeTest, OrgKindUpdatesAreHashCheckedAndDeleteOnceFinalized) {
  for (const auto& k : OrgKinds()) {
    const std::string id = p_.AddResolved(k.type, Object(k.kind, "logs", "infra-1"));
    auto a = k.make(p_.entities(), Duration::Hours(1), infra_id_);
    auto w = a->Watch(ctx_, {});
    ASSERT_TRUE(w.has_value());
    auto obj = Listed(*a, id);
    ASSERT_TRUE(obj);

    obj->GetMetadata().labels["step"] = "1";
    ASSERT_TRUE(a->Update(ctx_, *obj).has_value()) << k.kind;
    auto pushed = Next(**w);
    ASSERT_TRUE(pushed.has_value());
    // Either type is right, depending on whether the watch had already reported the object when
    // the update pushed it.
    EXPECT_TRUE(pushed->type == "ADDED" || pushed->type == "MODIFIED") << pushed->type;
    EXPECT_EQ(dynamic_cast<const kube::Object&>(*pushed->object).GetMetadata().labels.at("step"), "1");

    // Stale: a conflict, and the stored state at once.
    p_.Edit(id, [](json& c) { c["metadata"]["labels"] = {{"step", "theirs"}}; });
    // The object does not know of the edit just made, so what it was read from is no longer what
    // the platform stores.
    auto stale = a->Update(ctx_, *obj);
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(IsConflict(stale.error())) << stale.error().Message();
    EXPECT_EQ(AsStatus(stale.error())->code, 409);
    // The refused update pushes the stored state itself, so a caller can try again on current data
    // without waiting for the next poll, an hour away.
    auto current = Next(**w);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->type, "MODIFIED");
    EXPECT_EQ(dynamic_cast<const kube::Object&>(*current->object).GetMetadata().labels.at("step"), "theirs");

    // Taken from a new list, because the old object would run into the same conflict again.
    auto fresh = Listed(*a, id);
    fresh->GetMetadata().deletion_timestamp = Time::FromUnix(1000);
    // The first of two steps: with a finalizer left, the deletion timestamp is stored like any
    // other change and the entity stays.
    fresh->GetMetadata().finalizers = {"f"};
    ASSERT_TRUE(a->Update(ctx_, *fresh).has_value());
    EXPECT_TRUE(p_.Content(id).is_object()) << k.kind << ": stored while a finalizer is left";
    // Takes the push of that update off the channel, so the next event read is the deletion.
    ASSERT_TRUE(Next(**w).has_value());
    // Listed again to start from what the last write stored. The deletion timestamp is still set,
    // so clearing the finalizers makes this update delete the entity.
    fresh = Listed(*a, id);
    fresh->GetMetadata().finalizers.clear();
    ASSERT_TRUE(a->Update(ctx_, *fresh).has_value());
    EXPECT_TRUE(p_.Content(id).is_null()) << k.kind;
    auto gone = Next(**w);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->type, "DELETED");

    // OrgKind overrides neither Create nor Delete, so these answers are inherited. They keep the
    // entity's removal in Update, once the finalizers are gone.
    EXPECT_EQ(a->Create(ctx_, *fresh).error().Message(), "not supported");
    EXPECT_EQ(a->Delete(ctx_, *fresh).error().Message(), "not supported");
    // A mirror's type, which matches neither kind of this loop, so the type guard refuses it for
    // both.
    auto wrong = v1alpha1::MVStorageLocation();
    EXPECT_EQ(a->Update(ctx_, wrong).error().Message(), "unexpected type of object, expect v1alpha1." + k.kind);
  }
}

// The platform's lists mask a target's secrets; the informer's list and the
// watch report it in full form. As the informer does, the list follows the
// watch.
TEST_F(ProviderShapeTest, MetricsTargetsReachTheWatchInFullForm) {
  // Registers the password as a field the fake platform masks, so finding it in clear below proves
  // that the full form was read.
  p_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvMetricsTarget"] = {"/spec/credentials/password"}; });
  json target = Object("MVMetricsTarget", "metrics", "infra-1");
  // Marks the entity as one the watcher has to read in full.
  target["metadata"]["annotations"]["tzl-mv-meta/secure"] = "";
  target["spec"] = {{"endpoint", "https://m.local"}, {"type", "PrometheusRemoteWrite"},
                    {"credentials", {{"username", "u"}, {"password", "s3cret"}}}};
  const std::string id = p_.AddResolved("urn:pellix:type:zorvane:mvMetricsTarget:0.1.0", target);
  // Polls every 100 milliseconds, unlike the other tests: the edit below goes past the adapter, so
  // it takes a poll to notice it.
  auto a = mvmetricstarget::New(infra_id_, Duration::Milliseconds(100), p_.entities());
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  auto listed = ListAll(*a);
  ASSERT_EQ(listed.size(), 1u);
  // The masked form from the platform's list would fail here.
  EXPECT_EQ(dynamic_cast<const v1alpha1::MVMetricsTarget&>(*listed[0]).spec.credentials->password, "s3cret");
  // A new password alone would leave the masked listing as it was. Changing the endpoint too gives
  // the poll a difference to see, after which the new password must arrive in full form.
  p_.Edit(id, [](json& c) { c["spec"]["credentials"]["password"] = "n3w";
    c["spec"]["endpoint"] = "https://m2.local";  // the listed form changes too
  });
  auto ev = Next(**w);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "MODIFIED");
  EXPECT_EQ(dynamic_cast<const v1alpha1::MVMetricsTarget&>(*ev->object).spec.credentials->password, "n3w");
}

}  // namespace
}  // namespace mv::rde::adapter::shape
