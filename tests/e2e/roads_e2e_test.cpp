// The everyday roads of each kind the operator makes cluster objects for, as
// one table: a row is created, edited (a field added, one changed and one
// removed, where the kind takes edits), deleted and made again under its
// name, and after each step every object the operator made for it must
// follow the content, and none be left once the row's object is gone. The
// rows run side by side against one cluster and operator, each under names
// of its own; the second suite runs the same rows with the watches of what
// the rows make 8 s behind (kube-memcluster --watch-delay), so the
// operator's caches lag every write.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "e2e/backup_suite.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPackaging = "packaging.lunex.dev/v1alpha1";
constexpr const char* kRBAC = "rbac.authorization.k8s.io/v1";
constexpr const char* kMySQLGroup = "with.sql.morvik.zorvane.com";
constexpr const char* kPostgresGroup = "sql.morvik.zorvane.com";
constexpr const char* kMongoAPI = "mongodb.com/v1";
constexpr const char* kCommunityAPI = "mongodbcommunity.mongodb.com/v1";
constexpr const char* kQuolmAPI = "quolm.com/v1beta1";
constexpr const char* kConfluentAPI = "platform.confluent.io/v1beta1";

// What a made object must hold after a step (0: as created, 1: as edited):
// "" when it does, else what it holds instead.
using Follows = std::function<std::string(const json& made, int edited)>;

struct Made {
  std::string api, kind, ns, name;
  Follows follows = nullptr;  // null: being there is enough
  int only = -1;              // made for that content only (0 or 1); -1: for both
  bool kept = false;          // outlives the row's object, as the kind's rules say
};

struct Row {
  std::string road;                        // the kind and the row's object
  std::function<json(int edited)> object;  // the tenant's object as created (0) and as edited (1)
  bool edits;                              // whether the kind takes edits
  std::vector<Made> made;                  // what the operator makes for it
  // The tenant's own objects made for the row, which outlive it: deleted
  // after it, before the name is made again.
  std::vector<Made> tenants = {};
  // What other rows left that its deletion waits for (an instance of the
  // type it provisions): deleted before it walks.
  std::vector<Made> before = {};
};

std::string Decoded(const json& secret, const std::string& key) {
  const json data = secret.value("data", json::object());
  if (!data.contains(key)) return "<none>";
  auto text = com::Base64Decode(data[key].get<std::string>());
  return text ? *text : "<not base64>";
}

// `want` at the JSON pointer `path` of `o`; `want` null: absent.
std::string At(const json& o, const std::string& path, const json& want) {
  const json::json_pointer p(path);
  const bool there = o.contains(p);
  if (want.is_null()) return there ? path + " is " + o[p].dump() + ", want none" : "";
  if (!there) return path + " is absent, want " + want.dump();
  return o[p] == want ? "" : path + " is " + o[p].dump() + ", want " + want.dump();
}

// The first check that fails, "" when none does.
std::string All(std::initializer_list<std::string> checks) {
  for (const std::string& c : checks) {
    if (!c.empty()) return c;
  }
  return "";
}

// An instance whose engine resource of `type` has `spec`, with a Secret
// `name`-credentials given as stringData.
json Instance(const std::string& ns, const std::string& name, const std::string& type, const std::string& api,
              json spec, json secret) {
  return {{"apiVersion", kPellix},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"solutionType", type},
            {"resource",
             {{"apiVersion", api}, {"kind", type}, {"metadata", {{"name", name}}}, {"spec", std::move(spec)}}},
            {"additionalResources", json::array({{{"apiVersion", "v1"},
                                                  {"kind", "Secret"},
                                                  {"metadata", {{"name", name + "-credentials"}}},
                                                  {"stringData", std::move(secret)}}})}}}};
}

// An engine's instance as a row: its namespace and name, its resource's
// API and kind, the field that counts its members and the rest of its spec.
struct Engine {
  std::string type, ns, name, api, kind, size;
  json base;  // the spec beside the size and the row's fields
};

// Created with requests and a password; edited to drop the requests, grow,
// take a retention and change the password.
Row InstanceRow(const Engine& e) {
  const json requests = {{"requests", {{"cpu", "500m"}}}};
  auto spec = [=](int edited) {
    json s = e.base;
    s[e.size] = 1 + edited;
    if (edited) {
      s["backupRetention"] = 3;
    } else {
      s["resources"] = requests;
    }
    return s;
  };
  auto password = [](int edited) { return edited ? "second" : "first"; };
  return {.road = "MVInstance " + e.type,
          .object =
              [=](int edited) {
                json o = Instance(e.ns, e.name, e.type, e.api, spec(edited), {{"password", password(edited)}});
                o["spec"]["resource"]["kind"] = e.kind;
                return o;
              },
          .edits = true,
          .made = {{e.api, e.kind, e.ns, e.name,
                    [=](const json& o, int edited) {
                      return All({At(o, "/spec/" + e.size, 1 + edited), At(o, "/spec/resources", edited ? json() : requests),
                                  At(o, "/spec/backupRetention", edited ? json(3) : json())});
                    }},
                   {"v1", "Secret", e.ns, e.name + "-credentials", [=](const json& o, int edited) -> std::string {
                      const std::string got = Decoded(o, "password");
                      return got == password(edited) ? "" : "password is " + got + ", want " + password(edited);
                    }}}};
}

// The organisation's Ops Manager settings, which MongoDB's instances use:
// created with an organisation, edited to another address, with a CA and
// without the organisation. They stay in the cluster once the
// configuration is gone (an MVOrgConfig has no deletion flow), and the one
// made again writes them as before.
Row OrgConfigRow() {
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIBroad\n-----END CERTIFICATE-----\n";
  auto object = [=](int edited) {
    json data = {{"OpsManager_BaseUrl", edited ? "https://om2.local" : "https://om1.local"}};
    if (!edited) data["OpsManager_OrgId"] = "org-1";
    json secure = {{"OpsManager_PublicKey", edited ? "pub-2" : "pub-1"}, {"OpsManager_PrivateKey", "priv"}};
    if (edited) secure["OpsManager_SslMMSCA"] = com::Base64Encode(ca);
    return json{{"apiVersion", kPellix},
                {"kind", "MVOrgConfig"},
                {"metadata", {{"name", "road-org"}, {"namespace", kWorkloads}}},
                {"spec", {{"solutionType", "MongoDB"}, {"data", data}, {"privateSecureData", secure}}}};
  };
  return {.road = "MVOrgConfig",
          .object = object,
          .edits = true,
          .made = {{"v1", "ConfigMap", kWorkloads, "tzl-mv-mongodb-om-project",
                    [](const json& o, int edited) {
                      return All({At(o, "/data/baseUrl", edited ? "https://om2.local" : "https://om1.local"),
                                  At(o, "/data/orgId", edited ? "" : "org-1"),
                                  At(o, "/data/sslMMSCAConfigMap", edited ? json("tzl-mv-mongodb-om-ca") : json())});
                    },
                    -1, true},
                   {"v1", "Secret", kWorkloads, "tzl-mv-mongodb-om-secret",
                    [](const json& o, int edited) -> std::string {
                      const std::string want = edited ? "pub-2" : "pub-1";
                      const std::string got = Decoded(o, "publicKey");
                      return got == want ? "" : "publicKey is " + got + ", want " + want;
                    },
                    -1, true}}};
}

// Created with a CA, edited to another bucket without the CA, with a
// retention and a rotated key.
Row LocationRow() {
  const std::string name = "road-loc";
  auto object = [=](int edited) {
    json s3 = {{"bucket", edited ? "b2" : "b1"},
               {"endpoint", "https://s3.local"},
               {"accessKeyID", "AKID"},
               {"secretAccessKey", edited ? "key-2" : "key-1"}};
    if (!edited) s3["caBundle"] = com::Base64Encode("ca-one");
    json retention = edited ? json{{"duration", 5}} : json::object();
    return json{{"apiVersion", kPellix},
                {"kind", "MVBackupLocation"},
                {"metadata", {{"name", name}, {"namespace", kWorkloads}}},
                {"spec", {{"storage", {{"s3", s3}}}, {"retentionPolicy", retention}}}};
  };
  return {.road = "MVBackupLocation",
          .object = object,
          .edits = true,
          .made = {{kMySQLAPI, "MySQLBackupLocation", kWorkloads, name,
                    [](const json& o, int edited) {
                      return All({At(o, "/spec/storage/s3/bucket", edited ? "b2" : "b1"),
                                  At(o, "/spec/storage/s3/caBundle", edited ? json() : json("ca-one")),
                                  edited ? At(o, "/spec/retentionPolicy/days", 5) : ""});
                    }},
                   {kPostgresAPI, "PostgresBackupLocation", kWorkloads, name,
                    [](const json& o, int edited) { return At(o, "/spec/storage/s3/bucket", edited ? "b2" : "b1"); }},
                   {"v1", "Secret", kWorkloads, name, [](const json& o, int edited) -> std::string {
                      const std::string want = edited ? "key-2" : "key-1";
                      const std::string got = Decoded(o, "secretAccessKey");
                      return got == want ? "" : "secretAccessKey is " + got + ", want " + want;
                    }}}};
}

// A backup of the suite's instance to its location (backups take no edits).
Row BackupRow() {
  return {.road = "MVBackup",
          .object =
              [](int) {
                return json{{"apiVersion", kPellix},
                            {"kind", "MVBackup"},
                            {"metadata", {{"name", "road-backup"}, {"namespace", kWorkloads}}},
                            {"spec",
                             {{"solutionType", "MySQL"},
                              {"instanceRef", {{"id", ""}, {"name", "src-my"}}},
                              {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}}}}};
              },
          .edits = false,
          .made = {{kMySQLAPI, "MySQLBackup", kWorkloads, "road-backup",
                    [](const json& o, int) { return At(o, "/spec/instance/name", "src-my"); }}}};
}

// Edited to another time with a description (the engine's schedule has no
// field to add or remove: its text is the one that changes).
Row ScheduleRow() {
  return {.road = "MVBackupSchedule",
          .object =
              [](int edited) {
                json spec = {{"solutionType", "MySQL"},
                             {"instanceRef", {{"id", ""}, {"name", "src-my"}}},
                             {"backupLocationRef", {{"id", ""}, {"name", "s3-main"}}},
                             {"schedule", edited ? "0 3 * * *" : "0 1 * * *"}};
                if (edited) spec["description"] = "later";
                return json{{"apiVersion", kPellix},
                            {"kind", "MVBackupSchedule"},
                            {"metadata", {{"name", "road-schedule"}, {"namespace", kWorkloads}}},
                            {"spec", spec}};
              },
          .edits = true,
          .made = {{kMySQLAPI, "MySQLBackupSchedule", kWorkloads, "road-schedule", [](const json& o, int edited) {
                      return All({At(o, "/spec/schedule", edited ? "0 3 * * *" : "0 1 * * *"),
                                  At(o, "/spec/backupTemplate/spec/instance/name", "src-my")});
                    }}}};
}

// A restore of the suite's backup into a new instance (restores take no
// edits; the instance it makes is the tenant's and outlives it, and one
// made for an earlier restore is not taken by a later one).
Row RestoreRow() {
  return {.road = "MVRestore",
          .object =
              [](int) {
                return json{
                    {"apiVersion", kPellix},
                    {"kind", "MVRestore"},
                    {"metadata", {{"name", "road-restore"}, {"namespace", kWorkloads}}},
                    {"spec",
                     {{"solutionType", "MySQL"},
                      {"backupRef", {{"id", ""}, {"name", "src-my-b1"}}},
                      {"instanceTemplate",
                       {{"metadata", {{"name", "road-restored"}}},
                        {"spec",
                         {{"solutionType", "MySQL"},
                          {"resource",
                           {{"apiVersion", kMySQLAPI},
                            {"kind", "MySQL"},
                            {"metadata", {{"name", "road-restored"}}},
                            {"spec", {{"version", "8.0.36"}, {"members", 1}}}}}}}}}}}};
              },
          .edits = false,
          .made = {{kMySQLAPI, "MySQLRestore", kWorkloads, "road-restore",
                    [](const json& o, int) { return At(o, "/spec/backup/name", "src-my-b1"); }}},
          .tenants = {{kPellix, "MVInstance", kWorkloads, "road-restored"}}};
}

// The provisioning of MongoDB Community, made by the suite's start for its
// instances' row and walked once that is done (its version is its only
// content: an edit is an upgrade, walked by the operator suite).
Row ProvisioningRow() {
  const std::string name = "tzl-mv-mongodbcommunity";
  return {.road = "MVProvisioning",
          .object =
              [=](int) {
                return json{{"apiVersion", kPellix},
                            {"kind", "MVProvisioning"},
                            {"metadata", {{"name", name}, {"namespace", kSystem}}},
                            {"spec", {{"solutionType", "MongoDB Community"}, {"version", "1.10.1"}}}};
              },
          .edits = false,
          .made = {{kPackaging, "PackageInstall", kSystem, name + "-install", nullptr},
                   {"v1", "Secret", kSystem, name + "-install-overlay", nullptr},
                   {kRBAC, "ClusterRole", "", name + "-role", nullptr}},
          .before = {{kPellix, "MVInstance", kWorkloads, "road-mdbc"}}};
}

// A configuration edited to another repository image, with a repository
// named in place of another; deleting a configuration leaves its
// repositories, and the one made again takes them up.
Row ConfigurationRow() {
  auto artifact = [](const std::string& name, const std::string& tag) {
    return json{{"name", name},
                {"type", "PackageRepository"},
                {"image", "registry.local/maravels/quolm-operator-repo:" + tag},
                {"version", tag},
                {"defaultVersion", ""},
                {"compatibleVersions", ""}};
  };
  return {.road = "MVConfig",
          .object =
              [=](int edited) {
                json artifacts = edited ? json::array({artifact("road-repo", "1.10.2"), artifact("road-repo-b", "1.10.2")})
                                        : json::array({artifact("road-repo", "1.10.1"), artifact("road-repo-old", "1.10.1")});
                return json{{"apiVersion", kPellix},
                            {"kind", "MVConfig"},
                            {"metadata", {{"name", "quolm"}}},
                            {"spec", {{"solutionType", "Quolm"}, {"artifacts", artifacts}}}};
              },
          .edits = true,
          .made = {{kPackaging, "PackageRepository", kSystem, "road-repo",
                    [](const json& o, int edited) {
                      return At(o, "/spec/fetch/qimbundBundle/image",
                                std::string("registry.local/maravels/quolm-operator-repo:") +
                                    (edited ? "1.10.2" : "1.10.1"));
                    },
                    -1, true},
                   {kPackaging, "PackageRepository", kSystem, "road-repo-old", nullptr, 0},
                   {kPackaging, "PackageRepository", kSystem, "road-repo-b", nullptr, 1, true}}};
}

// The rows that walk side by side; then those that take away a type's
// provisioning or configuration, once its instances' rows are done.
std::vector<Row> Rows() {
  return {InstanceRow({"MySQL", kTenant, "road-my", kMySQLAPI, "MySQL", "members", {{"version", "8.0.36"}}}),
          InstanceRow({"Postgres", kTenant, "road-pg", kPostgresAPI, "Postgres", "instances", {{"version", "14.5"}}}),
          InstanceRow({"MongoDB", kWorkloads, "road-mdb", kMongoAPI, "MongoDB", "members",
                       {{"type", "ReplicaSet"}, {"version", "6.0.5-ent"}}}),
          InstanceRow({"MongoDB Community", kWorkloads, "road-mdbc", kCommunityAPI, "MongoDBCommunity", "members",
                       {{"type", "ReplicaSet"}, {"version", "6.0.5"}}}),
          InstanceRow({"Quolm", kTenant, "road-qm", kQuolmAPI, "QuolmoCluster", "replicas", json::object()}),
          InstanceRow({"Confluent Platform", kWorkloads, "road-kafka", kConfluentAPI, "Kafka", "replicas",
                       {{"image", {{"application", "confluentinc/cp-server:7.6.0"},
                                   {"init", "confluentinc/confluent-init-container:2.8.0"}}}}}),
          OrgConfigRow(),
          LocationRow(),
          BackupRow(),
          ScheduleRow(),
          RestoreRow()};
}
std::vector<Row> LaterRows() { return {ProvisioningRow(), ConfigurationRow()}; }

class RoadsSuite : public BackupSuite {
 protected:
  // The suite's cluster (with `cluster_args`), the MySQL and PostgreSQL
  // engines, the location "s3-main", the instance "src-my" and its backup
  // "src-my-b1"; the configuration of the provisioning row's type.
  static void StartRoads(const std::string& name, const std::vector<std::string>& cluster_args) {
    StartBackupSuite(name, "500ms", {}, cluster_args);
    // MongoDB's provisioning takes the cluster's CA.
    ASSERT_TRUE(cluster_
                    ->Apply({{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", "tzl-mv-ca-key-pair"}, {"namespace", kWorkloads}}},
                             {"data", {{"ca.crt", com::Base64Encode("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")}}}})
                    .has_value());
    // The other engines' provisionings (the provisioning row's own among
    // them, which it walks once their instances' rows are done).
    const std::vector<std::pair<std::string, std::string>> engines = {{"MongoDB", "mongodb"},
                                                                      {"MongoDB Community", "mongodb-community"},
                                                                      {"Quolm", "quolm"},
                                                                      {"Confluent Platform", "confluent-platform"}};
    for (const auto& [type, lower] : engines) {
      const std::string prov = type == "MongoDB Community" ? "tzl-mv-mongodbcommunity" : "tzl-mv-" + lower;
      Apply("apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVConfig\nmetadata: {name: " + lower +
            "}\nspec:\n  solutionType: " + type + "\n  artifacts:\n  - {name: " + lower +
            "-operator-repo, type: PackageRepository, image: \"registry.local/maravels/" + lower +
            "-operator-repo:1.10.1\", version: 1.10.1, defaultVersion: \"\", compatibleVersions: \"\"}\n---\n"
            "apiVersion: pellix.zorvane.com/v1alpha1\nkind: MVProvisioning\nmetadata: {name: " + prov +
            ", namespace: tzl-mv-system}\nspec: {solutionType: " + type + ", version: 1.10.1}\n");
    }
    Provision("MySQL");
    Provision("Postgres");
    for (const auto& [type, lower] : engines) {
      const std::string prov = type == "MongoDB Community" ? "tzl-mv-mongodbcommunity" : "tzl-mv-" + lower;
      json p = Await(kPellix, "MVProvisioning", kSystem, prov,
                     [](const json& o) { return ConditionStatus(o, "InstallSucceeded") == "True"; });
      ASSERT_EQ(ConditionStatus(p, "InstallSucceeded"), "True") << p.dump();
    }
    Location();
    ReadyInstance(kWorkloads, "src-my", "MySQL");
    SucceededBackup(kWorkloads, "src-my-b1", "MySQL", "src-my");
  }

  // Whether every made object follows the content of `edited` (the
  // difference found in `why`).
  static bool Following(const Row& row, int edited, std::string& why) {
    for (const Made& m : row.made) {
      const json o = Get(m.api, m.kind, m.ns, m.name);
      std::string d;
      if (m.only >= 0 && m.only != edited) {
        if (!o.is_null()) d = "there, want none for this content";
      } else if (o.is_null()) {
        d = "absent";
      } else if (m.follows) {
        d = m.follows(o, edited);
      }
      if (!d.empty()) {
        why = m.kind + " " + m.ns + "/" + m.name + ": " + d;
        return false;
      }
    }
    return true;
  }
  static void AwaitFollowing(const Row& row, int edited, const std::string& step, std::chrono::seconds limit) {
    std::string why;
    if (!proc::Eventually([&] { return Following(row, edited, why); }, limit)) {
      ADD_FAILURE() << row.road << ", " << step << ": " << why;
    }
  }

  // One row's roads: create, edit, delete, create again.
  static void Walk(const Row& row, std::chrono::seconds limit) {
    const json created = row.object(0);
    const std::string api = created["apiVersion"], kind = created["kind"];
    const std::string ns = created["metadata"].value("namespace", ""), name = created["metadata"]["name"];
    for (const Made& m : row.before) {
      if (auto r = cluster_->Delete(m.api, m.kind, m.ns, m.name); !r) ADD_FAILURE() << row.road << ": " << r.error().Message();
      if (!AwaitGone(m.api, m.kind, m.ns, m.name, limit)) ADD_FAILURE() << row.road << ": " << m.name << " is not deleted";
    }
    auto apply = [&](const json& o, const std::string& step) {
      std::string last_error;
      if (!proc::Eventually([&] {
            auto r = cluster_->Apply(o);
            if (!r) last_error = r.error().Message();
            return r.has_value();
          })) {
        ADD_FAILURE() << row.road << ", " << step << ": " << last_error;
      }
    };
    apply(created, "create");
    AwaitFollowing(row, 0, "created", limit);
    if (row.edits) {
      apply(row.object(1), "edit");
      AwaitFollowing(row, 1, "edited", limit);
    }
    auto deleted = cluster_->Delete(api, kind, ns, name);
    if (!deleted) ADD_FAILURE() << row.road << ", delete: " << deleted.error().Message();
    if (!AwaitGone(api, kind, ns, name, limit)) ADD_FAILURE() << row.road << ": its deletion never ended";
    for (const Made& m : row.made) {
      if (!m.kept && !AwaitGone(m.api, m.kind, m.ns, m.name, limit)) {
        ADD_FAILURE() << row.road << ", deleted: " << m.kind << " " << m.ns << "/" << m.name << " is left";
      }
    }
    for (const Made& m : row.tenants) {
      if (auto r = cluster_->Delete(m.api, m.kind, m.ns, m.name); !r) ADD_FAILURE() << row.road << ": " << r.error().Message();
      if (!AwaitGone(m.api, m.kind, m.ns, m.name, limit)) ADD_FAILURE() << row.road << ": " << m.name << " is not deleted";
    }
    apply(created, "create again");
    AwaitFollowing(row, 0, "created again", limit);
  }

  // The rows side by side, each on a thread of its own; then the later ones.
  static void WalkAll(std::chrono::seconds limit) {
    for (const std::vector<Row>& rows : {Rows(), LaterRows()}) {
      std::vector<std::thread> walks;
      walks.reserve(rows.size());
      for (const Row& row : rows) walks.emplace_back([&row, limit] { Walk(row, limit); });
      for (std::thread& t : walks) t.join();
    }
  }
};

class RoadsE2E : public RoadsSuite {
 protected:
  static void SetUpTestSuite() { StartRoads("roads_e2e", {}); }
  static void TearDownTestSuite() { StopSuite(); }
};

class LaggingRoadsE2E : public RoadsSuite {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> args;
    const std::string my = kMySQLGroup, pg = kPostgresGroup;
    const std::vector<std::string> resources = {"/secrets",
                                                my + "/mysqls",
                                                pg + "/postgreses",
                                                my + "/mysqlbackuplocations",
                                                pg + "/postgresbackuplocations",
                                                my + "/mysqlbackups",
                                                my + "/mysqlbackupschedules",
                                                my + "/mysqlrestores",
                                                "packaging.lunex.dev/packageinstalls",
                                                "packaging.lunex.dev/packagerepositories",
                                                "rbac.authorization.k8s.io/clusterroles",
                                                "/configmaps",
                                                "mongodb.com/mongodbs",
                                                "mongodbcommunity.mongodb.com/mongodbcommunities",
                                                "quolm.com/quolmoclusters",
                                                "platform.confluent.io/kafkas"};
    for (const std::string& resource : resources) {
      args.insert(args.end(), {"--watch-delay", resource + "=8s"});
    }
    StartRoads("lagging_roads_e2e", args);
  }
  static void TearDownTestSuite() { StopSuite(); }
};

TEST_F(RoadsE2E, EveryKindFollowsItsContentAndLeavesNothing) { WalkAll(60s); }

TEST_F(LaggingRoadsE2E, EveryKindFollowsItsContentAndLeavesNothing) { WalkAll(90s); }

}  // namespace
}  // namespace mv::testing::e2e
