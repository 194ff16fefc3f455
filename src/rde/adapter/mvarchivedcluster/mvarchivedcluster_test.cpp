#include "rde/adapter/mvarchivedcluster/mvarchivedcluster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "apis/pellix/v1alpha1/archived_cluster.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvarchivedcluster {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVArchivedCluster;
using namespace std::chrono_literals;

constexpr const char* kType = "urn:pellix:type:zorvane:mvArchivedCluster:0.1.0";

class MVArchivedClusterAdapterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Adapter() {
    return New(p_.entities(), Duration::Hours(1), [this] { return infra_; });
  }
  // An archive to create, owned by `owner` in acme.
  MVArchivedCluster Archive(const std::string& name, const std::string& owner) {
    MVArchivedCluster a;
    a.metadata.name = name;
    a.metadata.namespace_ = meta::OrgNamespace(p_.org_id());
    a.metadata.annotations["tzl-mv-meta/entity-owner-id"] = owner;
    a.metadata.annotations["tzl-mv-meta/org-id"] = p_.org_id();
    a.spec.solution_type = "BXR MySQL";
    return a;
  }
  Result<informer::cache::WatchEvent> Next(informer::cache::WatchInterface& w) {
    auto [ctx, cancel] = WithTimeout(ctx_, 10s);
    auto ev = w.ResultChan().Recv(ctx);
    cancel();
    return ev;
  }
  std::string OwnerOf(const std::string& id) {
    return p_.fake().With([&](testing::tzl::State& s) { return s.entities.at(id).owner_id; });
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
  std::string infra_ = "infra-1";
};

// The platform runs a create but its reply comes past the client's limit:
// each retry used to create another entity, leaving the earlier ones
// PRE_CREATED for good. The retry takes up the one the lost try made.
TEST(MVArchivedClusterLostReply, RetriesOfALostCreateLeaveOneEntity) {
  // The limit bounds every exchange, the login's too: short enough to keep the
  // test quick, long enough for any of them on a loaded machine under a
  // sanitizer. The create's reply comes later than it, whatever the load:
  // the client's clock starts before the platform's.
  rdetest::Platform p(Duration::Seconds(2));
  auto a = New(p.entities(), Duration::Hours(1), [] { return std::string("infra-1"); });
  auto archive = [&] {
    MVArchivedCluster arc;
    arc.metadata.name = "db1";
    arc.metadata.namespace_ = meta::OrgNamespace(p.org_id());
    arc.metadata.annotations["tzl-mv-meta/entity-owner-id"] = p.bob_id();
    arc.metadata.annotations["tzl-mv-meta/org-id"] = p.org_id();
    arc.metadata.annotations["tzl-mv-meta/mvinstance-id"] = "instance-1";
    return arc;
  };
  const Context ctx = Context::Background();
  p.fake().With([](testing::tzl::State& s) { s.slow_creates["mvArchivedCluster"] = std::chrono::milliseconds(2500); });
  MVArchivedCluster lost = archive();
  ASSERT_FALSE(a->Create(ctx, lost).has_value()) << "the reply came too late";
  MVArchivedCluster done = archive();
  auto r = a->Create(ctx, done);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto states = p.fake().With([](testing::tzl::State& s) {
    std::vector<std::string> out;
    for (const auto& [id, e] : s.entities) out.push_back(e.state);
    return out;
  });
  EXPECT_EQ(states, (std::vector<std::string>{"RESOLVED"}));
  EXPECT_EQ(p.fake().With([&](testing::tzl::State& s) { return s.entities.at(done.metadata.uid).owner_id; }),
            p.bob_id());
}

TEST_F(MVArchivedClusterAdapterTest, CreateNeedsTheOwnerAndOrganisationAndHandsTheEntityOver) {
  auto a = Adapter();
  MVArchivedCluster orphan = Archive("db1", p_.bob_id());
  orphan.metadata.annotations.erase("tzl-mv-meta/org-id");
  p_.fake().ClearRequests();
  auto refused = a->Create(ctx_, orphan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "owner or org cannot be found in entity");
  EXPECT_EQ(p_.fake().CountRequests("", "/cloudapi/"), 0u);

  MVArchivedCluster archive = Archive("db1", p_.bob_id());
  ASSERT_TRUE(a->Create(ctx_, archive).has_value());
  const std::string id = archive.metadata.uid;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(archive.metadata.namespace_, meta::OrgNamespace(p_.org_id()));
  EXPECT_EQ(OwnerOf(id), p_.bob_id());
  const json content = p_.Content(id);
  EXPECT_EQ(content["metadata"]["annotations"]["tzl-mv-meta/infra-id"], "infra-1");
  EXPECT_FALSE(content["metadata"]["annotations"].contains("tzl-mv-meta/entity-owner-id"));

  // The owner update is sent also when the owner is the session's user.
  MVArchivedCluster own = Archive("db2", p_.ann_id());
  p_.fake().ClearRequests();
  ASSERT_TRUE(a->Create(ctx_, own).has_value());
  EXPECT_EQ(p_.fake().CountRequests("PUT", "/cloudapi/1.0.0/entities/" + own.metadata.uid), 1u);

  MVArchivedCluster again = Archive("db1", p_.bob_id());
  auto dup = a->Create(ctx_, again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsAlreadyExists(dup.error())) << dup.error().Message();
}

// The record of one instance's archive, left out of the lists while its
// grants cannot be read (a restarted process never read them), then the
// archive of a second instance of that name: the second create used to take
// the first record as its own success, with an empty uid, and the second
// archive was handed to nobody. It meets the name taken instead. A create
// whose own grants cannot be read answers with its record all the same.
TEST_F(MVArchivedClusterAdapterTest, AnotherInstancesArchiveOfTheNameIsNeverThisCreatesSuccess) {
  MVArchivedCluster first = Archive("db1", p_.ann_id());
  first.metadata.annotations["tzl-mv-meta/mvinstance-id"] = "instance-1";
  ASSERT_TRUE(Adapter()->Create(ctx_, first).has_value());
  p_.fake().With([&](testing::tzl::State& s) { s.forbidden_grant_reads.insert(first.metadata.uid); });
  auto restarted = Adapter();
  auto listed = restarted->List(ctx_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_TRUE((*listed)->Items.empty()) << "the refused record is left out";

  MVArchivedCluster second = Archive("db1", p_.ann_id());
  second.metadata.annotations["tzl-mv-meta/mvinstance-id"] = "instance-2";
  auto r = restarted->Create(ctx_, second);
  ASSERT_FALSE(r.has_value()) << "took " << second.metadata.uid;
  EXPECT_TRUE(IsAlreadyExists(r.error())) << r.error().Message();
  EXPECT_EQ(p_.Content(first.metadata.uid)["metadata"]["annotations"]["tzl-mv-meta/mvinstance-id"], "instance-1");

  class RefusedGrants final : public rdetest::ForwardingClient {
   public:
    using ForwardingClient::ForwardingClient;
    Result<std::vector<client::AccessControl>> GetEntityAccessControlGrants(const Context&,
                                                                            const std::string& id) override {
      return Err(Error::New("no access to the grants of " + id));
    }
  };
  RefusedGrants refused(p_.entities());
  auto unread = New(refused, Duration::Hours(1), [this] { return infra_; });
  MVArchivedCluster third = Archive("db3", p_.bob_id());
  ASSERT_TRUE(unread->Create(ctx_, third).has_value());
  EXPECT_FALSE(third.metadata.uid.empty()) << "a success without the record's uid";
  EXPECT_EQ(OwnerOf(third.metadata.uid), p_.bob_id());
}

TEST_F(MVArchivedClusterAdapterTest, ListedArchivesCarryTheirFullControlUsersReadThroughTheCache) {
  const std::string id = p_.AddResolved(kType, {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                                                {"kind", "MVArchivedCluster"},
                                                {"metadata", {{"name", "db1"}, {"annotations", {{"tzl-mv-meta/infra-id", "infra-1"}}}}},
                                                {"spec", {{"solutionType", "BXR MySQL"}}}});
  p_.fake().With([&](testing::tzl::State& s) {
    s.entities.at(id).grants.push_back({"g1", "MembershipAccessControlGrant", "urn:pellix:accessLevel:FullControl",
                                        p_.bob_id()});
  });
  auto a = Adapter();
  for (int i = 0; i < 2; ++i) {
    auto l = a->List(ctx_, {});
    ASSERT_TRUE(l.has_value());
    ASSERT_EQ((*l)->Items.size(), 1u);
    EXPECT_EQ((*l)->Items[0]->GetMetadata().annotations.at("tzl-mv-meta-internal/fc-users"), p_.bob_id());
  }
  EXPECT_EQ(p_.fake().CountRequests("GET", "/cloudapi/1.0.0/entities/" + id + "/accessControls"), 1u);
}

// A delete of an archive without finalizers removes its entity, and the
// watch reports it deleted, not back again.
TEST_F(MVArchivedClusterAdapterTest, ADeletedArchiveStaysDeletedInTheWatch) {
  auto a = Adapter();
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  MVArchivedCluster archive = Archive("db1", p_.bob_id());
  ASSERT_TRUE(a->Create(ctx_, archive).has_value());
  auto added = Next(**w);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->type, "ADDED");

  ASSERT_TRUE(a->Delete(ctx_, archive).has_value());
  EXPECT_TRUE(p_.Content(archive.metadata.uid).is_null());
  auto deleted = Next(**w);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->type, "DELETED");
  EXPECT_EQ(dynamic_cast<const kube::Object&>(*deleted->object).GetName(), "db1");

  // The next event is the next write's, not the deleted archive again.
  MVArchivedCluster other = Archive("db2", p_.bob_id());
  ASSERT_TRUE(a->Create(ctx_, other).has_value());
  auto next = Next(**w);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->type, "ADDED");
  EXPECT_EQ(dynamic_cast<const kube::Object&>(*next->object).GetName(), "db2");
}

TEST_F(MVArchivedClusterAdapterTest, AnArchiveWithAFinalizerKeepsItsEntityWithTheDeletionTime) {
  auto a = Adapter();
  MVArchivedCluster archive = Archive("db1", p_.bob_id());
  archive.metadata.finalizers = {"finalizers.mvarchivedclusters.pellix.zorvane.com/deletion"};
  ASSERT_TRUE(a->Create(ctx_, archive).has_value());
  ASSERT_TRUE(a->Delete(ctx_, archive).has_value());
  const json content = p_.Content(archive.metadata.uid);
  ASSERT_TRUE(content.is_object());
  EXPECT_TRUE(content["metadata"].contains("deletionTimestamp"));
}

}  // namespace
}  // namespace mv::rde::adapter::mvarchivedcluster
