/*
 * Runs the adapter against the fixture's fake platform and checks what it lists, what it writes
 * and what it refuses. Entities are planted straight into the platform, the adapter is built with
 * cluster id "c1", and results are read from its lists, from the stored content and from the
 * platform's log of requests. The log matters as much as the content, since a skipped write shows
 * only as a PUT that was not sent. A conflict is staged with a forwarding client that edits the
 * entity between the adapter's read and its write.
 */
#include "rde/adapter/mvcluster/mvcluster.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/cluster.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvcluster {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVCluster;

constexpr const char* kType = "urn:pellix:type:zorvane:mvCluster:0.1.2";

json Cluster(const std::string& name, const std::string& id = "c1") {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVCluster"},
          {"metadata",
           {{"name", name},
            {"creationTimestamp", "2026-01-01T00:00:00Z"},
            {"annotations", {{"tzl-mv-meta/cluster-id", id}, {"tzl-mv-meta/cluster-name", name}}}}}};
}

class MVClusterAdapterTest : public ::testing::Test {
 protected:
  // Counts the writes to one entity. An update that finds nothing changed still reads, so counting
  // requests of any method would not tell the two cases apart.
  size_t Puts(const std::string& id) { return p_.fake().CountRequests("PUT", "/cloudapi/1.0.0/entities/" + id); }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(MVClusterAdapterTest, ListsEveryResolvedEntityOfThisCluster) {
  const std::string pending = p_.AddResolved(kType, Cluster("pending"));
  // Added first but not yet resolved, so it must be missing from the first list; the last lines
  // resolve it and the count goes from 2 to 3.
  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(pending).state = "PRE_CREATED"; });
  const std::string one = p_.AddResolved(kType, Cluster("one"));
  p_.AddResolved(kType, Cluster("one"));
  p_.AddResolved(kType, Cluster("elsewhere", "c2"));
  auto a = New("c1", p_.entities());
  auto items = rdetest::ListAs<MVCluster>(*a);
  ASSERT_EQ(items.size(), 2u) << "both namesakes: the registration refuses to go on with two";
  EXPECT_EQ(items[0].metadata.uid, one);
  EXPECT_EQ(items[0].metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id());

  p_.fake().With([&](testing::tzl::State& s) { s.entities.at(pending).state = "RESOLVED"; });
  EXPECT_EQ(rdetest::ListAs<MVCluster>(*a).size(), 3u) << "listed once resolved";
}

// The status controller writes on every pass: a pass that changes nothing
// sends nothing, a change is written under the read's ETag.
TEST_F(MVClusterAdapterTest, UpdateWritesOnlyAChangeAndOnlyOverWhatItCompared) {
  const std::string id = p_.AddResolved(kType, Cluster("one"));
  auto a = New("c1", p_.entities());
  MVCluster c = rdetest::ListAs<MVCluster>(*a).at(0);
  c.status.provider = true;
  ASSERT_TRUE(a->Update(ctx_, c).has_value());
  ASSERT_EQ(Puts(id), 1u);
  EXPECT_FALSE(p_.fake().Requests().back().Header("If-Match").empty());
  ASSERT_TRUE(a->Update(ctx_, c).has_value());
  // A new adapter has no memory of the earlier write, so the skip must come from comparing with
  // the stored entity.
  ASSERT_TRUE(New("c1", p_.entities())->Update(ctx_, c).has_value());
  EXPECT_EQ(Puts(id), 1u) << "nothing changed since";
  EXPECT_EQ(p_.Content(id)["status"]["provider"], true);
  // The list adds the owner id to the object; the write must not carry it into the stored content.
  EXPECT_FALSE(p_.Content(id)["metadata"]["annotations"].contains("tzl-mv-meta/entity-owner-id"));

  // Another writer between the read and the write.
  class EditAfterRead final : public rdetest::ForwardingClient {
   public:
    EditAfterRead(rdetest::Platform& p, std::string id) : ForwardingClient(p.entities()), p_(p), id_(std::move(id)) {}
    Result<client::DefinedEntity> GetDefinedEntity(const Context& ctx, const std::string& id) override {
      auto e = ForwardingClient::GetDefinedEntity(ctx, id);
      // Edits only after the read has its result, so the adapter holds the older ETag and its PUT
      // must be refused.
      p_.Edit(id_, [](json& content) { content["spec"] = {{"note", "theirs"}}; });
      return e;
    }
    rdetest::Platform& p_;
    const std::string id_;
  } racing(p_, id);
  auto b = New("c1", racing);
  c.status.provider = false;
  auto r = b->Update(ctx_, c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConflict(r.error())) << r.error().Message();
  EXPECT_EQ(p_.Content(id)["spec"]["note"], "theirs");
  EXPECT_EQ(p_.Content(id)["status"]["provider"], true);
}

TEST_F(MVClusterAdapterTest, RefusesOtherKindsAndEveryOtherWrite) {
  auto a = New("c1", p_.entities());
  pellix::v1alpha1::MVInstance inst;
  // Empties the log so that the check below proves the type is refused before any request goes
  // out.
  p_.fake().ClearRequests();
  auto r = a->Update(ctx_, inst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type of object, expect v1alpha1.MVCluster");
  EXPECT_TRUE(p_.fake().Requests().empty());
  MVCluster c;
  EXPECT_EQ(a->Create(ctx_, c).error().Message(), "not supported");
  EXPECT_EQ(a->Delete(ctx_, c).error().Message(), "not supported");
}

}  // namespace
}  // namespace mv::rde::adapter::mvcluster
