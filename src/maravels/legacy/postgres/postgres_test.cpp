/*
 * Checks the PostgreSQL driver call by call on hand-built engine objects, without running the
 * engine doubles. Engine makes a resource with a chosen status and spec, a test hands it to the
 * driver or to postgresConditions, and the result, or the resource the call has changed, is
 * compared with literal values. Builders and manifests go the other way: plain settings go in and
 * the produced objects are inspected. Listing versions depends on server state, so its test first
 * serves the engine's kinds and then stores version objects. Malformed input is covered next to
 * good input, because some fields are skipped when unreadable while others must give an error with
 * a fixed prefix.
 */
#include "maravels/legacy/postgres/postgres.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/yaml.h"
#include "maravels/legacy/driver_test_env.h"

namespace mv::maravels::legacy::postgres {
namespace {

using nlohmann::json;
using engines::Text;

// Every object made here is team/db, whatever its kind. Status comes before spec, and both are
// json, so swapped arguments would still compile. The default spec is an empty object rather than
// null, which lets tests look up keys in it.
kube::Unstructured Engine(const char* kind, json status, json spec = json::object()) {
  return TestObject({{"apiVersion", "sql.morvik.zorvane.com/v1"},
                     {"kind", kind},
                     {"metadata", {{"name", "db"}, {"namespace", "team"}}},
                     {"spec", std::move(spec)},
                     {"status", std::move(status)}});
}

// The driver over a client of an in-memory API server; only EngineVersions
// reaches the server.
class PostgresDriverTest : public DriverTestEnv {
 protected:
  void SetUp() override {
    DriverTestEnv::SetUp();
    driver_ = New(*client_, TestDriverConfig());
  }
  // db_version is json rather than a string so that a test can store a number. The object's name
  // is separate from its version, as the driver reads spec.dbVersion. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void AddVersion(const std::string& name, json db_version) {
    auto r = server_.store().Create(engines::kPostgresVersions, "",
                                    {{"apiVersion", "sql.morvik.zorvane.com/v1"},
                                     {"kind", "PostgresVersion"},
                                     {"metadata", {{"name", name}}},
                                     {"spec", {{"dbVersion", std::move(db_version)}}}});
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::unique_ptr<legacy::Solution> driver_;
};

TEST_F(PostgresDriverTest, RoleDashboardsAndUntouchedResource) {
  const Solution& d = *driver_;
  // Neither Mutate nor Redact touches a resource.
  auto resource = Engine("Postgres", json::object(), {{"backupLocation", {{"name", "a"}}}});
  // This is a copy of the tree, taken before the calls, so later changes to resource cannot reach
  // it.
  const json before = resource.Content();
  ASSERT_TRUE(d.Mutate({"team", "db"}, resource));
  // The same object serves as both arguments, so a write through the second one would show in the
  // comparison below.
  ASSERT_TRUE(d.Redact(resource, resource));
  EXPECT_EQ(resource.Content(), before);

  const auto& role = d.ClusterRole();
  // The role is returned unrendered, with its placeholder still in the name. Manifests is what
  // fills it in, giving tzl-mv-postgres-role in the next test.
  EXPECT_EQ(role.metadata.name, "{{.Name}}-role");
  // The rules are checked by position, so reordering them in the template breaks these lines even
  // when the permissions stay the same.
  ASSERT_EQ(role.rules.size(), 5u);
  EXPECT_EQ(role.rules[2].api_groups, std::vector<std::string>{"sql.morvik.zorvane.com"});
  EXPECT_EQ(role.rules[2].resources, std::vector<std::string>{"*"});
  EXPECT_EQ(role.rules[4].resources, std::vector<std::string>{"httpproxies"});

  auto dashboards = d.GrafanaDashboards(kube::Unstructured());
  ASSERT_TRUE(dashboards);
  // The description is taken from the result itself, so this comparison does not test it; the
  // check after it only asks that it is not empty.
  EXPECT_EQ(*dashboards, (std::vector<core::GrafanaDashboard>{{.name = "grafana-dashboard-postgresql-database",
                                                               .description = (*dashboards)[0].description,
                                                               .uid = "000000039",
                                                               .title = "PostgreSQL Database",
                                                               .version = 1,
                                                               .instance_label_name = "instance"}}));
  EXPECT_FALSE((*dashboards)[0].description.empty());
}

// The five documents in template order, placeholders filled; the dashboard's
// legend formats keep their double braces.
TEST_F(PostgresDriverTest, ManifestsRenderFiveDocuments) {
  auto docs = driver_->Manifests(ctx_, "mv-system", "tzl-mv-postgres", ">=1.7.0", {{"ignored", "x"}}, "img");
  ASSERT_TRUE(docs) << docs.error().Message();
  ASSERT_EQ(docs->size(), 5u);
  std::vector<json> objs;
  // A fatal failure inside ParseDocuments would only return from that function. The macro ends
  // this test as well, before objs is indexed by fixed positions.
  ASSERT_NO_FATAL_FAILURE(ParseDocuments(*docs, objs));
  // The order matters, since the checks after the loop pick documents by index. ClusterRole is
  // cluster-scoped, so its namespace reads as an empty string.
  const std::vector<std::vector<std::string>> want = {{"Secret", "tzl-mv-postgres-install-overlay", "mv-system"},
                                                      {"Secret", "tzl-mv-postgres-install-values", "mv-system"},
                                                      {"PackageInstall", "tzl-mv-postgres-install", "mv-system"},
                                                      {"ClusterRole", "tzl-mv-postgres-role", ""},
                                                      {"ConfigMap", "grafana-dashboard-postgresql-database", "grafana"}};
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{Text(objs[i], {"kind"}), Text(objs[i], {"metadata", "name"}),
                                        Text(objs[i], {"metadata", "namespace"})}),
              want[i]);
  }
  const json& pkgi = objs[2];
  EXPECT_EQ(Text(pkgi, {"spec", "packageRef", "refName"}), "postgres-operator.sql.morvik.zorvane.com");
  EXPECT_EQ(Text(pkgi, {"spec", "packageRef", "versionSelection", "constraints"}), ">=1.7.0");
  EXPECT_EQ(Text(pkgi, {"spec", "serviceAccountName"}), "tzl-mv-package-install");
  // The PackageInstall object itself lives in mv-system, while this annotation names the engine's
  // own namespace.
  EXPECT_EQ(Text(pkgi, {"metadata", "annotations", "ext.packaging.lunex.dev/helm-template-namespace"}),
            "postgres-system");
  // The annotation points to the overlay Secret by name, so it has to equal the name of the first
  // document.
  EXPECT_EQ(Text(pkgi, {"metadata", "annotations", "ext.packaging.lunex.dev/qtl-paths-from-secret-name.0"}),
            "tzl-mv-postgres-install-overlay");

  // The values are a YAML text inside the Secret, so they are parsed a second time and compared by
  // content, not by layout. The comparison is of the whole tree, so the extra entry "ignored"
  // passed to Manifests would show up if it got in.
  auto values = com::ParseYaml(Text(objs[1], {"stringData", "values.yml"}));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, json::parse(R"({"dockerRegistrySecretName": "tzl-mv-image-creds",
    "resources": {"limits": {"cpu": "2", "memory": "1Gi"}, "requests": {"cpu": "500m", "memory": "300Mi"}}})"));
  // The overlay is searched as text because its "#@" directives are comments to a YAML parser and
  // would be lost by parsing.
  const std::string overlay = Text(objs[0], {"stringData", "namespace.yaml"});
  EXPECT_NE(overlay.find("#@ namespace = \"postgres-system\""), std::string::npos) << overlay;
  EXPECT_NE(overlay.find("name: \"tzl-mv-image-creds\""), std::string::npos) << overlay;
  EXPECT_NE(overlay.find("overlay.subset({\"kind\": \"PostgresVersion\"})"), std::string::npos) << overlay;

  // With the last argument false, bad JSON gives a discarded value instead of an exception, which
  // the next line turns into a normal test failure.
  auto dashboard = json::parse(Text(objs[4], {"data", "postgresql-database_rev7.json"}), nullptr, false);
  ASSERT_FALSE(dashboard.is_discarded());
  EXPECT_EQ(dashboard["uid"], "000000039");
  // dump() without an indent writes no spaces between tokens, so the pattern below has none
  // either. The double braces must survive although the template marks its own placeholders with
  // them too.
  const std::string text = dashboard.dump();
  EXPECT_NE(text.find("\"legendFormat\":\"{{datname}}"), std::string::npos);
  EXPECT_EQ(text.find('`'), std::string::npos);
}

// Versions of two parts rank as semantic versions; duplicates stay and
// anything else is passed over.
TEST_F(PostgresDriverTest, EngineVersionsHighestFirst) {
  // No kind is served yet, so the listing fails. The driver must pass that on as an error rather
  // than report an empty list, and this check has to stay ahead of ServeKindsOf.
  auto unserved = driver_->EngineVersions(ctx_);
  ASSERT_FALSE(unserved);
  EXPECT_TRUE(unserved.error().Message().starts_with("failed to list provisioned versions of Postgres: "))
      << unserved.error().Message();

  ServeKindsOf(engines::kPostgresPackage);
  AddVersion("a", "14.5");
  AddVersion("b", "15.2");
  AddVersion("c", "14.5");
  // This entry and the next two are the ones passed over: "14" has one part, "14.5.1" has three,
  // and 15 is a number rather than text. None of them makes the whole listing fail.
  AddVersion("d", "14");
  AddVersion("e", "14.5.1");
  AddVersion("f", 15);
  // Compared as text, "9.6" would come before "15.2"; compared by number, 9 is below 14 and it
  // goes last.
  AddVersion("g", "9.6");
  auto got = driver_->EngineVersions(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<core::EngineVersion>{{"15.2", ""}, {"14.5", ""}, {"14.5", ""}, {"9.6", ""}}));
}

// postgresConditions is a free function, so no fixture or driver is needed. Only the exact text
// "Running" gives True; "running" counts as any other state. A missing, empty or non-text state
// gives no condition at all, and no error.
TEST(PostgresConditions, FromCurrentState) {
  struct Case {
    const char* name;
    json status;
    std::vector<std::string> want;  // status, reason, message; empty: no condition
  };
  const Case cases[] = {
      {"no state", {{"dbVersion", "14.5"}}, {}},
      {"empty state", {{"currentState", ""}}, {}},
      {"state not a text", {{"currentState", 1}}, {}},
      {"running", {{"currentState", "Running"}}, {"True", "PostgresAvailable", "Current state: Running"}},
      {"pending", {{"currentState", "Pending"}}, {"False", "PostgresUnavailable", "Current state: Pending"}},
      {"lower case", {{"currentState", "running"}}, {"False", "PostgresUnavailable", "Current state: running"}},
  };
  for (const auto& c : cases) {
    auto got = postgresConditions(Engine("Postgres", c.status));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].type, "Ready");
    EXPECT_EQ((std::vector<std::string>{got[0].status, got[0].reason, got[0].message}), c.want) << c.name;
  }
}

// The result has two layers: an error, and an optional version. A missing, empty or non-text
// dbVersion is not an error, only an absent version, unlike the wrongly typed fields of a backup's
// status.
TEST_F(PostgresDriverTest, EngineVersionFromStatus) {
  auto got = driver_->EngineVersion(ctx_, Engine("Postgres", {{"dbVersion", "14.5"}}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (core::EngineVersion{"14.5", ""}));
  for (json status : {json::object(), json{{"dbVersion", ""}}, json{{"dbVersion", 14}}}) {
    got = driver_->EngineVersion(ctx_, Engine("Postgres", status));
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << status.dump();
  }
}

TEST_F(PostgresDriverTest, MutateBackupLocation) {
  struct Case {
    const char* name;
    json spec;  // null: a resource with no content at all
    const char* want_old;
    const char* want_new;
    const char* want_in_spec;  // nullptr: an error
  };
  // The name offered is "b" in every case. A name already present wins, so the first case keeps
  // "a" as both old and new. A missing or empty name is filled in, with "" as the old one. A value
  // of the wrong type is an error and is not overwritten.
  const Case cases[] = {
      {"already named", {{"backupLocation", {{"name", "a"}}}}, "a", "a", "a"},
      {"not named", {{"instances", 1}}, "", "b", "b"},
      {"empty name", {{"backupLocation", {{"name", ""}}}}, "", "b", "b"},
      {"no content", nullptr, "", "b", "b"},
      {"name not a text", {{"backupLocation", {{"name", 3}}}}, "", "", nullptr},
      {"spec not an object", "x", "", "", nullptr},
  };
  for (const auto& c : cases) {
    kube::Unstructured desired;
    // For the null case desired stays default-built, so the driver has to create the spec and the
    // path below it by itself.
    if (!c.spec.is_null()) desired = Engine("Postgres", json::object(), c.spec);
    auto got = driver_->MutateBackupLocation(ctx_, desired, "b");
    if (c.want_in_spec == nullptr) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->old_name, c.want_old) << c.name;
    EXPECT_EQ(got->new_name, c.want_new) << c.name;
    EXPECT_EQ(desired.Content()["spec"]["backupLocation"]["name"], c.want_in_spec) << c.name;
  }
}

TEST_F(PostgresDriverTest, Builders) {
  // The comparison covers the whole object, so it also proves that the location name "unused" is
  // dropped: this engine takes the location from the instance, not from the backup.
  auto backup = driver_->BuildBackup({"team", "b1"}, {.instance_name = "db", .backup_location_name = "unused"});
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->Content(), json::parse(R"({"apiVersion":"sql.morvik.zorvane.com/v1","kind":"PostgresBackup",
    "metadata":{"name":"b1","namespace":"team"},"spec":{"sourceInstance":{"name":"db"},"type":"full"}})"));
  // Empty names and an empty configuration are no error to the builder; the kind is set
  // regardless.
  EXPECT_EQ(driver_->BuildBackup({}, {})->GroupVersionKind(), gvkPostgresBackupVersion());

  // The template inside the schedule carries the same spec as a single backup, one level deeper,
  // and again without the location name.
  auto schedule = driver_->BuildBackupSchedule(
      {"team", "nightly"}, {.instance_name = "db", .backup_location_name = "unused", .schedule = "0 3 * * *"});
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->Content(), json::parse(R"({"apiVersion":"sql.morvik.zorvane.com/v1",
    "kind":"PostgresBackupSchedule","metadata":{"name":"nightly","namespace":"team"},
    "spec":{"backupTemplate":{"spec":{"sourceInstance":{"name":"db"},"type":"full"}},"schedule":"0 3 * * *"}})"));

  RestoreConfig rc{.source_backup_name = "b1", .target_instance_name = "db2"};
  // A filled resource is supplied to show that none of it reaches the restore, which refers to its
  // target by name alone.
  rc.resource = Engine("Postgres", json::object(), {{"instances", 3}});
  auto restore = driver_->BuildRestore({"team", "r1"}, rc);
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->Content(), json::parse(R"({"apiVersion":"sql.morvik.zorvane.com/v1","kind":"PostgresRestore",
    "metadata":{"name":"r1","namespace":"team"},
    "spec":{"sourceBackup":{"name":"b1"},"targetInstance":{"name":"db2"}}})"));
}

TEST_F(PostgresDriverTest, BackupLocationByOperatorVersion) {
  BackupLocationConfig cfg{.bucket = "b",
                           .region = "r",
                           .endpoint = "https://s3.local",
                           .ca_bundle = "-----BEGIN CERTIFICATE-----\n",
                           .force_path_style = true,
                           .retention_days = 30,
                           .secret_ref = "loc-creds"};
  // The version is compared by semantic-version rules. 2.2.0-rc.1 ranks below 2.2.0 but above
  // 1.7.0, so it gets retention and no CA bundle. "latest" is not a version, so both features stay
  // off, yet the location is still built.
  struct Case {
    const char* version;
    bool ca_bundle;
    bool retention;
  };
  // Retention from 1.7.0 on, the CA bundle only from 2.2.0 on.
  const Case cases[] = {{"1.6.9", false, false}, {"1.7.0", false, true},  {"2.1.9", false, true},
                        {"2.2.0", true, true},   {"2.2.0-rc.1", false, true}, {"latest", false, false}};
  for (const auto& c : cases) {
    auto loc = driver_->BuildBackupLocation({"tzl-mv-workloads", "loc"}, cfg, c.version);
    ASSERT_TRUE(loc) << c.version;
    const json& o = loc->Content();
    EXPECT_EQ(o["kind"], "PostgresBackupLocation");
    EXPECT_EQ(o["metadata"], json::parse(R"({"name":"loc","namespace":"tzl-mv-workloads"})"));
    // bucketPath does not come from cfg; the driver adds it. The object is compared as a whole, so
    // for an older operator the caBundle key must be absent, not merely empty.
    json s3 = {{"bucket", "b"},
               {"bucketPath", "/Postgres"},
               {"region", "r"},
               {"endpoint", "https://s3.local"},
               {"secret", {{"name", "loc-creds"}}},
               {"forcePathStyle", true}};
    if (c.ca_bundle) s3["caBundle"] = cfg.ca_bundle;
    EXPECT_EQ(o["spec"]["storage"]["s3"], s3) << c.version;
    EXPECT_EQ(o["spec"]["backupSync"], json::parse(R"({"enabled":true})")) << c.version;
    EXPECT_EQ(o["spec"].contains("retentionPolicy"), c.retention) << c.version;
    if (c.retention) {
      EXPECT_EQ(o["spec"]["retentionPolicy"], json::parse(R"({"fullRetention":{"type":"time","number":30}})"));
    }
  }
  // Zero days means no retention policy, even for 2.2.0, which is new enough to support one.
  cfg.retention_days = 0;
  EXPECT_FALSE(driver_->BuildBackupLocation({"w", "loc"}, cfg, "2.2.0")->Content()["spec"].contains("retentionPolicy"));
}

TEST_F(PostgresDriverTest, BackupStatusReadsAndRejects) {
  auto ok = driver_->BackupStatus(Engine(
      "PostgresBackup",
      {{"phase", "Failed"},
       {"postgresVersion", 14},
       {"timeStarted", "2026-01-02T03:04:05Z"},
       {"timeCompleted", "not a date"},
       {"restoreLabel", "Nightly-DB"},
       {"stanzaName", "db-3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b"},
       {"conditions", json::array({{{"type", "BackupFailed"}, {"status", "True"}, {"reason", "Disk"}, {"message", "full"}},
                                   {{"type", "BackupFailed"}, {"status", "True"}, {"reason", "Other"}}})}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->phase, "Failed");
  EXPECT_EQ((*ok)->engine_version, "14");
  ASSERT_TRUE((*ok)->start_time);
  // 2026-01-02 begins at 1767312000, and 03:04:05 adds 11045 seconds.
  EXPECT_EQ((*ok)->start_time->Unix(), 1767323045);
  // "not a date" is text that does not parse, so the time is left out and the reading succeeds. A
  // value that is not text at all is refused, as the cases at the end show.
  EXPECT_FALSE((*ok)->completion_time);
  // The label is lower-cased to nightly-db, and the first eight digits of the UUID that ends the
  // stanza name are appended: sync- + nightly-db + - + 3f2a9c1e.
  EXPECT_EQ((*ok)->meta_name, "sync-nightly-db-3f2a9c1e");
  // The first BackupFailed condition supplies the message, as reason and message joined by a
  // colon; the second one, with reason "Other", is not used.
  EXPECT_EQ((*ok)->message, "Disk: full");

  // The name needs both a label and a stanza that ends in a lower-case UUID. Anything after the
  // UUID spoils it, while a stanza that is nothing but the UUID is enough. Otherwise the name
  // stays empty without an error.
  struct MetaCase {
    const char* label;
    const char* stanza;
    const char* want;
  };
  const MetaCase metas[] = {
      {"l", "db-3F2A9C1E-0B4D-4E5F-8A6B-7C8D9E0F1A2B", ""},  // an upper-case UUID is not the engine's
      {"", "db-3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b", ""},
      {"l", "", ""},
      {"l", "db-3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b-x", ""},
      {"l", "3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b", "sync-l-3f2a9c1e"},
  };
  for (const auto& m : metas) {
    auto got = driver_->BackupStatus(Engine("PostgresBackup", {{"restoreLabel", m.label}, {"stanzaName", m.stanza}}));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->meta_name, m.want) << m.label << " " << m.stanza;
  }
  // Without a message the reason stands alone, with no trailing colon. The condition has no status
  // here, and its reason is used all the same.
  auto reason_only = driver_->BackupStatus(
      Engine("PostgresBackup", {{"conditions", json::array({{{"type", "BackupFailed"}, {"reason", "Disk"}}})}}));
  EXPECT_EQ((*reason_only)->message, "Disk");

  struct Case {
    json status;
    const char* prefix;
  };
  // Each value has the wrong JSON type. postgresVersion has to be a number, so the text "14" is
  // refused, whereas an instance's dbVersion has to be text.
  const Case cases[] = {{{{"phase", 1}}, "failed to get status.phase: "},
                        {{{"postgresVersion", "14"}}, "failed to get status.dbVersion: "},
                        {{{"timeStarted", 5}}, "failed to get status.timeStarted: "},
                        {{{"timeCompleted", false}}, "failed to get status.timeCompleted: "}};
  for (const auto& c : cases) {
    auto got = driver_->BackupStatus(Engine("PostgresBackup", c.status));
    ASSERT_FALSE(got) << c.status.dump();
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }
}

// A succeeded backup is expired for the engine to remove; any other goes at once.
TEST_F(PostgresDriverTest, ExpireBackup) {
  // An empty phase counts as not succeeded. True goes with a backup to be removed at once, and its
  // spec must then stay unmarked.
  for (const char* phase : {"Failed", "Running", ""}) {
    auto backup = Engine("PostgresBackup", {{"phase", phase}});
    auto got = driver_->ExpireBackup(backup);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got) << phase;
    EXPECT_FALSE(backup.Content()["spec"].contains("expire")) << phase;
  }
  // The mark is set in the object passed in, and nothing is sent to the server, so storing the
  // change is up to the caller.
  auto backup = Engine("PostgresBackup", {{"phase", "Succeeded"}});
  auto got = driver_->ExpireBackup(backup);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(backup.Content()["spec"]["expire"], true);

  // A spec that is plain text cannot hold the expire key. The driver reports this instead of
  // replacing the spec.
  auto odd = TestObject({{"apiVersion", "sql.morvik.zorvane.com/v1"},
                         {"kind", "PostgresBackup"},
                         {"spec", "x"},
                         {"status", {{"phase", "Succeeded"}}}});
  got = driver_->ExpireBackup(odd);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to set expire of PostgresBackup: ")) << got.error().Message();
}

TEST_F(PostgresDriverTest, RestoreStatusReadsAndRejects) {
  // No restore object is a valid input: it gives an empty status, present in the optional, rather
  // than an error or no value.
  auto none = driver_->RestoreStatus(nullptr);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ(**none, legacy::RestoreStatus{});

  // The unparsable start time is dropped on its own; the phase, the message and the completion
  // time are still read.
  auto r = Engine("PostgresRestore", {{"phase", "Failed"}, {"message", "no backup"}, {"timeStarted", "x"},
                                      {"timeCompleted", "2026-01-02T03:04:05Z"}});
  auto got = driver_->RestoreStatus(&r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->phase, "Failed");
  EXPECT_EQ((*got)->message, "no backup");
  EXPECT_FALSE((*got)->start_time);
  EXPECT_TRUE((*got)->completion_time);

  struct Case {
    json status;
    const char* prefix;
  };
  const Case cases[] = {{{{"phase", 1}}, "failed to get status.phase: "},
                        {{{"message", 42}}, "failed to get status.message: "},
                        {{{"timeStarted", 1}}, "failed to get status.timeStarted: "},
                        {{{"timeCompleted", json::array()}}, "failed to get status.timeCompleted: "}};
  for (const auto& c : cases) {
    r = Engine("PostgresRestore", c.status);
    got = driver_->RestoreStatus(&r);
    ASSERT_FALSE(got) << c.status.dump();
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }
  // Completed means ended, whether well or badly, and the phase is matched exactly, so lower-case
  // "succeeded" does not count.
  EXPECT_TRUE(driver_->IsRestoreCompleted("Failed"));
  EXPECT_TRUE(driver_->IsRestoreCompleted("Succeeded"));
  EXPECT_FALSE(driver_->IsRestoreCompleted("Running"));
  EXPECT_FALSE(driver_->IsRestoreCompleted("succeeded"));
}

TEST_F(PostgresDriverTest, PodMatching) {
  using Labels = std::map<std::string, std::string>;
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app", "postgres"}, {"postgres-instance", "db"}}),
            (std::pair<bool, std::string>{true, "db"}));
  // The app label alone decides the match. A missing instance label still matches, only with an
  // empty name, so callers cannot take a match as proof of a name.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app", "postgres"}}), (std::pair<bool, std::string>{true, ""}));
  // When the app label differs, the instance name is withheld even though its label is there.
  EXPECT_EQ(driver_->IsPodMatched(Labels{{"app", "postgresql"}, {"postgres-instance", "db"}}),
            (std::pair<bool, std::string>{false, ""}));
}

}  // namespace
}  // namespace mv::maravels::legacy::postgres
