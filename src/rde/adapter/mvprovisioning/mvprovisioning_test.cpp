/*
 * Runs the adapter against the in-process fake platform and checks both what its calls return and
 * what they leave there: entity content, grants and request counts. Each test gets a fresh
 * platform from the fixture, seeds entities through an adapter's Create or directly, then polls
 * with List or a watch. Seeding directly lets a test choose the owner, cluster id and namespace
 * that Create would set itself. Adapters made in one test share the platform's entities, so names
 * and cluster ids decide whether they meet each other's work.
 */
#include "rde/adapter/mvprovisioning/mvprovisioning.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/provisioning.h"
#include "client/errors.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/holder_cluster.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvprovisioning {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVProvisioning;
using namespace std::chrono_literals;

// Used for entities seeded past the adapter. It has to agree with the kind and version "0.1.2"
// given to Base in the constructor, or the adapter would not list them.
constexpr const char* kType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";
constexpr const char* kSystem = "tzl-mv-system";

class MVProvisioningAdapterTest : public ::testing::Test {
 protected:
  // An empty tenant selects the provider role. The interval matters only to a test that starts a
  // watch, and the cluster id is fixed, so directly seeded entities need the annotation "c1" to be
  // in scope.
  std::shared_ptr<Client> Adapter(std::string tenant, Duration interval = Duration::Hours(1)) {
    return New("c1", std::move(tenant), p_.entities(), interval, kSystem);
  }
  // Every call returns the same name, so a second create in one test meets the first one's entity
  // unless the test renames it.
  MVProvisioning NewProvisioning() {
    MVProvisioning prov;
    prov.metadata.name = "tzl-mv-mysql";
    prov.metadata.namespace_ = kSystem;
    prov.spec.solution_type = "MySQL";
    return prov;
  }
  // Counts the matching grants instead of looking for one, so that a duplicate shows up as 2. A
  // grant for another member or at another level adds 0, and an unknown id throws from at().
  size_t ReadGrants(const std::string& id) {
    return p_.fake().With([&](testing::tzl::State& s) {
      size_t n = 0;
      for (const auto& g : s.entities.at(id).grants) {
        n += g.access_level_id == "urn:pellix:accessLevel:ReadOnly" && g.member_id == p_.org_id();
      }
      return n;
    });
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(MVProvisioningAdapterTest, CreateStampsTheClusterAndGrantsTheTenantRead) {
  auto tenant = Adapter(p_.org_id());
  MVProvisioning prov = NewProvisioning();
  ASSERT_TRUE(tenant->Create(ctx_, prov).has_value());
  // Create writes the platform's id back into the object it was given.
  const std::string id = prov.metadata.uid;
  EXPECT_EQ(prov.metadata.namespace_, kSystem);
  const json content = p_.Content(id);
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"], "c1");
  // Create passes an empty cluster name, which must leave the annotation out altogether.
  EXPECT_FALSE(content["metadata"]["annotations"].contains("tzl-mv-meta/cluster-name"));
  EXPECT_EQ(ReadGrants(id), 1u);

  MVProvisioning provider_prov = NewProvisioning();
  // Both roles work on the same cluster and session here, so under the first name this create
  // would end as AlreadyExists.
  provider_prov.metadata.name = "tzl-mv-bexar-hub";
  ASSERT_TRUE(Adapter("")->Create(ctx_, provider_prov).has_value());
  // All grants are counted, since ReadGrants would miss one made for another member or level.
  EXPECT_EQ(p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(provider_prov.metadata.uid).grants.size(); }),
            0u)
      << "the provider role grants nothing";
}

// A create whose grant failed leaves its entity; the retry meets it as
// AlreadyExists, which the controller counts as done, so the grant must be
// made then.
TEST_F(MVProvisioningAdapterTest, ARetriedCreateMakesSureOfTheGrant) {
  // Fails the first grant request without forwarding it, so the platform holds the entity but no
  // grant, and passes later ones through.
  class FailingGrant final : public rdetest::ForwardingClient {
   public:
    using ForwardingClient::ForwardingClient;
    Result<client::AccessControl> CreateEntityAccessControlGrant(const Context& ctx, const std::string& id,
                                                                 const std::string& type, const std::string& level,
                                                                 const std::string& member) override {
      if (fail_once_) {
        fail_once_ = false;
        return Err("the platform is unavailable");
      }
      return ForwardingClient::CreateEntityAccessControlGrant(ctx, id, type, level, member);
    }
    bool fail_once_ = true;
  } cli(p_.entities());
  auto a = New("c1", p_.org_id(), cli, Duration::Hours(1), kSystem);
  MVProvisioning prov = NewProvisioning();
  ASSERT_FALSE(a->Create(ctx_, prov).has_value());
  std::string id;
  // The failed Create returned before TakeCreated, so the id is taken from the fake: the last
  // entity in order is the one just made.
  p_.fake().With([&](testing::tzl::State& s) { id = s.entity_order.back(); });
  ASSERT_EQ(ReadGrants(id), 0u);

  MVProvisioning retry = NewProvisioning();
  // The name is found in the listing, so Create goes through ensureGrant and still reports
  // AlreadyExists.
  auto r = a->Create(ctx_, retry);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsAlreadyExists(r.error()));
  EXPECT_EQ(ReadGrants(id), 1u);
  // This time ensureGrant finds the grant and returns before creating one, so the count stays 1
  // and does not become 2.
  ASSERT_FALSE(a->Create(ctx_, retry).has_value());
  EXPECT_EQ(ReadGrants(id), 1u) << "made once";
}

// Only the operator creates provisionings: another user's entity, a
// namesake of its own included, is told so and never listed; of the
// operator's own namesakes the first holds the name and the other is
// marked. Every listed one lands in the system namespace.
TEST_F(MVProvisioningAdapterTest, ListsTheOperatorsOwnOneANameInTheSystemNamespaceAndDeletesWhateverItsFinalizers) {
  // Five entities come from this content: three named "p", the last of them another user's, and
  // two named "q", the last of them in cluster "c2". Only the first "p" and the first "q" may be
  // listed.
  json content = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                  {"kind", "MVProvisioning"},
                  {"metadata", {{"name", "p"}, {"namespace", "elsewhere"}, {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}},
                  {"spec", {{"solutionType", "MySQL"}}}};
  // Seeding order matters: the earlier of the operator's two namesakes is expected to hold the
  // name.
  const std::string held = p_.AddResolved(kType, content);
  const std::string second = p_.AddResolved(kType, content);
  const std::string bobs = p_.AddResolved(kType, content);
  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bobs).owner_id = p_.bob_id(); });
  content["metadata"]["name"] = "q";
  const std::string other = p_.AddResolved(kType, content);
  content["metadata"]["annotations"]["tzl-mv-meta/cluster-id"] = "c2";
  p_.AddResolved(kType, content);
  auto a = Adapter(p_.org_id());
  std::set<std::string> uids;
  // Repeated polls show that the choice of holder is stable and that a status already written is
  // not written again.
  for (int poll = 0; poll < 3; ++poll) {
    auto l = a->List(ctx_, {});
    ASSERT_TRUE(l.has_value());
    uids.clear();
    for (const auto& o : (*l)->Items) {
      EXPECT_EQ(o->GetNamespace(), kSystem);
      uids.insert(o->GetMetadata().uid);
    }
  }
  EXPECT_EQ(uids, (std::set<std::string>{held, other}));
  // Gives the first condition's reason, or an empty string for an entity that was never told
  // anything.
  auto reason = [&](const std::string& id) {
    const json c = p_.Content(id);
    const json* conds = c.contains("status") ? &c["status"]["conditions"] : nullptr;
    return conds && conds->is_array() && !conds->empty() ? (*conds)[0].value("reason", "") : std::string();
  };
  EXPECT_EQ(reason(bobs), "NotCreatedByTheOperator");
  EXPECT_EQ(reason(second), "NameHeldByAnotherEntity");
  EXPECT_EQ(p_.Content(second)["metadata"]["annotations"].value("tzl-mv-meta/conflict", ""), "true");
  EXPECT_EQ(reason(held), "");
  EXPECT_EQ(p_.fake().CountRequests("PUT", "/cloudapi/1.0.0/entities/" + bobs), 1u) << "told once";

  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value());
  // Copied from the listed object, so that the update and delete carry the uid of the entity they
  // are meant for.
  MVProvisioning doomed;
  for (const auto& o : (*l)->Items) {
    if (o->GetMetadata().uid == other) doomed = dynamic_cast<const MVProvisioning&>(*o);
  }
  // A deletion timestamp with no finalizers is the state in which Kubernetes lets an object go;
  // Update must still leave the entity in place.
  doomed.metadata.deletion_timestamp = Time::FromUnix(5);
  ASSERT_TRUE(a->Update(ctx_, doomed).has_value());
  EXPECT_TRUE(p_.Content(other).is_object()) << "an update never deletes";
  // A finalizer would hold back a Kubernetes deletion, but Delete goes straight to DirectDelete.
  doomed.metadata.finalizers = {"f"};
  ASSERT_TRUE(a->Delete(ctx_, doomed).has_value());
  EXPECT_TRUE(p_.Content(other).is_null());
}

// The operator's session user changes to another user of its organisation
// (a restart with a new token): the provisionings its record holds stay its
// own, and nothing of another user's without a record becomes so.
TEST_F(MVProvisioningAdapterTest, ANewSessionUserKeepsTheOperatorsProvisionings) {
  // Outlives both adapters, so the second one starts from the records the first one left.
  rdetest::HolderCluster cluster;
  auto first = Adapter(p_.org_id());
  // Set before Create, because this adapter never polls with List: the record has to come from the
  // create itself.
  first->SetHolders(cluster.Start());
  MVProvisioning prov = NewProvisioning();
  ASSERT_TRUE(first->Create(ctx_, prov).has_value());
  const std::string made = prov.metadata.uid;
  // Has a name of its own, so it is refused for its owner and not for a name conflict.
  json bobs = {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
               {"kind", "MVProvisioning"},
               {"metadata", {{"name", "tzl-mv-pg"}, {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}}}},
               {"spec", {{"solutionType", "PostgreSQL"}}}};
  const std::string bob = p_.AddResolved(kType, bobs);
  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(bob).owner_id = p_.bob_id(); });

  // Only the session user differs from the first adapter; cluster, tenant and namespace stay the
  // same.
  auto restarted = New("c1", p_.org_id(), p_.OperatorAs("carl"), Duration::Hours(1), kSystem);
  restarted->SetHolders(cluster.Start());
  for (int poll = 0; poll < 2; ++poll) {
    auto l = restarted->List(ctx_, {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    std::set<std::string> uids;
    for (const auto& o : (*l)->Items) uids.insert(o->GetMetadata().uid);
    // The new user does not own this entity and the tenant role has no provider clause, so it
    // passes written_by only through the recorded id and the matching organisation.
    EXPECT_EQ(uids, std::set<std::string>{made});
  }
  const json kept = p_.Content(made);
  EXPECT_FALSE(kept.contains("status") && kept["status"].contains("conditions")) << kept.dump();
  EXPECT_EQ(p_.Content(bob)["status"]["conditions"][0]["reason"], "NotCreatedByTheOperator");
  MVProvisioning again = NewProvisioning();
  auto r = restarted->Create(ctx_, again);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsAlreadyExists(r.error())) << "the old one is there: " << r.error().Message();
}

// Lists of the platform carry secure values masked; the informer's list and
// the watch hand them on in full. As the informer does, the list follows the
// watch (which compares its polls with it).
TEST_F(MVProvisioningAdapterTest, SecureValuesReachTheWatchInFullForm) {
  // Makes the fake mask this field in its lists, so a clear value can only come from a fetch of
  // the full form.
  p_.fake().With([](testing::tzl::State& s) { s.secure_fields["mvProvisioning"] = {"/spec/privateSecureValues"}; });
  const std::string id = p_.AddResolved(kType, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                         {"kind", "MVProvisioning"},
                         {"metadata",
                          {{"name", "p"},
                           {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}, {"tzl-mv-meta/secure", ""}}}}},
                         {"spec", {{"solutionType", "MySQL"}, {"privateSecureValues", {{"password", "s3cret"}}}}}});
  auto a = Adapter(p_.org_id(), Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  auto listed = a->List(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(dynamic_cast<const MVProvisioning&>(*(*listed)->Items[0]).spec.private_secure_values.at("password"),
            "s3cret");

  // The watch compares polls of masked lists, where a new password alone need not show; the
  // version makes the difference visible.
  p_.Edit(id, [](nlohmann::json& c) { c["spec"]["privateSecureValues"]["password"] = "n3w";
    c["spec"]["version"] = "8.4";  // the listed form changes too
  });
  // Bounds the wait at about a hundred poll intervals, so a missed change fails the test instead
  // of hanging it.
  auto [ctx, cancel] = WithTimeout(ctx_, 10s);
  auto ev = (*w)->ResultChan().Recv(ctx);
  cancel();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "MODIFIED");
  const auto& full = dynamic_cast<const MVProvisioning&>(*ev->object);
  EXPECT_EQ(full.spec.private_secure_values.at("password"), "n3w");
  // The seeded entity names no namespace, so this value comes from the adapter's conversion and
  // must survive the fetch of the full form.
  EXPECT_EQ(full.metadata.namespace_, kSystem) << "with the listed object's metadata";
}

}  // namespace
}  // namespace mv::rde::adapter::mvprovisioning
