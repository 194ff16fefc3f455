/*
 * Exercises ServerSideApply and RecordUpdate against the built-in Deployment schema, mostly by
 * chaining calls. A first apply produces a live object with its ownership entries, and later
 * applies by the same or another manager start from that result. The assertions look at both the
 * merged values and the managedFields list, because a wrong owner often shows up only in the next
 * call. The helpers fix the schema, scope and timestamp so that the tests vary only configuration,
 * manager and force.
 */
#include "apiserver/apply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;

// The static pointer owns the schema for the whole run, which keeps the returned raw pointer valid
// in each test.
const Schema* Deployment() {
  static SchemaPtr s = BuiltinSchema("apps", "Deployment");
  return s.get();
}

json Applied(const char* text) { return json::parse(text); }

// The time is constant, so results do not depend on the clock. A null live object means creation.
Result<json> Apply(const json* live, const json& cfg, const std::string& manager, bool force = false) {
  ApplyOptions opts;
  opts.manager = manager;
  opts.force = force;
  opts.scope.has_status = true;
  opts.now = "2026-01-01T00:00:00Z";
  return ServerSideApply(live, cfg, Deployment(), opts);
}

// Gives "manager/operation" strings in stored order, which lets a test check the order of the
// entries as well as their presence.
std::vector<std::string> ManagersOf(const json& obj) {
  std::vector<std::string> out;
  for (const auto& e : obj["metadata"]["managedFields"]) {
    out.push_back(e["manager"].get<std::string>() + "/" + e["operation"].get<std::string>());
  }
  return out;
}

// The shared starting configuration: it owns the app label, the replica count and one container
// identified by its name. Several tests rely on replicas being 2 here.
const char* kFirst = R"({"apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "d", "labels": {"app": "web"}},
  "spec": {"replicas": 2, "template": {"spec": {"containers": [{"name": "app", "image": "app:1"}]}}}})";

TEST(ServerSideApply, RecordsFieldsV1) {
  auto out = Apply(nullptr, Applied(kFirst), "ops");
  ASSERT_TRUE(out) << out.error().Message();
  const json& entry = (*out)["metadata"]["managedFields"][0];
  EXPECT_EQ(entry["manager"], "ops");
  EXPECT_EQ(entry["operation"], "Apply");
  EXPECT_EQ(entry["fieldsType"], "FieldsV1");
  // The container is addressed by its key, not its position, and "." stands for the item itself.
  // The API version, kind and object name are absent from the owned fields.
  EXPECT_EQ(entry["fieldsV1"], json::parse(R"({
    "f:metadata": {"f:labels": {"f:app": {}}},
    "f:spec": {"f:replicas": {},
               "f:template": {"f:spec": {"f:containers": {"k:{\"name\":\"app\"}": {".": {}, "f:image": {}, "f:name": {}}}}}}})"));
  auto fs = FieldSet::FromFieldsV1(entry["fieldsV1"]);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->ToFieldsV1(), entry["fieldsV1"]);
  // Default options carry no manager name, which is refused before anything is merged.
  EXPECT_TRUE(IsBadRequest(ServerSideApply(nullptr, Applied(kFirst), Deployment(), ApplyOptions{}).error()));
}

TEST(ServerSideApply, ConflictsUnlessForced) {
  auto live = Apply(nullptr, Applied(kFirst), "ops");
  ASSERT_TRUE(live);
  json other = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
                           "spec": {"replicas": 5}})");
  auto conflict = Apply(&*live, other, "autoscaler");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  const KubeStatus* st = AsStatus(conflict.error());
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->details);
  ASSERT_EQ(st->details->causes.size(), 1u);
  EXPECT_EQ(st->details->causes[0].type, "FieldManagerConflict");
  // Only replicas is reported: the second configuration also repeats the object name, but that is
  // not an owned field and its value does not change.
  EXPECT_EQ(st->details->causes[0].field, ".spec.replicas");
  EXPECT_EQ(st->message, "Apply failed with 1 conflict: conflict with \"ops\" using apps/v1: .spec.replicas");

  // The same value is shared ownership, not a conflict.
  json same = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
                          "spec": {"replicas": 2}})");
  auto shared = Apply(&*live, same, "autoscaler");
  ASSERT_TRUE(shared) << shared.error().Message();
  // The existing entry keeps its place and the new manager's entry is appended after it.
  EXPECT_EQ(ManagersOf(*shared), (std::vector<std::string>{"ops/Apply", "autoscaler/Apply"}));

  // Force removes replicas from the ops entry and gives it to autoscaler with the value 5.
  // Applying 2 as ops afterwards therefore changes a field that only autoscaler owns.
  auto forced = Apply(&*live, other, "autoscaler", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)["spec"]["replicas"], 5);
  // ops lost the field: applying its old config again now conflicts the other way.
  auto back = Apply(&*forced, Applied(kFirst), "ops");
  ASSERT_FALSE(back);
  EXPECT_TRUE(IsConflict(back.error()));
}

TEST(ServerSideApply, DropsFieldsNoLongerApplied) {
  auto live = Apply(nullptr, Applied(kFirst), "ops");
  ASSERT_TRUE(live);
  json second = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"template": {"spec": {"containers": [{"name": "app", "image": "app:2"}]}}}})");
  auto out = Apply(&*live, second, "ops");
  ASSERT_TRUE(out) << out.error().Message();
  // Both replicas and the app label were in the first field set and are missing from the second,
  // and no other manager holds them, so both leave the object.
  EXPECT_FALSE((*out)["spec"].contains("replicas"));
  EXPECT_FALSE((*out)["metadata"]["labels"].contains("app"));
  EXPECT_EQ((*out)["spec"]["template"]["spec"]["containers"][0]["image"], "app:2");

  // A field someone else also owns stays when one owner lets go.
  auto shared = Apply(&*live, Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
                                          "spec": {"replicas": 2}})"),
                      "autoscaler");
  ASSERT_TRUE(shared);
  // Here autoscaler still owns replicas, so ops letting go of it only shrinks the ops entry and
  // the value 2 survives.
  auto kept = Apply(&*shared, second, "ops");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["spec"]["replicas"], 2);
}

TEST(ServerSideApply, DropsParentsTheDropLeavesEmpty) {
  json first = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"replicas": 1, "strategy": {"rollingUpdate": {"maxSurge": 1}}}})");
  auto live = Apply(nullptr, first, "ops");
  ASSERT_TRUE(live);
  auto out = Apply(&*live, Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"replicas": 1}})"), "ops");
  ASSERT_TRUE(out) << out.error().Message();
  // Dropping maxSurge empties rollingUpdate, which in turn empties strategy; comparing the whole
  // spec proves that no empty object is left behind.
  EXPECT_EQ((*out)["spec"], json::parse(R"({"replicas": 1})"));
  EXPECT_EQ((*out)["metadata"]["name"], "d");

  // A parent that still holds another's field stays, with that field.
  auto shared = Apply(&*live, Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"strategy": {"rollingUpdate": {"maxUnavailable": 0}}}})"), "other");
  ASSERT_TRUE(shared);
  auto kept = Apply(&*shared, Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"replicas": 1}})"), "ops");
  ASSERT_TRUE(kept);
  // The other manager owns maxUnavailable, so only maxSurge is removed and both enclosing objects
  // remain.
  EXPECT_EQ((*kept)["spec"]["strategy"], json::parse(R"({"rollingUpdate": {"maxUnavailable": 0}})"));
}

TEST(ServerSideApply, KeepsParentsOfFieldsStillApplied) {
  // An entry migrated from an Update holds parents as members ("."); letting
  // go of the parent must not remove children the new config still sets.
  json live = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"replicas": 1, "selector": {"matchLabels": {"app": "web"}}}})");
  ASSERT_TRUE(RecordUpdate(json(), live, Deployment(), {true, false}, "ops", "t"));
  // Relabelling the entry makes the next apply see it as this manager's own earlier set. Left as
  // an Update it would count as another owner, and replicas would be kept.
  live["metadata"]["managedFields"][0]["operation"] = "Apply";
  json cfg = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"selector": {"matchLabels": {"app": "web"}}}})");
  auto out = Apply(&live, cfg, "ops");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)["spec"]["selector"]["matchLabels"]["app"], "web");
  EXPECT_FALSE((*out)["spec"].contains("replicas"));
}

TEST(ServerSideApply, MergesKeyedListItems) {
  auto live = Apply(nullptr, Applied(kFirst), "ops");
  ASSERT_TRUE(live);
  json sidecar = Applied(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
    "spec": {"template": {"spec": {"containers": [{"name": "side", "image": "side:1"}]}}}})");
  // The new container has a different name, so it touches nothing that ops owns: no force is
  // needed, and it is appended after the existing one.
  auto out = Apply(&*live, sidecar, "injector");
  ASSERT_TRUE(out) << out.error().Message();
  const json& c = (*out)["spec"]["template"]["spec"]["containers"];
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["name"], "app");
  EXPECT_EQ(c[1]["name"], "side");
}

TEST(ManagedFields, UpdateTakesOverChangedFields) {
  auto live = Apply(nullptr, Applied(kFirst), "ops");
  ASSERT_TRUE(live);
  json edited = *live;
  edited["spec"]["replicas"] = 3;
  ASSERT_TRUE(RecordUpdate(*live, edited, Deployment(), {true, false}, "kubectl-edit", "t"));
  ASSERT_EQ(ManagersOf(edited), (std::vector<std::string>{"ops/Apply", "kubectl-edit/Update"}));
  // The editor's entry holds just the field whose value differs between the two objects, not the
  // whole edited document.
  EXPECT_EQ(edited["metadata"]["managedFields"][1]["fieldsV1"], json::parse(R"({"f:spec": {"f:replicas": {}}})"));
  // ops no longer owns replicas, so re-applying 2 conflicts with the editor.
  auto conflict = Apply(&edited, Applied(kFirst), "ops");
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().Message().find("kubectl-edit"), std::string::npos);

  json created = Applied(R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "c"}, "data": {"a": "1"}})");
  // A null previous object stands for creation and there is no schema for this kind. The data map
  // is then recorded both as a member (".") and through its child.
  ASSERT_TRUE(RecordUpdate(json(), created, nullptr, {}, "kubectl-create", "t"));
  EXPECT_EQ(created["metadata"]["managedFields"][0]["fieldsV1"], json::parse(R"({"f:data": {".": {}, "f:a": {}}})"));
}

}  // namespace
}  // namespace mv::testing::apiserver
