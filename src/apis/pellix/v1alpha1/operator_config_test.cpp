/*
 * Checks the loading of the operator's configuration from end to end: the sample file, unreadable
 * paths, the kind and key rules, the report of unknown keys, the periods each feature needs, and
 * the JSON form with its masking. Most tests are tables of documents with the expected error text,
 * run through ParseOperatorConfig, so a change of wording in the parser or validator shows up
 * here. The static assertions cover what must fail at compile time and so can't be a run-time
 * case. EnabledDoc builds the longer documents from kWatchedKinds, which keeps them complete when
 * a kind is added.
 */
#include "apis/pellix/v1alpha1/operator_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>


namespace mv::pellix::v1alpha1 {
namespace {

// The smallest configuration that loads.
constexpr std::string_view kMinimal = "syncPeriod: 10m\n";

// Gives "ok" for a success, so that a failed expectation can print the result without first asking
// which of the two it holds.
std::string Msg(const Result<OperatorConfig>& r) { return r ? std::string("ok") : r.error().Message(); }

// Reads the sample shipped in MV_SAMPLES_DIR, so the values below must change together with that
// file. At least one value of most sections is compared, which catches a key that no longer
// reaches its field.
TEST(OperatorConfig, SampleWithEverySectionLoads) {
  const auto path = std::filesystem::path(MV_SAMPLES_DIR) / "operator-config.yaml";
  auto cfg = LoadOperatorConfig(path.string());
  // Stops the test here on a failure, as the lines after it dereference the result.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->manager.sync_period, meta::Duration::Minutes(10));
  ASSERT_TRUE(cfg->manager.leader_election);
  // Compares an optional with false: an unset leaderElect would fail, so this also shows that the
  // key was read.
  EXPECT_EQ(cfg->manager.leader_election->leader_elect, false);
  EXPECT_EQ(cfg->manager.leader_election->resource_lock, "leases");
  ASSERT_TRUE(cfg->manager.controller);
  // 120'000'000'000 nanoseconds are two minutes; this setting is a bare integer, unlike the
  // durations around it.
  EXPECT_EQ(cfg->manager.controller->cache_sync_timeout_ns, 120'000'000'000);
  EXPECT_EQ(cfg->manager.controller->group_kind_concurrency.at("MVInstance.pellix.zorvane.com"), 1);
  EXPECT_EQ(cfg->manager.webhook.port, 9443);
  EXPECT_EQ(cfg->keepalive_interval, meta::Duration::Minutes(5));
  EXPECT_EQ(cfg->system_namespace, "tzl-mv-system");
  EXPECT_EQ(cfg->tzl.client.url, "https://127.0.0.1:8443");
  EXPECT_EQ(cfg->tzl.client.token_expiration, meta::Duration::Hours(1));
  EXPECT_FALSE(cfg->tzl.provider);
  // The kind is checked while compiling, so a misspelt name here would not build.
  EXPECT_EQ(cfg->rde.WatchInterval("MVRestore"), meta::Duration::Seconds(30));
  EXPECT_EQ(cfg->metering.retention_limit, 24);
  EXPECT_EQ(cfg->telemetry.sc_api_url, "https://127.0.0.1:9443/telemetry");
  EXPECT_EQ(cfg->grafana.namespace_, "grafana");
  EXPECT_EQ(cfg->ingress.namespace_, "ingress-envoy");
  EXPECT_EQ(cfg->prometheus.username, "metrics");
  // Complete hands out the inline manager settings, which the file keeps at its top level beside
  // the operator's own.
  auto manager = cfg->Complete();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->metrics.bind_address, "127.0.0.1:8080");

}

// The two paths fail at different points of LoadOperatorConfig: the missing file in fopen, the
// directory only in the first read. Both must carry the system's reason, and the whole message is
// compared, so the test rests on the system's English wording.
TEST(OperatorConfig, AFileThatCannotBeReadSaysWhy) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/operator-config.yaml",
       R"(could not read config file "/nonexistent/operator-config.yaml": No such file or directory)"},
      {std::filesystem::temp_directory_path().string(),
       "could not read config file \"" + std::filesystem::temp_directory_path().string() + "\": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = LoadOperatorConfig(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// Covers what a document may leave out, what is refused and with which message, and how exactly a
// key must match.
TEST(OperatorConfig, KindAndKeys) {
  // Absent type metadata reads as OperatorConfig; so does either part alone.
  for (std::string_view doc : {"syncPeriod: 1s\n", "kind: OperatorConfig\nsyncPeriod: 1s\n",
                               "apiVersion: pellix.zorvane.com/v1alpha1\nsyncPeriod: 1s\n",
                               R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"OperatorConfig","syncPeriod":"1s"})"}) {
    // Parses a second time only to print the error when the expectation fails.
    EXPECT_TRUE(ParseOperatorConfig(doc)) << doc << ": " << Msg(ParseOperatorConfig(doc));
  }
  struct Bad {
    std::string_view doc;
    std::string error;
  };
  // Each document has one fault, save that "apiVersion: v1" also lacks syncPeriod: its expected
  // error names the version, which pins that the kind is checked before the periods. For
  // cacheSyncTimeout, 2m must come back as 120000000000, and "soon", which is no duration, must be
  // refused without a number.
  const Bad bad[] = {
      {"kind: MVInstance\nsyncPeriod: 1s\n",
       R"(the document is of kind "MVInstance" of version "pellix.zorvane.com/v1alpha1", want "OperatorConfig" of version "pellix.zorvane.com/v1alpha1")"},
      {"apiVersion: pellix.zorvane.com/v1beta1\nkind: OperatorConfig\nsyncPeriod: 1s\n",
       R"(the document is of kind "OperatorConfig" of version "pellix.zorvane.com/v1beta1", want "OperatorConfig" of version "pellix.zorvane.com/v1alpha1")"},
      {"apiVersion: v1\nkind: OperatorConfig\n", R"(the document is of kind "OperatorConfig" of version "v1", want "OperatorConfig" of version "pellix.zorvane.com/v1alpha1")"},
      {"kind: 5\n", "json: cannot unmarshal number into field kind of type string"},
      {"", "the document is empty"},
      {"- a\n", "the document is a array, not a mapping"},
      {"syncPeriod: 1s\nrde:\n  enabled: \"yes\"\n", "json: cannot unmarshal string into field rde.enabled of type bool"},
      {"syncPeriod: 1s\nmetering:\n  interval: 5\n", "metering.interval"},
      // A value that does not parse names its key's path.
      {"syncPeriod: 1s\nmetering:\n  interval: 5 minutes\n", "json: field metering.interval: time: unknown unit"},
      {"syncPeriod: 1s\nleaderElection:\n  leaderElect: false\n  leaseDuration: 15 s\n",
       R"(json: field leaderElection.leaseDuration: time: unknown unit " s" in duration "15 s")"},
      // The one duration written as nanoseconds: refused with the number meant.
      {"syncPeriod: 1s\ncontroller:\n  cacheSyncTimeout: 2m\n",
       R"(controller.cacheSyncTimeout is an integer of nanoseconds, not duration text: "2m" (write 120000000000 for 2m))"},
      {"syncPeriod: 1s\ncontroller:\n  cacheSyncTimeout: soon\n",
       R"(controller.cacheSyncTimeout is an integer of nanoseconds, not duration text: "soon")"},
      {"syncPeriod: 1s\ntzl: [1]\n", "tzl"},
  };
  for (const auto& b : bad) {
    auto r = ParseOperatorConfig(b.doc);
    ASSERT_FALSE(r) << b.doc;
    // Looks for the expected text anywhere in the message, so a case may give just the part that
    // matters, such as "metering.interval" where the rest of the decoder's wording is left open.
    EXPECT_NE(r.error().Message().find(b.error), std::string::npos) << b.doc << " gave: " << r.error().Message();
  }

  // Keys match exactly; unknown keys are ignored, and named to a caller who asks.
  std::vector<std::string> unknown;
  // Neither spelling matches "clusterID": one differs in its last letter, the other in its first.
  // Both are reported, and the document still loads because syncPeriod is there.
  auto cfg = ParseOperatorConfig("syncPeriod: 1s\nclusterId: x\nClusterID: y\nsomethingElse: {a: 1}\n", &unknown);
  ASSERT_TRUE(cfg) << Msg(cfg);
  // Shows that a key differing only in case did not slip into the field.
  EXPECT_EQ(cfg->cluster_id, "");
  // The names come in the order of the parsed mapping's sorted keys, not of the text, and capitals
  // sort before small letters, so "ClusterID" leads although it was written second.
  EXPECT_EQ(unknown, (std::vector<std::string>{"ClusterID", "clusterId", "somethingElse"}));
  cfg = ParseOperatorConfig("syncPeriod: 1s\nclusterID: c-1\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->cluster_id, "c-1");
  EXPECT_FALSE(cfg->tzl.provider);  // absent: the tenant role
  // With no rde section the lookup gives zero instead of failing.
  EXPECT_EQ(cfg->rde.WatchInterval("MVBackup"), meta::Duration{});
}

// A kind the entity store does not poll is refused where it is written: a
// misspelt kind read a zero interval, which turned its timed pass off.
static_assert(IsWatchedKind("MVInstance") && IsWatchedKind("MVMetricsTarget"));
// A plural, a wrong case and a kind outside the list are each refused: the comparison is on the
// exact text.
static_assert(!IsWatchedKind("MVInstances") && !IsWatchedKind("mvinstance") && !IsWatchedKind("MVCluster"));
// The constructor takes a const char* and runs only while compiling, so a name read at run time
// can't become a WatchedKind.
static_assert(!std::is_convertible_v<std::string, WatchedKind>, "only a kind written in the code");

// Pins the form of the paths and that the list is filled whether or not the document then loads.
TEST(OperatorConfig, UnknownKeysAreNamedByTheirPath) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> unknown;
    bool loads;
  };
  // The second case mixes good and bad keys at several depths: type metadata, metadata and the map
  // key MVInstance must stay out of the list, while "leaseDuraton" and "orgg" come with their
  // section's name. The third shows the same for groupKindConcurrency, whose keys are free, beside
  // the unknown "workers". In the last one ingress precedes metering, as the keys are walked in
  // sorted order.
  const Case cases[] = {
      // A misspelt setting is named even when its absence then refuses the file.
      {"syncPerod: 10m\n", {"syncPerod"}, false},
      {"apiVersion: pellix.zorvane.com/v1alpha1\nkind: OperatorConfig\nmetadata: {name: x}\nsyncPeriod: 1m\n"
       "leaderElection: {leaderElect: false, leaseDuraton: 15s}\nhealth: {healthProbeBindAddress: \":8081\"}\n"
       "tzl: {url: \"https://tzl\", orgg: acme, org: acme}\nrde: {watchIntervals: {MVInstance: 30s}}\n",
       {"leaderElection.leaseDuraton", "tzl.orgg"},
       true},
      {"syncPeriod: 1m\ncontroller: {groupKindConcurrency: {MVInstance.pellix.zorvane.com: 1}, workers: 2}\n",
       {"controller.workers"},
       true},
      {"syncPeriod: 1m\nmetering: {interval: 1h, retention: 3}\ningress: {ns: envoy}\n",
       {"ingress.ns", "metering.retention"},
       true},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, since the parser adds to it and would otherwise carry names over
    // from the case before.
    std::vector<std::string> unknown;
    auto r = ParseOperatorConfig(c.doc, &unknown);
    EXPECT_EQ(static_cast<bool>(r), c.loads) << c.doc << ": " << Msg(r);
    EXPECT_EQ(unknown, c.unknown) << c.doc;
  }
}

// An entity-store configuration: every watched kind at 30s, and the given
// task intervals ("" leaves the section out).
std::string EnabledDoc(bool provider, std::map<std::string, std::string> tasks = {}, std::string_view skip_kind = "") {
  std::string doc = "syncPeriod: 1m\ntzl:\n  provider: " + std::string(provider ? "true" : "false") +
                    "\nrde:\n  enabled: true\n  watchIntervals:\n";
  // Leaves out the one kind a test names, to make a single interval missing; the empty default
  // matches no kind and so skips none.
  for (auto k : kWatchedKinds) {
    if (k != skip_kind) doc += "    " + std::string(k) + ": 30s\n";
  }
  // try_emplace sets the hour only when the caller gave no entry. A caller's "" therefore stays
  // and drops the section below, which is how a missing telemetry interval is made. The alert,
  // recovery and notification sections get no default and appear only when given.
  tasks.try_emplace("metering", "1h");
  tasks.try_emplace("telemetry", "1h");
  for (const auto& [section, interval] : tasks) {
    if (!interval.empty()) doc += section + ":\n  interval: " + interval + "\n";
  }
  return doc;
}

// Goes through the rules by feature: syncPeriod always, the polling periods and two services with
// the entity store on, three more services in the provider role.
TEST(OperatorConfig, PeriodsOfEnabledFeaturesMustBePositive) {
  struct Case {
    std::string doc;
    std::string error;  // empty: loads
  };
  const std::map<std::string, std::string> provider_tasks = {
      {"alert", "1m"}, {"recovery", "1m"}, {"notification", "1m"}};
  // Changes one entry in a copy of the provider's intervals, so that each case has a single fault
  // and the error can only be about that one.
  auto with = [&](std::string section, std::string interval) {
    auto t = provider_tasks;
    t[section] = interval;
    return t;
  };
  // An unset syncPeriod is told apart from a zero one, since it is an optional. A section left
  // out, as with telemetry "", reads as zero instead and must say got "0s". The bare provider case
  // gives none of the three services, and alert is named because it is checked first among them.
  const Case cases[] = {
      {std::string(kMinimal), ""},
      {"clusterID: x\n", "invalid configuration: syncPeriod must be a positive duration, but is not set"},
      {"syncPeriod: 0s\n", R"(invalid configuration: syncPeriod must be a positive duration, got "0s")"},
      {"syncPeriod: -1m\n", R"(invalid configuration: syncPeriod must be a positive duration, got "-1m0s")"},
      // Without the entity store the polling periods and the tasks are unused.
      {"syncPeriod: 1m\nrde:\n  watchIntervals:\n    MVInstance: 0s\n", ""},
      {EnabledDoc(false), ""},
      {EnabledDoc(false, {}, "MVLogBundle"),
       R"(invalid configuration: rde.watchIntervals["MVLogBundle"] must be a positive duration, but is not set)"},
      {EnabledDoc(false, {{"metering", "0s"}}),
       R"(invalid configuration: metering.interval must be a positive duration, got "0s")"},
      {EnabledDoc(false, {{"telemetry", ""}}),
       R"(invalid configuration: telemetry.interval must be a positive duration, got "0s")"},
      // The tenant role runs no alert, recovery or notification task.
      {EnabledDoc(false, {{"alert", "0s"}}), ""},
      // The provider role does.
      {EnabledDoc(true), R"(invalid configuration: alert.interval must be a positive duration, got "0s")"},
      {EnabledDoc(true, provider_tasks), ""},
      {EnabledDoc(true, with("recovery", "-5s")),
       R"(invalid configuration: recovery.interval must be a positive duration, got "-5s")"},
      {EnabledDoc(true, with("notification", "")),
       R"(invalid configuration: notification.interval must be a positive duration, got "0s")"},
  };
  for (const auto& c : cases) {
    auto r = ParseOperatorConfig(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.doc << " gave: " << Msg(r);
    } else {
      ASSERT_FALSE(r) << c.doc;
      // Compares the whole message here, prefix included, so it also pins that a validation error
      // is marked as an invalid configuration.
      EXPECT_EQ(r.error().Message(), c.error) << c.doc;
    }
  }
  // Every other kind is missing too, yet the error names MVInstance with its value: it comes first
  // in kWatchedKinds, and the check stops at the first fault.
  auto zero = ParseOperatorConfig("syncPeriod: 1m\nrde:\n  enabled: true\n  watchIntervals:\n    MVInstance: 0s\n");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(),
            R"(invalid configuration: rde.watchIntervals["MVInstance"] must be a positive duration, got "0s")");
}

// Pins the written form of an empty and of a full configuration, then that copies share nothing
// and that masking spares the original.
TEST(OperatorConfig, JsonFormAndRedaction) {
  // Shows which keys are written at their zero value and which vanish: tzl keeps its client
  // settings, while sections such as metering shrink to {}. The type metadata is left out when
  // empty.
  OperatorConfig empty;
  EXPECT_EQ(*empty.MarshalJSON(),
            R"({"metadata":{"creationTimestamp":null},"metrics":{},"health":{},"webhook":{},"clusterID":"",)"
            R"("infraID":"","systemNamespace":"","workloadsNamespace":"","registryCredsSecret":"",)"
            R"("tzl":{"url":"","insecure":false,"caBundle":null,"timeout":"0s","tokenExpiration":"0s","apiVersion":"",)"
            R"("excludeAlphaVersion":false,"provider":false},"rde":{},"metering":{},"alert":{},"recovery":{},)"
            R"("notification":{},"telemetry":{},"grafana":{},"ingress":{},"prometheus":{}})");
  // Sets every key of the tables, in the order in which they are written. Durations stand in the
  // form the encoder prints ("10m0s", not "10m"), or the text would not come back unchanged.
  const std::string full =
      R"({"apiVersion":"pellix.zorvane.com/v1alpha1","kind":"OperatorConfig","metadata":{"creationTimestamp":null},)"
      R"("syncPeriod":"10m0s","leaderElection":{"leaderElect":true,"leaseDuration":"15s","renewDeadline":"10s",)"
      R"("retryPeriod":"2s","resourceLock":"leases","resourceName":"n","resourceNamespace":"ns"},)"
      R"("cacheNamespace":"c","gracefulShutDown":"30s","controller":{"groupKindConcurrency":{"A.b":2},)"
      R"("cacheSyncTimeout":5},"metrics":{"bindAddress":":8080"},"health":{"healthProbeBindAddress":":8081",)"
      R"("readinessEndpointName":"/readyz","livenessEndpointName":"/healthz"},"webhook":{"port":9443,"host":"h",)"
      R"("certDir":"/d"},"clusterID":"c","infraID":"i","keepaliveInterval":"5m0s","systemNamespace":"s",)"
      R"("workloadsNamespace":"w","registryCredsSecret":"r","tzl":{"url":"u","insecure":true,"caBundle":"Y2E=",)"
      R"("timeout":"30s","tokenExpiration":"1h0m0s","apiVersion":"38.0","excludeAlphaVersion":true,"provider":true,)"
      R"("org":"o","apiToken":"t","apiTokenName":"tn"},"rde":{"enabled":true,"watchIntervals":{"MVInstance":"30s"}},)"
      R"("metering":{"interval":"1h0m0s","retentionLimit":3},"alert":{"interval":"1m0s"},"recovery":{"interval":"1m0s"},)"
      R"("notification":{"interval":"1m0s"},"telemetry":{"interval":"24h0m0s","scAPIURL":"x"},)"
      R"("grafana":{"namespace":"g","folderPath":"f"},"ingress":{"namespace":"in"},)"
      R"("prometheus":{"username":"p","password":"pw"}})";
  OperatorConfig cfg;
  // UnmarshalJSON decodes without the checks of ParseOperatorConfig: this text turns rde on with
  // an interval for MVInstance alone, which ValidateOperatorConfig would refuse.
  ASSERT_TRUE(cfg.UnmarshalJSON(full));
  // The same text must come back, so a key that is misspelt in a table, dropped or moved shows
  // here.
  EXPECT_EQ(*cfg.MarshalJSON(), full);
  EXPECT_TRUE(cfg.GroupVersionKind() == OperatorConfigGroupVersionKind());

  OperatorConfig copy = cfg;
  // Changes the copy's map and then looks at the original, which must still have its 30 seconds: a
  // copy is deep.
  copy.rde.watch_intervals["MVInstance"] = meta::Duration::Seconds(1);
  EXPECT_EQ(cfg.rde.WatchInterval("MVInstance"), meta::Duration::Seconds(30));

  OperatorConfig red = cfg.Redacted();
  EXPECT_EQ(red.tzl.api_token, "******");
  EXPECT_EQ(red.prometheus.password, "******");
  // The masked copy must not touch the configuration in use, whose token is still needed.
  EXPECT_EQ(cfg.tzl.api_token, "t");
}

TEST(OperatorConfig, TypeMetadataOnly) {
  // No fixed kind: empty type metadata gives an empty kind.
  OperatorConfig cfg;
  // The defaulting of the kind in the parser is for its check alone and is not written into the
  // object, so an object without type metadata has no kind of its own to show.
  EXPECT_TRUE(cfg.GetObjectKind().GroupVersionKind().Empty());
}

}  // namespace
}  // namespace mv::pellix::v1alpha1
