/*
 * Holds the output of CustomResourceDefinitions() against the files in config/crd, the kinds
 * registered in the scheme, and hand-written expectations for schema, scope and status. Each test
 * generates the definitions anew, so no state passes between them. A mismatch with config/crd is
 * mended by running make crds; the other failures point at the records, the schema builder or the
 * generator's table of kinds.
 */
#include "apis/pellix/v1alpha1/crdgen/crds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apis/pellix/v1alpha1/scheme_builder.h"
#include "kube/scheme.h"

namespace mv::pellix::v1alpha1::crdgen {
namespace {

using nlohmann::json;

// Index 0 suffices because the generator writes a single version per definition. The result refers
// into crd and lives no longer than it does.
const json& Root(const GeneratedCRD& crd) { return crd.crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]; }

// Hands back a reference into crds, so the caller has to keep the vector in a variable for as long
// as the result is used.
const GeneratedCRD& Find(const std::vector<GeneratedCRD>& crds, std::string_view kind) {
  for (const auto& c : crds) {
    if (c.kind == kind) return c;
  }
  static const GeneratedCRD none;
  ADD_FAILURE() << "no definition for " << kind;
  return none;
}

// Compares in both directions: each generated definition must equal its file byte for byte, and
// each directory entry must have been generated.
TEST(CustomResourceDefinitions, ConfigDirectoryIsUpToDate) {
  namespace fs = std::filesystem;
  std::set<std::string> generated;
  for (const auto& crd : CustomResourceDefinitions()) {
    generated.insert(crd.file_name);
    std::ifstream in(fs::path(MV_CRD_DIR) / crd.file_name);
    std::stringstream text;
    // A file that cannot be opened leaves text empty, so a missing file fails the comparison below
    // just as a stale one does.
    text << in.rdbuf();
    EXPECT_EQ(text.str(), crd.text) << "config/crd/" << crd.file_name << " is out of date: run make crds";
  }
  for (const auto& entry : fs::directory_iterator(MV_CRD_DIR)) {
    // Unlike crdgen's cleanup, which removes only names with the group prefix and a .yaml ending,
    // this rejects any extra entry. A stray notes file would have to be deleted by hand.
    EXPECT_TRUE(generated.contains(entry.path().filename().string()))
        << entry.path().filename() << " in config/crd is not generated: run make crds";
  }
}

TEST(CustomResourceDefinitions, OneForEveryRegisteredKind) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  std::set<std::string> want;
  for (const auto& [kind, typed] : scheme.KnownKinds(GroupVersion)) {
    // The scheme also holds types that are not resources of their own. A name counts as a kind
    // when its List partner is registered: MVCluster is kept because MVClusterList exists, while
    // MVClusterList itself is dropped by its ending.
    if (kind != "OperatorConfig" && !kind.ends_with("List") && scheme.Recognizes(GroupVersion.WithKind(kind + "List"))) {
      want.insert(kind);
    }
  }
  std::set<std::string> got;
  for (const auto& crd : CustomResourceDefinitions()) got.insert(crd.kind);
  // Set equality catches a registered kind without a definition as well as a definition without a
  // registered kind.
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 16u);
}

// Every node carries a type, except where unknown content is kept on purpose.
void ExpectStructural(const json& s, const std::string& path) {
  // Leaves only this call on failure; sibling nodes are still checked by the callers.
  ASSERT_TRUE(s.is_object()) << path;
  if (!s.contains("type")) {
    EXPECT_EQ(s.value("x-kubernetes-preserve-unknown-fields", false), true) << path << " has no type";
  }
  if (s.contains("properties")) {
    for (const auto& [k, v] : s["properties"].items()) ExpectStructural(v, path + "." + k);
  }
  // The path grows with the descent, "[]" for list items and "{}" for map values, so a failure in
  // an artifact's name reads ".spec.artifacts[].name".
  if (s.contains("items")) ExpectStructural(s["items"], path + "[]");
  if (s.contains("additionalProperties")) ExpectStructural(s["additionalProperties"], path + "{}");
  if (s.contains("required")) {
    // A required name absent from properties would demand a member that the schema does not
    // describe.
    for (const auto& r : s["required"]) EXPECT_TRUE(s["properties"].contains(r)) << path << " requires " << r;
  }
}

TEST(CustomResourceDefinitions, SchemasAreStructural) {
  for (const auto& crd : CustomResourceDefinitions()) {
    SCOPED_TRACE(crd.kind);
    const json& root = Root(crd);
    ExpectStructural(root, "");
    EXPECT_EQ(root["type"], "object");
    // Keeping unknown fields at the root would switch off pruning for the whole object, so it is
    // allowed on inner nodes only.
    EXPECT_FALSE(root.contains("x-kubernetes-preserve-unknown-fields"));
    // Exact equality, so any detail added to the root metadata fails here.
    EXPECT_EQ(root["properties"]["metadata"], json({{"type", "object"}}));
    EXPECT_EQ(root["properties"]["apiVersion"]["type"], "string");
    EXPECT_FALSE(root.contains("required")) << "spec and status may be left out";
  }
}

// The shapes the codec decodes, at the places where a wrong type used to stop
// a whole kind's cache.
TEST(CustomResourceDefinitions, SchemasFollowTheRecords) {
  // Held in a variable because Find and Root return references into it during the loop.
  const auto crds = CustomResourceDefinitions();
  struct Case {
    const char* kind;
    json::json_pointer at;
    json want;
  };
  // The braces in the last column follow nlohmann's rules: a list made up of key and value pairs
  // becomes an object, so {{"type", "string"}} is {"type":"string"}, while {"solutionType"}
  // becomes a one-element array. Order counts in the arrays: required names follow the order of
  // the record's field table.
  const Case cases[] = {
      {"MVInstance", json::json_pointer("/properties/spec/properties/solutionType"), {{"type", "string"}}},
      {"MVInstance", json::json_pointer("/properties/spec/required"), {"solutionType"}},
      {"MVInstance", json::json_pointer("/properties/spec/properties/resource"),
       {{"type", "object"}, {"x-kubernetes-embedded-resource", true}, {"x-kubernetes-preserve-unknown-fields", true}}},
      {"MVInstance", json::json_pointer("/properties/spec/properties/additionalResources/type"), "array"},
      {"MVInstance", json::json_pointer("/properties/spec/properties/additionalResources/items/x-kubernetes-embedded-resource"),
       true},
      {"MVInstance", json::json_pointer("/properties/status/properties/transport/properties/port"),
       {{"type", "integer"}, {"format", "int32"}}},
      {"MVInstance", json::json_pointer("/properties/status/properties/transport/properties/caBundle"),
       {{"type", "string"}, {"format", "byte"}}},
      {"MVInstance", json::json_pointer("/properties/status/properties/resource"),
       {{"x-kubernetes-preserve-unknown-fields", true}}},
      {"MVInstance", json::json_pointer("/properties/status/properties/conditions/items/properties/status/enum"),
       {"True", "False", "Unknown"}},
      {"MVInstance", json::json_pointer("/properties/status/properties/conditions/items/required"),
       {"type", "status", "reason", "message"}},
      {"MVInstance", json::json_pointer("/properties/status/properties/conditions/items/properties/lastTransitionTime"),
       {{"type", "string"}, {"format", "date-time"}}},
      {"MVProvisioning", json::json_pointer("/properties/spec/properties/values"),
       {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
      {"MVProvisioning", json::json_pointer("/properties/spec/properties/privateSecureValues"),
       {{"x-kubernetes-preserve-unknown-fields", true}}},
      {"MVConfig", json::json_pointer("/properties/spec/properties/artifacts/type"), "array"},
  };
  for (const auto& c : cases) {
    const json& root = Root(Find(crds, c.kind));
    // Checked first because at() throws on a path that does not exist, which would hide the kind
    // and the pointer from the message.
    ASSERT_TRUE(root.contains(c.at)) << c.kind << " " << c.at;
    EXPECT_EQ(root.at(c.at), c.want) << c.kind << " " << c.at;
  }
}

// These sets repeat the flags of the generator's table on purpose, so changing a kind's scope or
// status handling takes an edit in both places.
TEST(CustomResourceDefinitions, ScopeAndStatusSubresource) {
  const auto crds = CustomResourceDefinitions();
  const std::set<std::string> with_status = {"MVProvisioning", "MVCluster", "MVBackup", "MVBackupSchedule", "MVRestore",
                                             "MVBackupLocation"};
  const std::set<std::string> cluster_scoped = {"MVConfig", "MVCluster", "MVMetering", "MVInfrastructurePolicy",
                                                "MVStorageLocation"};
  for (const auto& c : crds) {
    SCOPED_TRACE(c.kind);
    const json& spec = c.crd["spec"];
    EXPECT_EQ(c.crd["metadata"]["name"], spec["names"]["plural"].get<std::string>() + "." + std::string(kGroup));
    EXPECT_EQ(spec["scope"], cluster_scoped.contains(c.kind) ? "Cluster" : "Namespaced");
    EXPECT_EQ(spec["versions"][0].contains("subresources"), with_status.contains(c.kind));
  }
}

}  // namespace
}  // namespace mv::pellix::v1alpha1::crdgen
