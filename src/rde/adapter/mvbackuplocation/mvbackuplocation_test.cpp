/*
 * Checks the location adapter against the fake platform, whose lists mask the secret key just as
 * the adapter must expect. Tests seed entities, call List, Watch or Update, then look both at the
 * returned objects and at the stored content. Between them they follow a location from masked
 * listing to full form, through name conflicts and deletion marks, to a refusal written and
 * withdrawn. Injected faults and a replaced behavior show what happens when a listing or a
 * full-form fetch goes wrong.
 */
#include "rde/adapter/mvbackuplocation/mvbackuplocation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup_location.h"
#include "rdetest/adapter_reads.h"
#include "rdetest/platform.h"

namespace mv::rde::adapter::mvbackuplocation {
namespace {

using nlohmann::json;
using pellix::v1alpha1::MVBackupLocation;
using namespace std::chrono_literals;

constexpr const char* kType = "urn:pellix:type:zorvane:mvBackupLocation:0.1.0";

// Holds the secret in plain, "SK", so a test can tell a full form from a listed one, where the
// value reads "******".
json Location(const std::string& name, const std::string& ns) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVBackupLocation"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"storage",
             {{"s3",
               {{"bucket", "backups"}, {"endpoint", "https://s3.local"}, {"accessKeyID", "AK"},
                {"secretAccessKey", "SK"}}}}}}}};
}

class MVBackupLocationAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declares the key a secure field, which makes the fake mask it in lists. Without this the
    // full-form checks would pass even if nothing were fetched.
    p_.fake().With([](testing::tzl::State& s) {
      s.secure_fields["mvBackupLocation"] = {"/spec/storage/s3/secretAccessKey"};
    });
  }

  Context ctx_ = Context::Background();
  rdetest::Platform p_;
};

TEST_F(MVBackupLocationAdapterTest, ListsLocationsInFullAndSplitsNamesakesAcrossNamespaces) {
  // The stored content names another owner: the platform's record holds.
  json forged = Location("s3", "a");
  forged["metadata"]["annotations"] = {{"tzl-mv-meta/entity-owner-id", "urn:pellix:user:mallory"}};
  const std::string id = p_.AddResolved(kType, forged);
  // Same name as the first but another namespace, so it has to lose "s3" and be marked, although
  // the two would not clash as plain cluster objects.
  const std::string dup = p_.AddResolved(kType, Location("s3", "b"));
  auto a = New(p_.entities(), Duration::Hours(1));
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ((*l)->Items.size(), 1u);
  const auto& loc = dynamic_cast<const MVBackupLocation&>(*(*l)->Items[0]);
  EXPECT_EQ(loc.metadata.uid, id);
  EXPECT_EQ(loc.metadata.namespace_, "a");
  EXPECT_EQ(loc.spec.storage.s3.secret_access_key, "SK") << "the informer's list holds full forms only";
  EXPECT_EQ(loc.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id()) << "the platform's owner";
  EXPECT_EQ(loc.metadata.annotations.at("tzl-mv-meta/org-id"), p_.org_id());
  EXPECT_EQ(p_.Content(dup)["metadata"]["annotations"]["tzl-mv-meta/conflict"], "true");

  // Create takes a mutable object, so the const listed one is copied first.
  MVBackupLocation write = loc;
  EXPECT_EQ(a->Create(ctx_, write).error().Message(), "not supported");
  EXPECT_EQ(a->Delete(ctx_, write).error().Message(), "not supported");

  // Fails the type listing itself, not the full-form fetch. The whole List must then fail, with a
  // status error that still names the kind.
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(500).On("GET", "/cloudapi/1.0.0/entities/types/"));
  auto failed = a->List(ctx_, {});
  ASSERT_FALSE(failed.has_value());
  const KubeStatus* st = AsStatus(failed.error());
  ASSERT_NE(st, nullptr) << failed.error().Message();
  ASSERT_TRUE(st->details.has_value());
  EXPECT_EQ(st->details->kind, "MVBackupLocation");
}

// The operator's refusal of a location reaches the entity's status, and
// goes once the location is taken again; nothing else of the object is
// stored: not an edit of the spec, nor the list's mask over the secret.
TEST_F(MVBackupLocationAdapterTest, AnUpdateTellsTheRefusalAndStoresNothingElse) {
  const std::string id = p_.AddResolved(kType, Location("s3", "a"));
  auto a = New(p_.entities(), Duration::Hours(1));
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  ASSERT_EQ((*l)->Items.size(), 1u);
  MVBackupLocation refused = dynamic_cast<const MVBackupLocation&>(*(*l)->Items[0]);
  // An edit the tenant never made: the stored bucket must still read "backups" after the update,
  // which shows that the spec is not sent along.
  refused.spec.storage.s3.bucket = "not-the-tenants";
  refused.status.conditions.push_back({.type = "ReconcileSucceeded",
                                       .status = "False",
                                       .reason = "Refused",
                                       .message = "already associated with a different object"});
  ASSERT_TRUE(a->Update(ctx_, refused).has_value());
  json stored = p_.Content(id);
  ASSERT_EQ(stored["status"]["conditions"].size(), 1u) << stored.dump();
  EXPECT_EQ(stored["status"]["conditions"][0]["reason"], "Refused");
  EXPECT_EQ(stored["status"]["conditions"][0]["message"], "already associated with a different object");
  EXPECT_EQ(stored["spec"]["storage"]["s3"]["bucket"], "backups");
  EXPECT_EQ(stored["spec"]["storage"]["s3"]["secretAccessKey"], "SK");

  // With its conditions cleared the object holds no refusal, so Update takes the branch that
  // removes the stored one. The copy still has the changed bucket, which must stay unstored here
  // too.
  MVBackupLocation taken = refused;
  taken.status.conditions.clear();
  ASSERT_TRUE(a->Update(ctx_, taken).has_value());
  stored = p_.Content(id);
  // Removing the last condition may leave an empty list or no list at all, and either is accepted.
  const json::json_pointer conditions("/status/conditions");
  EXPECT_TRUE(!stored.contains(conditions) || stored[conditions].empty()) << stored.dump();
  EXPECT_EQ(stored["spec"]["storage"]["s3"]["secretAccessKey"], "SK");
}

// A location whose content is marked deleted (the README's way to delete
// one) has no finalizer to wait for: it is deleted, as the API server
// deletes such an object, and left out of the list, and its name is free
// for a namesake at the next list. A finalizer left keeps it, as does no
// mark.
TEST_F(MVBackupLocationAdapterTest, AMarkedLocationWithoutFinalizersIsDeleted) {
  // One stored location and whether listing should delete it. Null finalizers leave the key out of
  // the content, while an empty array writes it, and both must count as having none.
  struct Case {
    const char* name;
    bool marked;
    json finalizers;  // null: none given
    bool deleted;
  };
  const Case cases[] = {
      {"marked", true, nullptr, true},
      {"marked, finalizers emptied", true, json::array(), true},
      {"marked, a finalizer left", true, json::array({"tenants-hold"}), false},
      {"not marked", false, nullptr, false},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // The number in the name is the case's index, loc-0 to loc-3, because ids grows by one per
    // round. The final loop relies on this to match names, ids and cases.
    json loc = Location(std::string("loc-") + std::to_string(ids.size()), "a");
    if (c.marked) loc["metadata"]["deletionTimestamp"] = "2026-12-17T17:00:00Z";
    if (!c.finalizers.is_null()) loc["metadata"]["finalizers"] = c.finalizers;
    ids.push_back(p_.AddResolved(kType, loc));
  }
  // The holder of a name, and its namesake in another namespace, held off.
  const std::string holder = p_.AddResolved(kType, Location("s3", "a"));
  auto a = New(p_.entities(), Duration::Hours(1));
  // Listed once before b/s3 exists, so a/s3 already holds the name when its rival arrives.
  ASSERT_TRUE(a->List(ctx_, {}).has_value());
  p_.AddResolved(kType, Location("s3", "b"));
  auto first = a->List(ctx_, {});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  for (const auto& o : (*first)->Items) EXPECT_NE(o->GetNamespace() + "/" + o->GetName(), "b/s3");
  // Marks the holder without giving it finalizers, so the next listing has to delete it just like
  // the first two cases.
  p_.Edit(holder, [](json& c) { c["metadata"]["deletionTimestamp"] = "2026-12-17T17:00:00Z"; });

  // This listing deletes the holder. b/s3 is not asserted here, since the name is promised free
  // from the listing after it.
  auto l = a->List(ctx_, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  std::set<std::string> listed;
  for (const auto& o : (*l)->Items) listed.insert(o->GetNamespace() + "/" + o->GetName());
  // Expects loc-0 and loc-1 gone from both platform and list, and loc-2 and loc-3 present in both.
  // Checking the two sides together catches a location that is hidden but not deleted.
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(p_.Content(ids[i]).is_null(), cases[i].deleted);
    EXPECT_EQ(listed.contains("a/loc-" + std::to_string(i)), !cases[i].deleted);
  }
  EXPECT_TRUE(p_.Content(holder).is_null());
  // The holder was gone before this listing began, so b/s3 must now take the name and appear.
  auto next = a->List(ctx_, {});
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  listed.clear();
  for (const auto& o : (*next)->Items) listed.insert(o->GetNamespace() + "/" + o->GetName());
  EXPECT_TRUE(listed.contains("b/s3")) << "the name is not free";
}

// Every location reaches the cache in full, whatever its annotations; one
// whose fetch failed in the informer's list (which follows the watch) is
// tried again by the watch.
TEST_F(MVBackupLocationAdapterTest, TheWatchReportsEveryLocationInFull) {
  const std::string id = p_.AddResolved(kType, Location("s3", "a"));
  // Fails one full-form fetch of this entity; the following one succeeds, as the count of two
  // requests at the end confirms.
  p_.fake().InjectFault(testing::tzl::Fault::ServerError(500).On("POST", "/cloudapi/1.0.0/entities/" + id + "/behaviors/"));
  // A short interval brings the watch's next pass, and with it the second fetch, within the time
  // the test waits for an event.
  auto a = New(p_.entities(), Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  // Runs after Watch and before any event is read, so this listing's fetch is the one that meets
  // the fault. The location is left out instead of being listed with a masked key.
  auto listed = a->List(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE((*listed)->Items.empty()) << "held back until its full form is read";
  auto ev = rdetest::NextEvent(**w);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "ADDED");
  const auto& full = dynamic_cast<const MVBackupLocation&>(*ev->object);
  EXPECT_EQ(full.spec.storage.s3.secret_access_key, "SK");
  EXPECT_EQ(full.metadata.uid, id);
  EXPECT_EQ(full.metadata.annotations.at("tzl-mv-meta/entity-owner-id"), p_.ann_id()) << "the platform's owner";
  EXPECT_EQ(p_.fake().CountRequests("POST", "/cloudapi/1.0.0/entities/" + id + "/behaviors/"), 2u)
      << "the list's failed fetch, then the watch's";
}

// A fetch that succeeds but returns no entity is treated unlike a failed one: the location stays
// in the list with its masked key, where a failure would hold it back.
TEST_F(MVBackupLocationAdapterTest, AResultWithoutTheEntityLeavesTheListedObject) {
  p_.AddResolved(kType, Location("s3", "a"));
  p_.fake().With([](testing::tzl::State& s) {
    // Replaces the full-entity behavior with one whose task result is valid JSON but has no entity
    // in it.
    s.behaviors["urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1"] = [](const auto&) {
      testing::tzl::TaskRecord t;
      t.result_content = R"({"other": 1})";
      return t;
    };
  });
  auto a = New(p_.entities(), Duration::Milliseconds(100));
  auto w = a->Watch(ctx_, {});
  ASSERT_TRUE(w.has_value());
  auto listed = a->List(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->Items.size(), 1u);
  EXPECT_EQ(dynamic_cast<const MVBackupLocation&>(*(*listed)->Items[0]).spec.storage.s3.secret_access_key, "******");
}

}  // namespace
}  // namespace mv::rde::adapter::mvbackuplocation
