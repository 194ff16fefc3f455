/*
 * Checks the package's types from three sides: the kind an object reports by itself, the JSON form
 * of masked maps, and what a scheme can do once AddToScheme has filled it. The scheme tests each
 * build their own scheme, so they share no state and can run in any order. They go from registered
 * names to lookup by C++ type, creation by kind, and conversion to unstructured form and back.
 */
#include "apis/pellix/v1alpha1/scheme_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/backup.h"
#include "apis/pellix/v1alpha1/instance.h"
#include "apis/pellix/v1alpha1/instance_template.h"
#include "apis/pellix/v1alpha1/operator_config.h"
#include "apis/pellix/v1alpha1/provisioning.h"
#include "kube/unstructured.h"

namespace mv::pellix::v1alpha1 {
namespace {

// Expected values take their group and version from GroupVersion; the literal strings in the first
// test pin down what that is.
meta::GroupVersionKind Kind(std::string_view kind) { return GroupVersion.WithKind(kind); }

TEST(FixedKinds, ReportedWhateverTheTypeMetadataHolds) {
  EXPECT_EQ(GroupVersion.String(), "pellix.zorvane.com/v1alpha1");
  MVInstance inst;
  EXPECT_EQ(inst.GetObjectKind().GroupVersionKind(),
            (meta::GroupVersionKind{"pellix.zorvane.com", "v1alpha1", "MVInstance"}));
  MVInstanceList insts;
  EXPECT_EQ(insts.GetObjectKind().GroupVersionKind(), Kind("MVInstanceList"));

  MVBackup backup;
  // A foreign kind is set on purpose: the next checks show that the object still reports
  // MVBackupGVK while the JSON carries the foreign type metadata.
  backup.SetGroupVersionKind({"other.example", "v2", "Other"});
  EXPECT_EQ(backup.GroupVersionKind(), MVBackupGVK);
  auto text = backup.MarshalJSON();
  ASSERT_TRUE(text);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // document is left open.
  EXPECT_EQ(text->rfind(R"({"apiVersion":"other.example/v2","kind":"Other",)", 0), 0u) << *text;

  // The template has no fixed kind: it reports what its type metadata says.
  MVInstanceTemplate tmpl;
  // Empty at first, then equal to whatever is set, in contrast to the backup above, which ignored
  // the setter when asked for its kind.
  EXPECT_TRUE(tmpl.GetObjectKind().GroupVersionKind().Empty());
  tmpl.SetGroupVersionKind(Kind("MVInstanceTemplate"));
  EXPECT_EQ(tmpl.GroupVersionKind(), Kind("MVInstanceTemplate"));
  MVInstanceTemplateList tmpls;
  EXPECT_TRUE(tmpls.GroupVersionKind().Empty());

  // The thirty values: kind names as given, group and version of GroupVersion.
  const std::pair<const meta::GroupVersionKind*, std::string_view> values[] = {
      {&MVArchivedClusterGVK, "MVArchivedCluster"},         {&MVArchivedClusterListGVK, "MVArchivedClusterList"},
      {&MVBackupGVK, "MVBackup"},                           {&MVBackupListGVK, "MVBackupList"},
      {&MVBackupLocationGVK, "MVBackupLocation"},           {&MVBackupLocationListGVK, "MVBackupLocationList"},
      {&MVBackupScheduleGVK, "MVBackupSchedule"},           {&MVBackupScheduleListGVK, "MVBackupScheduleList"},
      {&MVClusterGVK, "MVCluster"},                         {&MVClusterListGVK, "MVClusterList"},
      {&MVConfigGVK, "MVConfig"},                           {&MVConfigListGVK, "MVConfigList"},
      {&MVInfrastructurePolicyGVK, "MVInfrastructurePolicy"}, {&MVInfrastructurePolicyListGVK, "MVInfrastructurePolicyList"},
      {&MVInstanceGVK, "MVInstance"},                       {&MVInstanceListGVK, "MVInstanceList"},
      {&MVLogBundleGVK, "MVLogBundle"},                     {&MVLogBundleListGVK, "MVLogBundleList"},
      {&MVMeteringGVK, "MVMetering"},                       {&MVMeteringListGVK, "MVMeteringList"},
      {&MVMetricsTargetGVK, "MVMetricsTarget"},             {&MVMetricsTargetListGVK, "MVMetricsTargetList"},
      {&MVOrgConfigGVK, "MVOrgConfig"},                     {&MVOrgConfigListGVK, "MVOrgConfigList"},
      {&MVProvisioningGVK, "MVProvisioning"},               {&MVProvisioningListGVK, "MVProvisioningList"},
      {&MVRestoreGVK, "MVRestore"},                         {&MVRestoreListGVK, "MVRestoreList"},
      {&MVStorageLocationGVK, "MVStorageLocation"},         {&MVStorageLocationListGVK, "MVStorageLocationList"},
  };
  // The table holds fifteen kinds with their lists; the instance template is absent because it has
  // no fixed kind. Pointers let each row refer to the constant itself.
  for (const auto& [gvk, kind] : values) EXPECT_EQ(*gvk, Kind(kind));
}

TEST(MaskedMaps, InTheKinds) {
  SecretStatus s;
  s.resource_version = "1";
  // An empty map is written as the mask rather than as {} or left out.
  EXPECT_EQ(*json::Marshal(s), R"({"resourceVersion":"1","data":"******"})");
  s.data["k"] = {'p', 'w'};
  // Once there is content, the bytes are written in base64: the two bytes of "pw" become three
  // characters and one padding sign, "cHc=".
  EXPECT_EQ(*json::Marshal(s), R"({"resourceVersion":"1","data":{"k":"cHc="}})");
  // A masked document read back keeps the payload.
  ASSERT_TRUE(json::Unmarshal(R"({"resourceVersion":"2","data":"******"})", s));
  EXPECT_EQ(s.data.size(), 1u);

  MVProvisioningSpec spec;
  // The secure map is empty here as well, but its omit flag removes the whole member, so no mask
  // appears.
  EXPECT_EQ(json::Marshal(spec)->find("privateSecureValues"), std::string::npos);
}

TEST(AddToScheme, RegistersKindsListsAndOperatorConfig) {
  kube::Scheme scheme("main");
  // ASSERT rather than EXPECT, since everything below reads the filled scheme.
  ASSERT_TRUE(AddToScheme(scheme));
  auto kinds = scheme.KnownKinds(GroupVersion);
  EXPECT_TRUE(kinds.contains("OperatorConfig"));
  EXPECT_FALSE(kinds.contains("OperatorConfigList"));
  EXPECT_TRUE(kinds.contains("ListOptions"));
  EXPECT_TRUE(kinds.contains("WatchEvent"));
  EXPECT_TRUE(kinds.contains("Status"));
  size_t typed = 0;
  // The mapped bool adds 0 or 1, so only typed entries count. 16 kinds + 16 lists + 1 = 33 leaves
  // no room for meta kinds such as ListOptions.
  for (const auto& [kind, is_typed] : kinds) typed += is_typed;
  EXPECT_EQ(typed, 33u);  // sixteen kinds, their lists, OperatorConfig

  // Running it again on the same scheme is harmless.
  EXPECT_TRUE(AddToScheme(scheme));

  // Kinds by C++ type, also with empty type metadata.
  MVInstance inst;
  EXPECT_EQ(*scheme.ObjectKind(inst), MVInstanceGVK);
  MVInstanceTemplate tmpl;
  // The template itself would report an empty kind at this point; the name comes from its
  // registration.
  EXPECT_EQ(*scheme.ObjectKind(tmpl), Kind("MVInstanceTemplate"));
  OperatorConfig cfg;
  EXPECT_EQ(*scheme.ObjectKind(cfg), OperatorConfigGroupVersionKind());
  auto obj = scheme.New(MVBackupListGVK);
  ASSERT_TRUE(obj);
  // New hands back a base pointer, so the cast is what proves that the list type was created.
  EXPECT_NE(dynamic_cast<MVBackupList*>(obj->get()), nullptr);
  auto none = scheme.New(Kind("MVNothing"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            R"(no kind "MVNothing" is registered for version "pellix.zorvane.com/v1alpha1" in scheme "main")");
}

// Takes an instance with an embedded free-form resource through the unstructured form and back,
// expecting no loss.
TEST(AddToScheme, TypedAndUnstructuredAgree) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  MVInstance inst;
  inst.metadata.name = "db";
  inst.metadata.namespace_ = "t";
  inst.spec.solution_type = "MySQL";
  auto resource = kube::Unstructured::Parse(R"({"apiVersion":"e.example/v1","kind":"Db","spec":{"n":1}})");
  ASSERT_TRUE(resource);
  inst.spec.resource = *resource;

  auto u = scheme.ToUnstructured(inst);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->GetKind(), "MVInstance");
  EXPECT_EQ(u->GetAPIVersion(), "pellix.zorvane.com/v1alpha1");
  // The path crosses two specs: the instance's own, then the one inside the embedded resource.
  EXPECT_EQ(**kube::NestedInt64(*u, {"spec", "resource", "spec", "n"}), 1);

  auto back = scheme.ConvertToTyped(*u);
  ASSERT_TRUE(back) << back.error().Message();
  auto* typed = dynamic_cast<MVInstance*>(back->get());
  ASSERT_NE(typed, nullptr);
  // Compares the whole spec, so the embedded resource has to survive the round trip too.
  EXPECT_EQ(typed->spec, inst.spec);
  EXPECT_EQ(typed->metadata.name, "db");

  // Deep copies keep the schemaless member apart.
  auto clone = inst.Clone();
  // Writes 2 into the clone's resource; if the clone shared storage with the original, the next
  // line would read 2 instead of 1.
  ASSERT_TRUE(kube::SetNestedInt64(*dynamic_cast<MVInstance&>(*clone).spec.resource, 2, {"spec", "n"}));
  EXPECT_EQ(**kube::NestedInt64(*inst.spec.resource, {"spec", "n"}), 1);
}

}  // namespace
}  // namespace mv::pellix::v1alpha1
