// The BXR's kinds: every fixture of testdata/ round-trips through the scheme
// (typed, as a list item, and through the schemaless form), the registration
// order and its failure, the written/omitted/null rules that the system
// relies on, the override-namespace rule and the cluster accessors, and
// deep-copy independence.
#include "bxr-apis/api/register.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bxr-apis/api/databases/v1alpha1/archived_clusters.h"
#include "bxr-apis/api/databases/v1alpha1/backup_location.h"
#include "bxr-apis/api/databases/v1alpha1/database_config.h"
#include "bxr-apis/api/databases/v1alpha1/mysql_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/postgres_cluster.h"
#include "bxr-apis/api/databases/v1alpha1/register.h"
#include "bxr-apis/api/databases/v1alpha1/registered_kinds.h"
#include "bxr-apis/api/infrastructure/v1alpha1/bexar_hub_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/infrastructure_policy.h"
#include "bxr-apis/api/infrastructure/v1alpha1/register.h"
#include "bxr-apis/api/observability/v1alpha1/metrics_target.h"
#include "bxr-apis/api/observability/v1alpha1/register.h"
#include "bxr-apis/api/system/v1alpha1/register.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"

namespace mv::bxrapis::api {
namespace {

namespace fs = std::filesystem;
namespace db = databases::v1alpha1;
namespace infra = infrastructure::v1alpha1;
namespace obs = observability::v1alpha1;
using nlohmann::json;

// A file that cannot be opened leaves the text empty, and json::parse throws on empty or malformed
// text, so a bad fixture fails the test instead of passing as null.
json ReadFixture(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Looks only at the top level of MV_BXR_TESTDATA; files in subdirectories and files with another
// extension are passed over.
std::vector<fs::path> Fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(MV_BXR_TESTDATA)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  // Directory iteration has no specified order, so sorting keeps the order of the checks and of
  // their failures the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Both keys are needed, as the scheme finds a type by group, version and kind together; at()
// throws if a fixture lacks either.
meta::GroupVersionKind KindOf(const json& tree) {
  return meta::FromAPIVersionAndKind(tree.at("apiVersion").get<std::string>(), tree.at("kind").get<std::string>());
}

// Encodes to text and parses that text again, so tests compare trees and do not depend on key
// order or spacing.
template <class T>
json ToTree(const T& v) {
  auto text = mv::json::Marshal(v);
  // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns
  // json. The message, and with it text.error(), is evaluated only when the check fails.
  EXPECT_TRUE(text) << text.error().Message();
  return text ? json::parse(*text) : json();
}

// GoogleTest makes a new fixture object for each test, so each starts with its own freshly filled
// scheme.
class BXRKindsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use scheme_
  // without checking the registration again.
  void SetUp() override { ASSERT_TRUE(RegisterTypesToScheme(scheme_)); }
  kube::Scheme scheme_{"bxr"};
};

// The groups, in the order RegisterTypesToScheme adds them, with their kinds
// in registration order.
struct Group {
  // Refers to the builder without owning it, so the builder must outlive the Group; the
  // infrastructure one does, being a function-local static.
  const common::SchemeBuilder& builder;
  std::vector<std::string> kinds;
};

// The names are written out by hand rather than taken from the builders, so a kind that is added,
// dropped or moved in a group's registration shows up as a difference. Change this table together
// with that registration.
std::vector<Group> Groups() {
  return {
      {db::GetSchemeBuilder(),
       {"PostgresCluster", "MySQLCluster", "MongoDBCluster", "SQLServerCluster", "SQLServerDatabase", "DatabaseConfig",
        "BackupLocation", "ArchivedPostgresCluster", "ArchivedMySQLCluster"}},
      {infra::GetSchemeBuilder(),
       {"InfrastructurePolicy", "IPPool", "DirectoryService", "VMClass", "StenvarInfrastructurePolicy",
        "BexarHubPolicy", "BexarHubPolicyBinding", "ActiveDirectoryDomain"}},
      {system::v1alpha1::GetSchemeBuilder(), {"KorvexBinding", "BxrSystemConfig", "ImageRegistry", "QMXABinding"}},
      {obs::SchemeBuilder(), {"LogBundle", "MetricsTarget"}},
  };
}

TEST_F(BXRKindsTest, GroupsRegisterTheirKindsInOrder) {
  size_t total = 0;
  for (const Group& g : Groups()) {
    SCOPED_TRACE(g.builder.group_version().String());
    EXPECT_EQ(g.builder.group_version().version, "v1alpha1");
    // Compares two vectors, so the order of registration counts as well as the set of names.
    EXPECT_EQ(g.builder.kinds(), g.kinds);
    const auto known = scheme_.KnownKinds(g.builder.group_version());
    for (const auto& kind : g.kinds) {
      // contains() is tested first because at() throws on a missing key; the entry found must also
      // convert to true.
      EXPECT_TRUE(known.contains(kind) && known.at(kind)) << kind;
      EXPECT_TRUE(known.contains(kind + "List") && known.at(kind + "List")) << kind;
    }
    // These kinds are not in the builder's own list, yet they must be known under each group's
    // version.
    EXPECT_TRUE(known.contains("Status") && known.contains("WatchEvent") && known.contains("ListOptions"));
    total += g.kinds.size();
  }
  // The sum is 9 + 8 + 4 + 2, so an entry lost from both a builder and the table above is still
  // noticed.
  EXPECT_EQ(total, 23u);
  EXPECT_EQ(db::databaseVersion.group, "databases.bexarhubs.zorvane.com");
  EXPECT_EQ(infra::version.group, "infrastructure.bexarhubs.zorvane.com");
  EXPECT_EQ(obs::GroupVersion.group, "observability.bexarhubs.zorvane.com");
  EXPECT_TRUE(scheme_.Recognizes({"system.bexarhubs.zorvane.com", "v1alpha1", "BxrSystemConfigList"}));
}

TEST(RegisterTypesToScheme, StopsAtTheFirstGroupThatFails) {
  // A different type already holds an infrastructure kind: the databases
  // group is added, the infrastructure group fails, and the system and
  // observability groups are not tried.
  kube::Scheme scheme;
  // VMClass comes fourth of the eight infrastructure kinds, so the clash arises partway through
  // that group and not at its first kind.
  ASSERT_TRUE(scheme.AddKnownType<db::DatabaseConfig>(infra::version.WithKind("VMClass")));
  auto r = RegisterTypesToScheme(scheme);
  ASSERT_FALSE(r);
  // This is the list type of the last databases kind, so finding it shows that the group was added
  // to its end before the failure.
  EXPECT_TRUE(scheme.Recognizes(db::databaseVersion.WithKind("ArchivedMySQLClusterList")));
  EXPECT_FALSE(scheme.Recognizes({"system.bexarhubs.zorvane.com", "v1alpha1", "KorvexBinding"}));
  EXPECT_FALSE(scheme.Recognizes(obs::GroupVersion.WithKind("LogBundle")));
}

// Each fixture holds every member its kind writes; decoding and encoding it
// gives it back, as a kind, as the item of a list, and through the
// schemaless form the client and the caches convert from.
TEST_F(BXRKindsTest, EveryKindRoundTripsItsFixture) {
  // Gathers the kinds that have a fixture, for the comparison with the registered kinds after the
  // loop.
  std::set<std::string> seen;
  for (const fs::path& path : Fixtures()) {
    SCOPED_TRACE(path.filename().string());
    const json fixture = ReadFixture(path);
    const meta::GroupVersionKind gvk = KindOf(fixture);
    seen.insert(gvk.kind);

    auto obj = scheme_.NewObject(gvk);
    ASSERT_TRUE(obj) << obj.error().Message();
    ASSERT_TRUE((*obj)->FromValue(fixture));
    // The object must report the kind it was asked for, not merely accept the fixture's members.
    EXPECT_EQ((*obj)->GroupVersionKind(), gvk);
    auto back = (*obj)->ToValue();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, fixture) << back->dump();

    // The list carries its own resourceVersion, so its metadata is checked along with the items.
    // The inner {fixture, fixture} becomes an array: nlohmann makes an object of a braced list
    // only when each element is a two-element array that starts with a string, and a fixture is an
    // object.
    const json list = {{"apiVersion", fixture["apiVersion"]},
                       {"kind", gvk.kind + "List"},
                       {"metadata", {{"resourceVersion", "7"}}},
                       {"items", {fixture, fixture}}};
    auto typed_list = scheme_.NewList(gvk.GroupVersion().WithKind(gvk.kind + "List"));
    ASSERT_TRUE(typed_list) << typed_list.error().Message();
    ASSERT_TRUE((*typed_list)->FromValue(list));
    EXPECT_EQ((*typed_list)->Len(), 2u);
    // A failed encoding becomes null here, which cannot equal the list, so it is reported as a
    // mismatch.
    EXPECT_EQ((*typed_list)->ToValue().value_or(json()), list);

    auto u = kube::Unstructured::FromTree(fixture);
    ASSERT_TRUE(u);
    // Goes from the schemaless object to the typed one and back; a member lost in either direction
    // shows in the final comparison.
    auto converted = scheme_.ConvertToTyped(*u);
    ASSERT_TRUE(converted) << converted.error().Message();
    auto again = scheme_.ToUnstructured(**converted);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Content(), fixture);
  }
  std::set<std::string> registered;
  for (const Group& g : Groups()) registered.insert(g.kinds.begin(), g.kinds.end());
  // The loop visits only the files that exist, so without this check a registered kind with no
  // fixture, or even an empty directory, would pass unnoticed.
  EXPECT_EQ(seen, registered);
}

// Records mirror what the BXR's API server accepts: a member they do not know
// is dropped on reading, so a record read and written back loses it.
TEST_F(BXRKindsTest, UnknownMembersAreDropped) {
  db::DatabaseConfig cfg;
  // Places an unknown member at two depths, "future" inside the spec and "extra" at the top.
  // Reading must still succeed, and "params" beside them must survive.
  ASSERT_TRUE(cfg.FromValue({{"spec", {{"params", {{"a", "1"}}}, {"future", true}}}, {"extra", 1}}));
  EXPECT_EQ(ToTree(cfg)["spec"], json({{"params", {{"a", "1"}}}}));
  EXPECT_FALSE(ToTree(cfg).contains("extra"));
}

// The written column of the records the system writes or compares: what an
// empty or partly filled record puts on the wire.
TEST(BXRKindsEncoding, WrittenOmittedAndNull) {
  // Each case looks up one JSON pointer in an encoded tree and compares what it finds there with
  // want.
  struct Case {
    std::string name;
    json got;
    std::string pointer;
    json want;  // discarded: the member must be absent
  };
  db::PostgresCluster pg;
  db::MySQLCluster my;
  db::MySQLCluster my_backup;
  // emplace() makes the backup config present while its other members keep their defaults. The
  // case below then expects backupRetentionDays 0 and schedules null on the same level as
  // uploadChunkSize, with no nested "common" object.
  my_backup.GetAdditionalMySQLSpec().backup_config.emplace();
  my_backup.GetAdditionalMySQLSpec().backup_config->upload_chunk_size = common::Quantity{"50Mi"};
  db::ArchivedMySQLCluster archive;
  db::BackupLocation location;
  location.spec.s3.bucket = "b";
  db::DatabaseConfig config;
  infra::InfrastructurePolicy ip;
  obs::MetricsTarget target;

  // The policy the infrastructure tracker creates: one criterion, an empty
  // list of backup locations, no description and no SQL Server part.
  infra::BexarHubPolicy policy;
  policy.spec.match_criteria = {{"app.kubernetes.io/created-by", "in", std::vector<std::string>{"tzl-mv"}}};
  policy.spec.service_type = std::string(infra::kBexarHubTypePostgres);
  policy.spec.postgres_policy.emplace();
  policy.spec.postgres_policy->common.allowed_infrastructure_policies = std::vector<std::string>{"gold"};
  // An empty list that has been set differs from one never set: this must be written as [],
  // whereas the untouched lists of unset_lists must be written as null.
  policy.spec.postgres_policy->common.allowed_backup_locations = std::vector<std::string>{};
  policy.spec.postgres_policy->allowed_versions = {"*"};
  policy.spec.postgres_policy->allowed_replicas = {-1};
  infra::BexarHubPolicy unset_lists;
  // Creates the MySQL part without touching its lists, so that the part is written and their unset
  // state can be seen inside it.
  unset_lists.spec.mysql_policy.emplace();

  // Discarded marks absence because null is itself an expected value: "/spec/vmClass" must be
  // there and hold null, while "/spec/databaseConfig" must not be there at all.
  const json absent = json::value_t::discarded;
  const std::vector<Case> cases = {
      {"postgres replicas unset", ToTree(pg), "/spec/replicas", nullptr},
      {"postgres shared memory zero", ToTree(pg), "/spec/requestedSharedMemorySize", "0"},
      {"postgres required references", ToTree(pg), "/spec/vmClass", nullptr},
      {"postgres storage policy unset", ToTree(pg), "/spec/storagePolicyName", nullptr},
      {"postgres optional references", ToTree(pg), "/spec/databaseConfig", absent},
      {"postgres upgrades unset", ToTree(pg), "/status/availableUpgrades", nullptr},
      {"postgres connection always", ToTree(pg), "/status/connection/passwordRef", json::object()},
      {"mysql members unset", ToTree(my), "/spec/members", nullptr},
      {"mysql no backup config", ToTree(my), "/spec/backupConfig", absent},
      {"mysql backup config flat", ToTree(my_backup), "/spec/backupConfig",
       {{"backupRetentionDays", 0}, {"schedules", nullptr}, {"uploadChunkSize", "50Mi"}}},
      {"mysql replication unset", ToTree(my), "/status/incomingReplicationStatus", nullptr},
      {"archive without expiry", ToTree(archive), "/spec/expiresAt", nullptr},
      {"archive saved spec always", ToTree(archive), "/status/mysqlClusterSpec/members", nullptr},
      {"backup location in capitals", ToTree(location), "/spec/S3", {{"bucket", "b"}}},
      {"backup location has no status", ToTree(location), "/status", absent},
      {"database config empty spec", ToTree(config), "/spec", json::object()},
      {"database config empty status", ToTree(config), "/status", json::object()},
      {"infrastructure policy enabled unset", ToTree(ip), "/spec/enabled", nullptr},
      {"infrastructure policy lists unset", ToTree(ip), "/spec/vmClasses", nullptr},
      {"infrastructure policy resources always", ToTree(ip), "/status/resources", json::object()},
      {"metrics target without tls", ToTree(target), "/spec/tls", absent},
      {"metrics target without credentials", ToTree(target), "/spec/credentials", absent},
      {"policy criteria", ToTree(policy), "/spec/matchCriteria",
       json::array({{{"key", "app.kubernetes.io/created-by"}, {"operator", "in"}, {"values", {"tzl-mv"}}}})},
      {"policy no description", ToTree(policy), "/spec/description", absent},
      {"policy no sql server part", ToTree(policy), "/spec/sqlServerDatabasePolicy", absent},
      {"policy no mysql part", ToTree(policy), "/spec/mysqlPolicy", absent},
      {"policy empty list kept", ToTree(policy), "/spec/postgresPolicy/common/allowedBackupLocations", json::array()},
      {"policy status empty", ToTree(policy), "/status", json::object()},
      {"policy unset list null", ToTree(unset_lists), "/spec/mysqlPolicy/common",
       {{"allowedInfrastructurePolicies", nullptr}, {"allowedBackupLocations", nullptr}}},
      {"policy criteria unset", ToTree(unset_lists), "/spec/matchCriteria", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::json_pointer p(c.pointer);
    if (c.want.is_discarded()) {
      EXPECT_FALSE(c.got.contains(p)) << c.got.dump();
    } else {
      // at() throws on a missing path, so presence is asserted first. A failure here leaves the
      // whole test, and the cases after it are not run.
      ASSERT_TRUE(c.got.contains(p)) << c.got.dump();
      EXPECT_EQ(c.got.at(p), c.want);
    }
  }
}

TEST(BXRKindsEncoding, AnAbsentFlagReadsAsUnset) {
  infra::InfrastructurePolicy ip;
  ASSERT_TRUE(ip.FromValue({{"spec", {{"enableCrossClusterHA", true}}}}));
  // The flag is optional so that a missing member can be told from false; a plain bool would read
  // the same in both cases.
  EXPECT_FALSE(ip.spec.enabled.has_value());
  ASSERT_TRUE(ip.FromValue({{"spec", {{"enabled", false}}}}));
  // An empty optional does not equal false, so this passes only if the member was really read.
  EXPECT_EQ(ip.spec.enabled, false);
}

TEST(GetOverrideNamespace, TheLabelWinsWhenNotEmpty) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no label", {}, "tenant-a"},
      {"empty label", {{std::string(db::kOverrideWorkloadNamespaceLabel), ""}}, "tenant-a"},
      {"label, even of a namespace that does not exist",
       {{std::string(db::kOverrideWorkloadNamespaceLabel), "no-such-ns"}},
       "no-such-ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object of each cluster and archive type, all given the same metadata, so that the six
    // accessors are held to the same rule.
    db::PostgresCluster pg;
    db::MySQLCluster my;
    db::MongoDBCluster mongo;
    db::SQLServerCluster sql;
    db::ArchivedPostgresCluster apg;
    db::ArchivedMySQLCluster amy;
    // The pointers lead to the metadata of the objects above, so the loop changes those objects
    // and not copies.
    for (meta::ObjectMeta* m : {&pg.metadata, &my.metadata, &mongo.metadata, &sql.metadata, &apg.metadata,
                                &amy.metadata}) {
      m->namespace_ = "tenant-a";
      m->labels = c.labels;
    }
    EXPECT_EQ(pg.GetOverrideNamespace(), c.want);
    EXPECT_EQ(my.GetOverrideNamespace(), c.want);
    EXPECT_EQ(mongo.GetOverrideNamespace(), c.want);
    EXPECT_EQ(sql.GetOverrideNamespace(), c.want);
    EXPECT_EQ(apg.GetOverrideNamespace(), c.want);
    EXPECT_EQ(amy.GetOverrideNamespace(), c.want);
  }
}

TEST(DatabaseClusterAccessors, ReturnPartsOfTheRecordItself) {
  db::MySQLCluster my;
  // With no backup config set, the accessor gives a null pointer, so callers must test it before
  // use.
  EXPECT_EQ(my.GetCommonBackupConfig(), nullptr);
  my.GetAdditionalMySQLSpec().backup_config = db::MySQLBackupConfig{
      .common = {.backup_retention_days = 9, .schedules = std::vector<db::BackupSchedule>{{"n", "full", "@daily"}}},
      .upload_chunk_size = common::Quantity{"10Mi"}};
  // The pointer leads into the record, so it is good only while my exists and its backup config
  // stays set.
  const db::BackupConfig* backup = my.GetCommonBackupConfig();
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->backup_retention_days, 9);
  ASSERT_TRUE(backup->schedules.has_value());
  EXPECT_EQ(backup->schedules->at(0).schedule, "@daily");

  db::PostgresCluster pg;
  EXPECT_EQ(pg.GetCommonBackupConfig(), nullptr);
  // Each write goes through what an accessor returns and is then looked for in the encoded object.
  // If an accessor returned a copy, the write would be lost and the tree would show the default.
  pg.GetCommonSpec().version = "15";
  pg.GetAdditionalPostgresSpec().replicas = 2;
  pg.GetCommonStatus().alert_level = "OK";
  pg.GetObjectMeta().name = "orders";
  pg.GetTypeMeta().kind = "PostgresCluster";
  const json tree = ToTree(pg);
  EXPECT_EQ(tree["spec"]["version"], "15");
  EXPECT_EQ(tree["spec"]["replicas"], 2);
  EXPECT_EQ(tree["status"]["alertLevel"], "OK");
  EXPECT_EQ(tree["metadata"]["name"], "orders");
  EXPECT_EQ(tree["kind"], "PostgresCluster");
}

// The slash appears only when there is a namespace, so a bare name gives "corp" and not "/corp".
TEST(NamespacedObjectReference, String) {
  EXPECT_EQ((common::NamespacedObjectReference{.name = "corp"}).String(), "corp");
  EXPECT_EQ((common::NamespacedObjectReference{.name = "corp", .namespace_ = "bxr"}).String(), "bxr/corp");
}

TEST(DeepCopy, AListCopySharesNoItem) {
  infra::BexarHubPolicyList list;
  infra::BexarHubPolicy item;
  item.metadata.labels["a"] = "1";
  item.spec.match_criteria = {{"k", "in", std::vector<std::string>{"v"}}};
  // push_back stores a copy, so item stays as an independent record of the original contents for
  // the last check.
  list.MutableItems().push_back(item);

  std::unique_ptr<kube::RuntimeObject> copy = list.DeepCopyObject();
  // DeepCopyObject returns the base type; the cast also checks that the copy is still the same
  // list type.
  auto* typed = dynamic_cast<infra::BexarHubPolicyList*>(copy.get());
  ASSERT_NE(typed, nullptr);
  // Changes the copy at two depths, a label in the metadata and a value inside an optional list of
  // criteria, since a copy could share the inner data even if the outer items were separate.
  typed->MutableItems()[0].metadata.labels["a"] = "2";
  (*typed->MutableItems()[0].spec.match_criteria)[0].values->push_back("w");
  EXPECT_EQ(list.Items()[0].metadata.labels.at("a"), "1");
  EXPECT_EQ(list.Items()[0].spec.match_criteria->at(0).values->size(), 1u);
  // The checks above look at the two changed places; this one compares the whole item, so a change
  // anywhere else in the original would show too.
  EXPECT_EQ(list.Items()[0], item);
}

}  // namespace
}  // namespace mv::bxrapis::api
