/*
 * Checks the three patch functions against one Pod, covering both the merged result and the class
 * of error a bad patch gives. Strategic merge cases go through PodSchemaPatch, which supplies the
 * built-in Pod schema, while those that expect an error call the function directly. The Pod is
 * constant and each call returns a new value, so no case depends on an earlier one.
 */
#include "apiserver/patch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;

// Holds one list for each strategy: containers merge by name, finalizers merge as a set, and
// tolerations have no strategy and are replaced.
const json kPod = json::parse(R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {"name": "p", "labels": {"a": "1", "b": "2"}, "finalizers": ["x"]},
  "spec": {
    "containers": [
      {"name": "app", "image": "app:1", "env": [{"name": "A", "value": "1"}]},
      {"name": "side", "image": "side:1"}
    ],
    "tolerations": [{"key": "k1"}]
  }
})");

// Uses EXPECT because ASSERT works only in functions returning void. On failure the message is
// recorded and null comes back, so the caller's comparisons fail as well.
json PodSchemaPatch(const char* patch) {
  auto out = ApplyStrategicMergePatch(kPod, json::parse(patch), BuiltinSchema("", "Pod").get());
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : json();
}

TEST(MergePatch, MergesAndDeletes) {
  // Null removes label a, c is added and b stays; the empty list replaces both containers, as
  // merge patch knows no keys.
  auto out = ApplyMergePatch(kPod, json::parse(R"({"metadata": {"labels": {"a": null, "c": "3"}}, "spec": {"containers": []}})"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["metadata"]["labels"], json::parse(R"({"b": "2", "c": "3"})"));
  EXPECT_EQ((*out)["spec"]["containers"], json::array());
  EXPECT_TRUE(IsBadRequest(ApplyMergePatch(kPod, json::array()).error()));
}

TEST(JSONPatch, AppliesOperationsAndReportsFailures) {
  // Operations run in order on the same document, and "-" in a path means the end of the list.
  auto out = ApplyJSONPatch(kPod, json::parse(R"([
    {"op": "replace", "path": "/spec/containers/0/image", "value": "app:2"},
    {"op": "add", "path": "/metadata/finalizers/-", "value": "y"},
    {"op": "remove", "path": "/metadata/labels/b"},
    {"op": "test", "path": "/metadata/name", "value": "p"}
  ])"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)["spec"]["containers"][0]["image"], "app:2");
  EXPECT_EQ((*out)["metadata"]["finalizers"], json::parse(R"(["x", "y"])"));
  EXPECT_FALSE((*out)["metadata"]["labels"].contains("b"));

  struct Case {
    const char* patch;
    bool invalid;  // 422 when true, 400 otherwise
  };
  // The first four are well formed and fail only when applied; "explode" is among them because the
  // shape check asks only that "op" be a string. The last two fail that check: one has no "op",
  // the other is not a list.
  const Case cases[] = {
      {R"([{"op": "test", "path": "/metadata/name", "value": "q"}])", true},
      {R"([{"op": "remove", "path": "/spec/nothing"}])", true},
      {R"([{"op": "replace", "path": "/spec/containers/9/image", "value": "x"}])", true},
      {R"([{"op": "explode", "path": "/spec"}])", true},
      {R"([{"path": "/spec"}])", false},
      {R"({"op": "add"})", false},
  };
  for (const auto& c : cases) {
    auto r = ApplyJSONPatch(kPod, json::parse(c.patch));
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(c.invalid ? IsInvalid(r.error()) : IsBadRequest(r.error()), true) << c.patch << ": " << r.error().Message();
  }
}

TEST(StrategicMergePatch, MergesKeyedListsAndSets) {
  json out = PodSchemaPatch(R"({"spec": {"containers": [{"name": "app", "image": "app:2"}, {"name": "new", "image": "n"}]},
                                "metadata": {"finalizers": ["y"]}})");
  const json& c = out["spec"]["containers"];
  // The patch for app merges in place, side is untouched, and new goes to the end: 2 + 1 = 3.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]["image"], "app:2");
  EXPECT_EQ(c[0]["env"][0]["name"], "A") << "merging an item keeps its other fields";
  EXPECT_EQ(c[1]["name"], "side");
  EXPECT_EQ(c[2]["name"], "new");
  EXPECT_EQ(out["metadata"]["finalizers"], json::parse(R"(["x", "y"])"));

  // Lists without a strategy are replaced as a merge patch would.
  out = PodSchemaPatch(R"({"spec": {"tolerations": [{"key": "k2"}]}})");
  EXPECT_EQ(out["spec"]["tolerations"], json::parse(R"([{"key": "k2"}])"));
}

TEST(StrategicMergePatch, Directives) {
  json out = PodSchemaPatch(R"({"spec": {"containers": [{"name": "side", "$patch": "delete"}]}})");
  ASSERT_EQ(out["spec"]["containers"].size(), 1u);
  EXPECT_EQ(out["spec"]["containers"][0]["name"], "app");

  // The marker comes after the item it governs, which shows that its position does not matter.
  out = PodSchemaPatch(R"({"spec": {"containers": [{"name": "only", "image": "o"}, {"$patch": "replace"}]}})");
  EXPECT_EQ(out["spec"]["containers"], json::parse(R"([{"name": "only", "image": "o"}])"));

  out = PodSchemaPatch(R"({"metadata": {"labels": {"$patch": "replace", "z": "9"}}})");
  EXPECT_EQ(out["metadata"]["labels"], json::parse(R"({"z": "9"})"));

  out = PodSchemaPatch(R"({"metadata": {"$deleteFromPrimitiveList/finalizers": ["x"]}})");
  // Deleting the last entry leaves an empty list; the field itself stays.
  EXPECT_EQ(out["metadata"]["finalizers"], json::array());

  out = PodSchemaPatch(R"({"spec": {"$setElementOrder/containers": [{"name": "side"}, {"name": "app"}],
                                    "containers": [{"name": "app", "image": "app:3"}]}})");
  EXPECT_EQ(out["spec"]["containers"][0]["image"], "app:3");
  EXPECT_FALSE(out["spec"].contains("$setElementOrder/containers"));

  // Without a name the item cannot be matched to a container, so the patch is malformed rather
  // than inapplicable.
  auto bad = ApplyStrategicMergePatch(kPod, json::parse(R"({"spec": {"containers": [{"image": "no-key"}]}})"),
                                      BuiltinSchema("", "Pod").get());
  EXPECT_TRUE(IsBadRequest(bad.error()));
}

}  // namespace
}  // namespace mv::testing::apiserver
