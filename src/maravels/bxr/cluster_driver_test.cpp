// The "BXR MySQL" and "BXR Postgres" drivers side by side: what they read
// from the BXR's cluster objects (pure readings on objects built here), and
// what they read through the client (Secrets, version objects) from an
// in-memory API server serving the BXR's kinds.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "engines/catalog.h"
#include "engines/objects.h"
#include "kube/builtin/register.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/bxr/postgres/postgres.h"

namespace mv::maravels::bxr {
namespace {

using nlohmann::json;
namespace engines = mv::testing::engines;

// Takes a whole JSON tree so that tests can write objects as literals. A refused tree is recorded
// as a failure and yields an empty object, so the test runs on without dereferencing an error;
// ASSERT_TRUE cannot stand here because the function returns a value.
kube::Unstructured Obj(json tree) {
  auto u = kube::Unstructured::FromTree(std::move(tree));
  EXPECT_TRUE(u);
  return u ? std::move(*u) : kube::Unstructured();
}

// One driver's names, for the cases that hold for both.
struct Twin {
  const char* kind;
  const char* unavailable;
  const char* available;
  const char* protocol;
};
// The expected strings are written out here and not taken from the drivers, so that a changed name
// in a driver shows up as a failing test.
const Twin kMySQL{"MySQLCluster", "MySQLClusterUnavailable", "MySQLClusterAvailable", "mysql"};
const Twin kPostgres{"PostgresCluster", "PostgresClusterUnavailable", "PostgresClusterAvailable", "postgresql"};

// Each test gets a fresh server, client and driver pair, so Secrets and version objects stored by
// one test are not seen by another. Clusters are never stored: they are handed to the drivers
// directly, and just the Secrets and version objects go through the server.
class BXRClusterDriverTest : public ::testing::Test {
 protected:
  // The order matters: the scheme is filled before the client is given its address, the server
  // runs before its URL is read, and the client exists before the drivers that keep a reference to
  // it.
  void SetUp() override {
    ASSERT_TRUE(kube::builtin::AddToScheme(scheme_));
    ASSERT_TRUE(server_.Start());
    // The definitions come before any object of their kinds, so that the version objects Offer
    // stores later have a kind the server knows.
    for (const auto& k : engines::ConsumptionOperatorContents({}).kinds) {
      ASSERT_TRUE(server_.store().Create(engines::kDefinitions, "", engines::CustomResourceDefinitionFor(k)));
    }
    // The namespace that the Secret helper and the built clusters both name; the drivers look for
    // a password Secret there.
    ASSERT_TRUE(server_.store().Create(engines::kNamespaces, "",
                                       {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tenant"}}}}));
    auto c = kube::client::Client::New({.host = server_.url(), .qps = -1}, {.scheme = &scheme_});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
    mysql_ = mysql::New(*client_);
    postgres_ = postgres::New(*client_);
  }
  // Takes things down in the reverse order of their use: the drivers refer to the client, and the
  // client talks to the server. It also runs when SetUp stopped early, where resetting an empty
  // pointer does nothing.
  void TearDown() override {
    mysql_.reset();
    postgres_.reset();
    client_.reset();
    server_.Stop();
  }

  // Pairs each driver with its expected strings, so that a shared case is written once and run for
  // both. The pointers are borrowed from the fixture and hold until TearDown.
  std::vector<std::pair<const Solution*, Twin>> Both() const {
    return {{mysql_.get(), kMySQL}, {postgres_.get(), kPostgres}};
  }

  // An empty `ns` is passed for objects that belong to no namespace. A failed assertion ends this
  // helper alone, not the test that called it, though the test is still marked as failed.
  void Store(const std::string& resource, const std::string& group, const std::string& version,
             const std::string& ns, json obj) {
    auto r = server_.store().Create({group, version, resource}, ns, std::move(obj));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The values in `data` must already be base64, as the Secret's data field carries them; the
  // helper encodes nothing.
  void Secret(const std::string& name, json data) {
    Store("secrets", "", "v1", "tenant",
          {{"apiVersion", "v1"},
           {"kind", "Secret"},
           {"metadata", {{"name", name}, {"namespace", "tenant"}}},
           {"data", std::move(data)}});
  }
  // The object's name is free and plays no part in the expected results; the service type, the
  // version and the approval in the spec do.
  void Offer(const std::string& name, const std::string& service, const std::string& version,
             const std::string& approval) {
    Store("bexarhubversions", std::string(engines::kBXRReleasesGroup), "v1alpha2", "",
          {{"apiVersion", std::string(engines::kBXRReleasesGroup) + "/v1alpha2"},
           {"kind", "BexarHubVersion"},
           {"metadata", {{"name", name}}},
           {"spec", {{"approval", approval}, {"serviceType", service}, {"version", version}}}});
  }

  // A cluster of the tenant's namespace with `status`.
  static kube::Unstructured Cluster(const Twin& t, json status, json spec = json::object()) {
    // The name and namespace are fixed, so a reading that depends on the tenant's Secrets finds
    // those stored by the Secret helper.
    return Obj({{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                {"kind", t.kind},
                {"metadata", {{"name", "db"}, {"namespace", "tenant"}}},
                {"spec", std::move(spec)},
                {"status", std::move(status)}});
  }

  // The client holds a pointer to the scheme, so the scheme is declared first: members are
  // destroyed in reverse order and it outlives the client.
  kube::Scheme scheme_;
  testing::apiserver::Server server_;
  std::unique_ptr<kube::client::Client> client_;
  std::unique_ptr<Solution> mysql_, postgres_;
  Context ctx_;
};

// The transition time is fixed and not zero, so a summed-up entry that took over the peer's time
// would be told apart from one that leaves it unset.
json Cond(const std::string& type, const std::string& status, const std::string& reason, const std::string& message) {
  return {{"type", type},
          {"status", status},
          {"reason", reason},
          {"message", message},
          {"lastTransitionTime", "2026-01-01T00:00:00Z"}};
}

// The first entry sums up the peer's "Ready"; every other condition follows
// unchanged, in the peer's order; the peer's "Ready" is not repeated.
TEST_F(BXRClusterDriverTest, ConditionsPutASummedUpReadyFirst) {
  struct Case {
    const char* name;
    // A null leaves status.conditions out altogether, while an empty array stores an empty list;
    // both must give no conditions.
    json peer;
    std::string status, message;  // of the first entry; empty status: no conditions at all
    // The types expected after the first entry, in order; the peer's own "Ready" entries must not
    // be among them.
    std::vector<std::string> rest;
    // Picks which of the twin's two reasons the first entry must carry; it is true just where the
    // peer's last "Ready" is "True".
    bool available = false;
  };
  // The message joins the peer's reason and message: "Provisioning" and "waiting for pods" give
  // "Provisioning: waiting for pods", and an empty message leaves the reason alone, "Running".
  // With two "Ready" entries, "True" and then "False", the result is a single entry with status
  // "False" and message "Degraded: one member down".
  const std::vector<Case> cases = {
      {"none", json::array(), "", "", {}},
      {"absent", nullptr, "", "", {}},
      {"not ready", json::array({Cond("Ready", "False", "Provisioning", "waiting for pods")}), "False",
       "Provisioning: waiting for pods", {}},
      {"ready, no message", json::array({Cond("Ready", "True", "Running", "")}), "True", "Running", {}, true},
      {"others kept in order",
       json::array({Cond("Backup", "True", "Done", ""), Cond("Ready", "True", "Running", ""),
                    Cond("Upgrade", "False", "None", "")}),
       "True", "Running", {"Backup", "Upgrade"}, true},
      {"no ready: unknown", json::array({Cond("Backup", "True", "Done", "")}), "Unknown", "", {"Backup"}},
      {"the last ready holds",
       json::array({Cond("Ready", "True", "Running", ""), Cond("Ready", "False", "Degraded", "one member down")}),
       "False", "Degraded: one member down", {}},
  };
  for (const auto& [driver, twin] : Both()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(twin.kind) + ": " + c.name);
      json status = json::object();
      if (!c.peer.is_null()) status["conditions"] = c.peer;
      auto got = driver->Conditions(Cluster(twin, status));
      ASSERT_TRUE(got) << got.error().Message();
      if (c.status.empty()) {
        EXPECT_TRUE(got->empty());
        continue;
      }
      // Fatal, because front() and the indexing below rely on this size. "Others kept in order"
      // has two in `rest`, so three entries are wanted.
      ASSERT_EQ(got->size(), 1 + c.rest.size());
      const meta::Condition& ready = got->front();
      EXPECT_EQ(ready.type, "Ready");
      EXPECT_EQ(ready.status, c.status);
      EXPECT_EQ(ready.reason, c.available ? twin.available : twin.unavailable);
      EXPECT_EQ(ready.message, c.message);
      // The first entry's time stays unset, although the peer's condition carries one.
      EXPECT_EQ(ready.last_transition_time, meta::Time{});
      for (size_t i = 0; i < c.rest.size(); ++i) EXPECT_EQ((*got)[i + 1].type, c.rest[i]);
    }
  }
}

// A running cluster is never moved to an older engine version; a newer one
// passes; a version that cannot be compared is refused.
TEST_F(BXRClusterDriverTest, RedactRaisesAnOlderDesiredVersion) {
  struct Case {
    json desired;  // spec.version, null: absent
    std::string want;  // empty: refused
  };
  // The running version is 8.0.36+zorvane.1.0 throughout: 8.0.35 is raised to it, 8.0.37 and the
  // equal version stay as they are, and an absent version is an error.
  const std::vector<Case> cases = {
      {"8.0.35+zorvane.1.0", "8.0.36+zorvane.1.0"},
      {"8.0.37+zorvane.1.0", "8.0.37+zorvane.1.0"},
      {"8.0.36+zorvane.1.0", "8.0.36+zorvane.1.0"},
      {nullptr, ""},
  };
  for (const auto& [driver, twin] : Both()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(twin.kind) + ": " + c.desired.dump());
      // `members` stands for the rest of the spec; since the whole spec is compared afterwards, a
      // Redact that dropped or changed another field would fail.
      json spec = {{"members", 3}};
      if (!c.desired.is_null()) spec["version"] = c.desired;
      kube::Unstructured desired = Cluster(twin, json::object(), spec);
      const kube::Unstructured current = Cluster(twin, json::object(), {{"version", "8.0.36+zorvane.1.0"}});
      auto r = driver->Redact(desired, current);
      if (c.want.empty()) {
        ASSERT_FALSE(r);
        // rfind with position 0 matches at the start only, so this checks the prefix and leaves
        // the parser's own wording open.
        EXPECT_EQ(r.error().Message().rfind("can not compare database engine version: ", 0), 0u)
            << r.error().Message();
        // A refused Redact must not have written a version into the desired object.
        EXPECT_FALSE(desired.Content()["spec"].contains("version"));
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(desired.Content()["spec"], json({{"members", 3}, {"version", c.want}}));
    }
  }
}

// Readings of the cluster's status: the running version, database name,
// last backup and upgrade offers, with a member of the wrong type refused.
TEST_F(BXRClusterDriverTest, StatusReadings) {
  // The offers cover both edges: the first has an extra member that is to be ignored, the second
  // has neither autoUpgradeTarget nor impact and must read as false and an empty text.
  const json status = {
      {"upgradeStatus", {{"currentVersion", "8.0.36+zorvane.1.0"}}},
      {"connection", {{"dbname", "shop"}}},
      {"lastSuccessfulBackup", "2026-03-01T10:00:00Z"},
      {"availableUpgrades",
       json::array({{{"version", "8.0.40+zorvane.1.0"}, {"autoUpgradeTarget", true}, {"impact", "restart"},
                     {"other", 1}},
                    {{"version", "8.4.0+zorvane.1.0"}}})}};
  for (const auto& [driver, twin] : Both()) {
    SCOPED_TRACE(twin.kind);
    // The source cluster's name sits in the spec, while the other readings here come from the
    // status.
    const kube::Unstructured c = Cluster(twin, status, {{"basedOn", {{"cluster", {{"name", "old-shop"}}}}}});
    auto v = driver->EngineVersion(ctx_, c);
    // Two checks in one: the reading succeeded, and it holds a version. Both are needed before the
    // double dereference below.
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, (core::EngineVersion{"8.0.36+zorvane.1.0", ""}));
    // "?" stands in for an error and equals none of the expected values, so a failed reading
    // cannot pass as a right one.
    EXPECT_EQ(driver->DatabaseName(c).value_or("?"), "shop");
    EXPECT_EQ(driver->LastSuccessfulBackup(c).value_or("?"), "2026-03-01T10:00:00Z");
    EXPECT_EQ(driver->BasedOnClusterName(c), std::optional<std::string>("old-shop"));
    auto up = driver->AvailableUpgrades(c);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(*up, (std::vector<AvailableUpgradeVersion>{{"8.0.40+zorvane.1.0", true, "restart"},
                                                         {"8.4.0+zorvane.1.0", false, ""}}));

    // An empty currentVersion must read as no version, and the absent fields as empty values, not
    // as errors.
    const kube::Unstructured bare = Cluster(twin, {{"upgradeStatus", {{"currentVersion", ""}}}});
    EXPECT_FALSE(driver->EngineVersion(ctx_, bare).value_or(std::nullopt));
    EXPECT_EQ(driver->DatabaseName(bare).value_or("?"), "");
    // The fallback holds one element, so an error would make the list non-empty and fail the
    // check.
    EXPECT_TRUE(driver->AvailableUpgrades(bare).value_or(std::vector<AvailableUpgradeVersion>{{}}).empty());
    EXPECT_FALSE(driver->BasedOnClusterName(bare));

    // Two wrong shapes: here the list is an array with a text entry, and further down the whole
    // field is a text. Both are errors, but the message is pinned for the entry alone.
    auto text_entry = driver->AvailableUpgrades(Cluster(twin, {{"availableUpgrades", json::array({"8.0.40"})}}));
    ASSERT_FALSE(text_entry);
    EXPECT_EQ(text_entry.error().Message(), "unknown availableUpgrades format");
    EXPECT_FALSE(driver->AvailableUpgrades(Cluster(twin, {{"availableUpgrades", "8.0.40"}})));
    EXPECT_FALSE(driver->DatabaseName(Cluster(twin, {{"connection", {{"dbname", 5}}}})));
    EXPECT_FALSE(driver->LastSuccessfulBackup(Cluster(twin, {{"lastSuccessfulBackup", true}})));
  }
}

// Transport and default user read the password Secret of the cluster's
// namespace; a missing Secret is a not-found error, a cluster without a
// password Secret reads none.
TEST_F(BXRClusterDriverTest, TransportAndDefaultUserReadThePasswordSecret) {
  Secret("db-pass", {{"password", "c2VjcmV0"}, {"ca.crt", "UEVN"}});  // "secret", "PEM"
  Secret("db-pass-no-ca", {{"password", "c2VjcmV0"}});
  Secret("db-pass-bytes", {{"password", "YcCAYg=="}});  // "a", an overlong form, "b"
  // Builds a status with a connection; a null `secret` leaves passwordRef out, which is how a
  // cluster without a password Secret looks.
  auto connection = [](const char* secret) {
    json c = {{"host", "10.0.0.7"}, {"port", 3306}, {"username", "admin"}};
    if (secret) c["passwordRef"] = {{"name", secret}};
    return json{{"connection", c}};
  };
  for (const auto& [driver, twin] : Both()) {
    SCOPED_TRACE(twin.kind);
    auto t = driver->Transport(ctx_, Cluster(twin, connection("db-pass")));
    // The printed text tells the two failures apart: "none" for a success without a transport,
    // else the error's message.
    ASSERT_TRUE(t && *t) << (t ? "none" : t.error().Message());
    // The numeric host lands in `ip` and leaves `hostname` empty; the CA bundle is the decoded
    // ca.crt, "UEVN" giving the bytes P, E, M.
    EXPECT_EQ(**t, (core::Transport{.ip = "10.0.0.7",
                                    .hostname = "",
                                    .app_protocol = twin.protocol,
                                    .protocol = "TCP",
                                    .port = 3306,
                                    .ca_bundle = {'P', 'E', 'M'}}));
    auto u = driver->DefaultUser(ctx_, Cluster(twin, connection("db-pass")));
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->user, "admin");
    EXPECT_EQ(u->password, "secret");
    // The server assigns the resource version, so the test asks only that one was passed on.
    EXPECT_FALSE(u->resource_version.empty());
    EXPECT_EQ(driver->SecretRefs(Cluster(twin, connection("db-pass"))), std::vector<std::string>{"db-pass"});

    // A password that is no text is refused, never shown with U+FFFD in it.
    auto bytes = driver->DefaultUser(ctx_, Cluster(twin, connection("db-pass-bytes")));
    ASSERT_FALSE(bytes) << bytes->password;
    EXPECT_EQ(bytes.error().Message(), "password of secret db-pass-bytes is not UTF-8 text");

    // A Secret without ca.crt is no error: the transport comes back with an empty bundle.
    auto no_ca = driver->Transport(ctx_, Cluster(twin, connection("db-pass-no-ca")));
    ASSERT_TRUE(no_ca && *no_ca);
    EXPECT_TRUE((*no_ca)->ca_bundle.empty());

    auto missing = driver->Transport(ctx_, Cluster(twin, connection("gone")));
    ASSERT_FALSE(missing);
    // The kind of error must survive the driver, so that a caller can tell an absent Secret from
    // another failure.
    EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
    auto missing_user = driver->DefaultUser(ctx_, Cluster(twin, connection("gone")));
    ASSERT_FALSE(missing_user);
    EXPECT_TRUE(IsNotFound(missing_user.error()));

    // No password Secret: a transport all the same, no user, nothing published.
    auto bare = driver->Transport(ctx_, Cluster(twin, connection(nullptr)));
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->ip, "10.0.0.7");
    // The connection still names "admin", yet without a password Secret the whole user must be
    // empty. The "?" fallback keeps an error from looking like that empty user.
    EXPECT_EQ(driver->DefaultUser(ctx_, Cluster(twin, connection(nullptr))).value_or(DefaultUser{"?"}), DefaultUser{});
    EXPECT_TRUE(driver->SecretRefs(Cluster(twin, connection(nullptr))).empty());
    // A port that is no integer reads 0; a host that is no text fails.
    auto odd_port = driver->Transport(ctx_, Cluster(twin, {{"connection", {{"host", "h"}, {"port", "3306"}}}}));
    ASSERT_TRUE(odd_port && *odd_port);
    EXPECT_EQ((*odd_port)->port, 0);
    EXPECT_FALSE(driver->Transport(ctx_, Cluster(twin, {{"connection", {{"host", 7}}}})));
  }
}

// Approved versions of the driver's service type only, in plain text order.
TEST_F(BXRClusterDriverTest, EngineVersionsAreTheApprovedOnesInTextOrder) {
  Offer("m9", "zorvane-sql-mysql", "8.0.9", "Enabled");
  Offer("m10", "zorvane-sql-mysql", "8.0.10", "Preview");
  Offer("m11", "zorvane-sql-mysql", "8.0.11", "Disabled");
  Offer("p15", "zorvane-sql-postgres", "15.2+zorvane.1.0", "Enabled");
  // Reduces a result to its version texts and checks on the way that no image is set; an error is
  // recorded as a failure and then reads as an empty list.
  auto to_texts = [](const Result<std::vector<core::EngineVersion>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().Message();
    for (const auto& v : r.value_or(std::vector<core::EngineVersion>{})) {
      EXPECT_EQ(v.image, "");
      out.push_back(v.version);
    }
    return out;
  };
  // Text order puts "8.0.10" before "8.0.9", because '1' sorts before '9'. The disabled 8.0.11 and
  // the Postgres version are left out.
  EXPECT_EQ(to_texts(mysql_->EngineVersions(ctx_)), (std::vector<std::string>{"8.0.10", "8.0.9"}));
  EXPECT_EQ(to_texts(postgres_->EngineVersions(ctx_)), (std::vector<std::string>{"15.2+zorvane.1.0"}));
}

// Where the twins differ: the Secrets a Postgres cluster publishes, and an
// archive without a recorded spec.
TEST_F(BXRClusterDriverTest, WhereTheTwinsDiffer) {
  // Of the four slots, the one that is no object and the one with an empty reference are skipped.
  // That leaves P, A, B for Postgres, password Secret first, and P alone for MySQL, which does not
  // look at the slots.
  const json status = {
      {"connection", {{"passwordRef", {{"name", "P"}}}}},
      {"requestedReplicationSlots",
       json::array({{{"credentialsRef", "A"}}, "not an object", {{"credentialsRef", ""}}, {{"credentialsRef", "B"}}})}};
  EXPECT_EQ(postgres_->SecretRefs(Cluster(kPostgres, status)), (std::vector<std::string>{"P", "A", "B"}));
  EXPECT_EQ(mysql_->SecretRefs(Cluster(kMySQL, status)), std::vector<std::string>{"P"});

  // `status` may be any JSON, so that a status that cannot be walked, such as a plain text, can be
  // built too.
  auto archive = [](const char* kind, json status) {
    return Obj({{"apiVersion", "databases.bexarhubs.zorvane.com/v1alpha1"},
                {"kind", kind},
                {"metadata", {{"name", "old"}, {"namespace", "tenant"}}},
                {"status", std::move(status)}});
  };
  const json spec = {{"version", "8.0.36+zorvane.1.0"}};
  EXPECT_EQ(mysql_->ArchivedClusterSpec(archive("ArchivedMySQLCluster", {{"mysqlClusterSpec", spec}}))
                .value_or(std::nullopt),
            std::optional<json>(spec));
  EXPECT_EQ(postgres_->ArchivedClusterSpec(archive("ArchivedPostgresCluster", {{"postgresClusterSpec", spec}}))
                .value_or(std::nullopt),
            std::optional<json>(spec));

  auto mysql_none = mysql_->ArchivedClusterSpec(archive("ArchivedMySQLCluster", json::object()));
  ASSERT_FALSE(mysql_none);
  // The prefix stops where the archive is named, so the test does not fix how it is written.
  EXPECT_EQ(mysql_none.error().Message().rfind("unable to get status.mysqlClusterSpec from BXR Archived Cluster ", 0),
            0u);
  auto pg_none = postgres_->ArchivedClusterSpec(archive("ArchivedPostgresCluster", json::object()));
  ASSERT_TRUE(pg_none) << pg_none.error().Message();
  EXPECT_FALSE(*pg_none);
  // An absent spec is no error for Postgres, but a status that is a text is: there is nothing to
  // look the field up in.
  auto pg_unwalkable = postgres_->ArchivedClusterSpec(archive("ArchivedPostgresCluster", "text"));
  ASSERT_FALSE(pg_unwalkable);
  EXPECT_NE(pg_unwalkable.error().Message().find("status.postgresClusterSpec"), std::string::npos);

  // Whether the spec is recorded yet reads alike for both: an absent spec is
  // a wait, not the MySQL driver's error.
  struct Recorded {
    const maravels::bxr::Solution* driver;
    const char* kind;
    json status;
    std::optional<bool> want;  // nullopt: an error
  };
  const std::vector<Recorded> recorded = {
      {mysql_.get(), "ArchivedMySQLCluster", json::object(), false},
      {mysql_.get(), "ArchivedMySQLCluster", {{"mysqlClusterSpec", spec}}, true},
      {postgres_.get(), "ArchivedPostgresCluster", json::object(), false},
      {postgres_.get(), "ArchivedPostgresCluster", {{"postgresClusterSpec", spec}}, true},
      {mysql_.get(), "ArchivedMySQLCluster", "text", std::nullopt},
  };
  for (const Recorded& r : recorded) {
    SCOPED_TRACE(std::string(r.kind) + " " + r.status.dump());
    auto got = r.driver->ArchivedClusterSpecRecorded(archive(r.kind, r.status));
    // An error has to match an absent `want`; once both are known to agree, the value can be
    // compared without checking `want` again.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) EXPECT_EQ(*got, *r.want);
  }
}

}  // namespace
}  // namespace mv::maravels::bxr
