/*
 * Tests the telemetry manager against a fake platform and a fake collector, and checks the status
 * rules on their own in a table. The fixture owns both fakes and replaces the process logger with
 * a capture, so outcomes are read from two places: the records the collector got and the captured
 * lines. Tests seed entities, build a Manager with NewManager and call Pass, which chains cluster
 * info, record collection and reporting. Those about retries and stopping run Manager::Loop or
 * telemetry::Run on a second thread, cancel its context, and only then judge what was logged.
 */
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collector/fake_collector.h"
#include "com/clock.h"
#include "com/context.h"
#include "com/json_value.h"
#include "com/log/log.h"
#include "logcapture/log_capture.h"
#include "rdetest/forwarding_client.h"
#include "rdetest/platform.h"
#include "telemetry/manager.h"

namespace mv::telemetry {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace v1alpha1 = pellix::v1alpha1;

constexpr const char* kInstanceType = "urn:pellix:type:zorvane:mvInstance:0.1.5";
constexpr const char* kProvisioningType = "urn:pellix:type:zorvane:mvProvisioning:0.1.2";
constexpr const char* kPolicyType = "urn:pellix:type:zorvane:mvInfrastructurePolicy:0.1.1";
// 64 bits wide because the products built from it need that: 3 * 20 * kGi is 64424509440, past the
// range of a 32-bit int.
constexpr int64_t kGi = int64_t{1} << 30;

// The creation time is fixed at 2026-01-01T00:00:00Z, which is Unix second 1767225600; the
// instance_age check in the tenant test depends on that pair, so change both together. `spec` is
// plain JSON of whatever shape, which lets a test pass a string to get an instance that does not
// convert.
json Instance(const std::string& name, json annotations, json spec, json status = json::object()) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata", {{"name", name}, {"creationTimestamp", "2026-01-01T00:00:00Z"}, {"annotations", annotations}}},
          {"spec", spec},
          {"status", status}};
}

// The version goes into the name, the spec and the status alike, so these tests do not tell which
// of them the manager reads. Two provisionings of one version would share a name.
json Provisioning(const std::string& type, const std::string& version, json annotations) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVProvisioning"},
          {"metadata", {{"name", "tzl-mv-" + version}, {"namespace", "tzl-mv-system"}, {"annotations", annotations}}},
          {"spec", {{"solutionType", type}, {"version", version}}},
          {"status", {{"lastSuccessfullyInstalledVersion", version}}}};
}

json Ready() { return {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}; }

// Telemetry over the fake TZL platform and the fake collector, its log
// captured.
class TelemetryTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but still runs TearDown, which therefore may use only
  // what the constructor made, such as `capture_`. The logger is process-wide, so two tests of
  // this fixture cannot share a process at the same time.
  void SetUp() override {
    auto c = testing::collector::FakeCollector::Start();
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    collector_ = std::move(*c);
    log::SetLogger(log::Logger(capture_).V(0));
  }
  // Puts a default logger back, so that lines logged after this test no longer land in its
  // capture. The captured lines are printed only for a failed test.
  void TearDown() override {
    if (HasFailure()) capture_->Dump(std::cerr);
    log::SetLogger(log::Logger());
  }

  // The tenant role on cluster "c1", the value the seeded annotations are matched against. The
  // config holds a raw pointer to a client of `platform_`, so a manager or a Run made from it must
  // end before the fixture does. Tests change single fields of their own copy.
  Config TenantConfig() {
    return Config{.tzl_host = platform_.fake().URL(),
                  .cluster_id = "c1",
                  .client = &platform_.entities(),
                  .interval = Duration::Seconds(1),
                  .sc_api_url = collector_->URL(),
                  .version = "1.6.2",
                  .org_name = "acme",
                  .org_id = platform_.org_id()};
  }
  // Hands the programme id straight to the Manager, so tests built on this skip the lookup that
  // telemetry::Run makes first; the id comes back in each record as tzl_uxtp_id. `timeout` bounds
  // a request to the collector, and the body cap is the one FailedRepliesAreLoggedAndBounded goes
  // over.
  Manager NewManager(Config config, std::chrono::milliseconds timeout = kCollectorTimeout) {
    auto http = com::http::Client::New({.timeout = timeout, .max_body_bytes = kCollectorBodyCap});
    EXPECT_TRUE(http.has_value());
    return Manager(std::move(config), "uxtp-7", std::move(*http));
  }
  // One whole pass of `m`, as its loop runs it.
  void Pass(Manager& m) {
    // The cluster part comes first because the report needs it beside the records. ASSERT leaves
    // only this helper, not the calling test, so after a failed step the caller carries on with
    // nothing reported.
    auto cluster = m.GetClusterInfo(ctx_);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
    auto records = m.CollectInstancesStatusData(ctx_);
    ASSERT_TRUE(records.has_value()) << records.error().Message();
    m.ReportTelemetryData(ctx_, *cluster, std::move(*records));
  }
  // The received record of the instance entity `id`; null when none.
  json RecordOf(const std::string& id) {
    // Returns the first match in the order received. After a second pass without a Reset of the
    // collector that is the older record.
    for (const json& r : collector_->Records()) {
      if (r.value("instance_id", "") == id) return r;
    }
    return json();
  }

  Context ctx_ = Context::Background();
  rdetest::Platform platform_;
  // Null until SetUp has started it.
  std::unique_ptr<testing::collector::FakeCollector> collector_;
  // Shared with the logger set in SetUp, and made with the fixture so that TearDown can dump it
  // even when SetUp failed early.
  std::shared_ptr<logcapture::LogCapture> capture_ = std::make_shared<logcapture::LogCapture>();
};

// The table fixes the precedence by combining rules: deleting beats pre-created, and Ready beats
// both deleting and a conflict. For "ready while deleting" the deletion time alone would give
// DELETING, but the Ready condition is applied later, so RUNNING is expected.
TEST(GetInstanceStatus, LaterRulesWin) {
  struct Case {
    const char* name;
    std::string entity_state;
    bool conflict, deleting, ready;
    const char* want;
  };
  const Case cases[] = {
      {"resolved, nothing else", "RESOLVED", false, false, false, "PENDING"},
      {"pre-created", "PRE_CREATED", false, false, false, "PREPARING"},
      {"resolution error", "RESOLUTION_ERROR", false, false, false, "FAILED"},
      {"a duplicate", "RESOLVED", true, false, false, "FAILED"},
      {"pre-created and deleting", "PRE_CREATED", false, true, false, "DELETING"},
      {"a ready duplicate", "RESOLVED", true, false, true, "RUNNING"},
      {"ready while deleting", "RESOLVED", false, true, true, "RUNNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rde::client::DefinedEntity e;
    e.EntityState = c.entity_state;
    v1alpha1::MVInstance in;
    // Set only for the conflict cases, so the other rows also cover an instance that lacks the
    // annotation.
    if (c.conflict) in.metadata.annotations["tzl-mv-meta/conflict"] = "true";
    if (c.deleting) in.metadata.deletion_timestamp = Time::Now();
    // A case that is not ready still carries a Ready condition, with status "False". The function
    // must therefore look at the status and not just at the presence of the condition.
    in.status.conditions.push_back({.type = "Ready", .status = c.ready ? "True" : "False"});
    EXPECT_EQ(GetInstanceStatus(e, in), c.want);
  }
}

// One record per instance of this cluster, its keys in their fixed order;
// an instance without a calculator is reported with 0, one that does not
// convert is left out.
TEST_F(TelemetryTest, TenantPassReportsEachInstanceOfThisCluster) {
  // Two provisionings of the same solution type on different clusters. If the cluster annotation
  // were ignored, 9.9.9 could turn up as the solution version where 8.0.36 is expected below.
  platform_.AddResolved(kProvisioningType, Provisioning("MySQL", "8.0.36", {{"tzl-mv-meta/cluster-id", "c1"}}));
  platform_.AddResolved(kProvisioningType, Provisioning("MySQL", "9.9.9", {{"tzl-mv-meta/cluster-id", "c2"}}));
  const std::string mysql = platform_.AddResolved(
      kInstanceType,
      Instance("shop", {{"tzl-mv-meta/cluster-id", "c1"}},
               {{"solutionType", "MySQL"},
                {"resource",
                 {{"spec",
                   {{"highAvailability", {{"enabled", true}}},
                    {"resources", {{"mysql", {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}}}}}}}}}}},
               {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})},
                {"engineVersion", {{"version", "8.0.36"}, {"image", "mysql:8.0.36"}}}}));
  // "Essentials" has no entry in the calculator table, so working out its request fails; the
  // record must go out all the same, with 0 cores.
  const std::string unknown = platform_.AddResolved(
      kInstanceType, Instance("odd", {{"tzl-mv-meta/cluster-id", "c1"}}, {{"solutionType", "Essentials"}, {"resource", json::object()}}));
  // The spec is a string where an object is needed, which makes the conversion fail.
  platform_.AddResolved(kInstanceType, Instance("broken", {{"tzl-mv-meta/cluster-id", "c1"}}, "not an object"));
  const std::string other = platform_.AddResolved(
      kInstanceType, Instance("elsewhere", {{"tzl-mv-meta/cluster-id", "c2"}}, {{"solutionType", "MySQL"}, {"resource", json::object()}}));

  Manager m = NewManager(TenantConfig());
  Pass(m);
  // Four instances were added: "broken" does not convert and "elsewhere" belongs to c2, which
  // leaves "shop" and "odd".
  ASSERT_EQ(collector_->Count(), 2u);
  EXPECT_TRUE(RecordOf(other).is_null());
  // Debug lines: the error lines of a tenant's content are the instance
  // adapter's and the instance controller's.
  EXPECT_EQ(capture_->Count("Failed to convert entity to MVInstance object"), 1);
  for (const auto& l : capture_->Lines()) EXPECT_LT(l.level, log::kErrorLevel) << l.String();

  const auto requests = collector_->Requests();
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The keys as sent, in order.
  std::vector<std::string> keys;
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide the order
  // on the wire.
  const auto sent = nlohmann::ordered_json::parse(requests[0].body);
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  const std::vector<std::string> want_keys = {
      "@table", "tzl_uxtp_id", "site_id", "site_name", "domain", "k8s_cluster_id", "reporter", "mvq_version",
      "mvo_version", "solution_type", "solution_version", "instance_id", "engine_version", "instance_status",
      "instance_requested_cores", "instance_requested_storage", "instance_age", "instance_owner_id", "report_time",
      "org_id", "org_name"};
  // Compares names, number and order at once, so a field added to the record, removed or moved has
  // to be changed in this list too.
  EXPECT_EQ(keys, want_keys);

  const json r = RecordOf(mysql);
  EXPECT_EQ(r["@table"], "tzl_data_event_v0");
  EXPECT_EQ(r["tzl_uxtp_id"], "uxtp-7");
  EXPECT_EQ(r["site_id"], platform_.entities().Site().ID);
  // The host alone is expected, without the scheme or port of the platform URL in the config.
  EXPECT_EQ(r["domain"], "127.0.0.1");
  EXPECT_EQ(r["k8s_cluster_id"], "c1");
  EXPECT_EQ(r["reporter"], "OPERATOR");
  EXPECT_EQ(r["mvq_version"], "");
  EXPECT_EQ(r["mvo_version"], "1.6.2");
  // The record carries the solution type in capitals, while calculators and provisionings are
  // matched on the spelling of the spec.
  EXPECT_EQ(r["solution_type"], "MYSQL");
  EXPECT_EQ(r["solution_version"], "8.0.36");
  EXPECT_EQ(r["engine_version"], "8.0.36");
  EXPECT_EQ(r["instance_status"], "RUNNING");
  // The request of 500m is 500 thousandths of a core, times three members because high
  // availability is enabled: 1500.
  EXPECT_EQ(r["instance_requested_cores"], 1500);
  // The MySQL calculator fills in CPU and memory only, so the storage stays 0 however many members
  // there are.
  EXPECT_EQ(r["instance_requested_storage"], 0);
  // Measured from the record's own report_time and not from the present time, so the check holds
  // however long the pass took.
  EXPECT_EQ(r["instance_age"], r["report_time"].get<int64_t>() - Time::FromUnix(1767225600).Unix());
  EXPECT_EQ(r["instance_owner_id"], platform_.ann_id());
  EXPECT_EQ(r["org_id"], platform_.org_id());
  EXPECT_EQ(r["org_name"], "acme");

  const json odd = RecordOf(unknown);
  EXPECT_EQ(odd["solution_type"], "ESSENTIALS");
  EXPECT_EQ(odd["instance_status"], "PENDING");
  EXPECT_EQ(odd["instance_requested_cores"], 0);
  EXPECT_EQ(odd["solution_version"], "");
  EXPECT_EQ(capture_->Count("Failed to get instanceRequestedCores"), 1);
  for (const auto& l : capture_->Find("Failed to get instanceRequestedCores")) EXPECT_EQ(l.level, log::kDebugLevel);
  // The next pass meets the same content: no line.
  Pass(m);
  // The capture was not emptied between the passes and its counts add up, so a total still at 1
  // means the second pass logged no such line.
  EXPECT_EQ(capture_->Count("Failed to get instanceRequestedCores"), 1);
  EXPECT_EQ(capture_->Count("Failed to convert entity to MVInstance object"), 1);
}

TEST_F(TelemetryTest, NoInstanceSendsNothing) {
  Manager m = NewManager(TenantConfig());
  Pass(m);
  EXPECT_EQ(collector_->Count(), 0u);
  EXPECT_EQ(capture_->Count("There is no instance to report"), 1);
}

// Provider role: this infrastructure's BXR instances, sized through the
// VM-class map of its policies; the consumption operator's version from
// this cluster's one "Bexar Hub" provisioning.
TEST_F(TelemetryTest, ProviderPassReportsThisInfrastructuresBXRInstances) {
  // Both infrastructures name their class "small" but give it 2 or 16 CPUs. A class taken from the
  // wrong policy would show up as 16000 thousandths a node instead of 2000.
  auto policy = [](const std::string& infra, const std::string& cpu) {
    return json{{"apiVersion", "pellix.zorvane.com/v1alpha1"},
                {"kind", "MVInfrastructurePolicy"},
                {"metadata", {{"name", "gold-" + infra}, {"annotations", {{"tzl-mv-meta/infra-id", infra}}}}},
                {"status", {{"vmClasses", json::array({{{"name", "small"}, {"cpu", cpu}, {"memory", "8Gi"}}})}}}};
  };
  // The syncer's mirrors, in the provider's own organisation.
  for (const auto& [infra, cpu] : {std::pair{"infra-1", "2"}, std::pair{"infra-2", "16"}}) {
    const std::string id = platform_.AddResolved(kPolicyType, policy(infra, cpu));
    // AddResolved has already stored the entity, so its organisation is changed afterwards in the
    // fake's state. `at` throws if the id is not there.
    platform_.fake().With([&](testing::tzl::State& s) { s.entities.at(id).org_id = s.FindOrgByName("System")->id; });
  }
  platform_.AddResolved(kProvisioningType, Provisioning("Bexar Hub", "1.10.1", {{"tzl-mv-meta/cluster-id", "p1"}}));
  platform_.AddResolved(kProvisioningType, Provisioning("Bexar Hub", "0.9.0", {{"tzl-mv-meta/cluster-id", "p2"}}));
  // Sets `replicas` and `members` both to 2, because the two calculators read different fields:
  // Postgres takes replicas plus one and gets 3 nodes, MySQL takes members and gets 2. Mixing up
  // the fields or dropping the extra node changes the expected figures.
  auto bxr = [](const std::string& name, const std::string& type, const std::string& infra) {
    return Instance(name, {{"tzl-mv-meta/infra-id", infra}},
                    {{"solutionType", type},
                     {"resource", {{"spec", {{"replicas", 2}, {"members", 2}, {"storageSpace", "20Gi"}, {"vmClass", {{"name", "small"}}}}}}}},
                    Ready());
  };
  const std::string pg = platform_.AddResolved(kInstanceType, bxr("pg", "BXR Postgres", "infra-1"));
  const std::string my = platform_.AddResolved(kInstanceType, bxr("my", "BXR MySQL", "infra-1"));
  platform_.AddResolved(kInstanceType, bxr("foreign", "BXR Postgres", "infra-2"));

  // Turns the tenant config into a provider one: the role, the cluster of the expected "Bexar
  // Hub", the provider's client, and a callback for the infrastructure id, which the tenant config
  // leaves unset.
  Config config = TenantConfig();
  config.provider = true;
  config.cluster_id = "p1";
  config.client = &platform_.provider();
  config.infra_id = [] { return std::string("infra-1"); };
  Manager m = NewManager(config);
  Pass(m);
  ASSERT_EQ(collector_->Count(), 2u);
  // The Postgres instance was added first, so the order of the records is not the order of
  // insertion.
  EXPECT_EQ(collector_->Records()[0]["instance_id"], my) << "MySQL first";
  const json p = RecordOf(pg);
  EXPECT_EQ(p["solution_type"], "BXR POSTGRES");
  EXPECT_EQ(p["solution_version"], "1.10.1");
  // Three nodes of 2 CPUs, each CPU counting as 1000 thousandths, make 6000.
  EXPECT_EQ(p["instance_requested_cores"], 3 * 2000);
  // 20Gi on each of three nodes, in bytes.
  EXPECT_EQ(p["instance_requested_storage"], 3 * 20 * kGi);
  EXPECT_EQ(RecordOf(my)["instance_requested_cores"], 2 * 2000);
}

// A cluster part that cannot be built is retried; the provider's wait for
// the infrastructure id (the BXR not installed yet) is expected and logged
// at info level, a real failure at error level.
TEST_F(TelemetryTest, TheWaitForTheInfrastructureIDIsNoError) {
  struct Case {
    const char* name;
    bool provider;
    std::string tzl_host;
    int level;
  };
  // The first case leaves `infra_id` unset, as TenantConfig does, so the provider has no
  // infrastructure id to work with. The second has a URL whose IPv6 bracket is never closed, which
  // cannot be parsed.
  const Case cases[] = {
      {"no infrastructure id yet", true, platform_.fake().URL(), log::kInfoLevel},
      {"no url", false, "http://[::1", log::kErrorLevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the capture, so that lines of the case before cannot satisfy the wait or the level
    // check of this one.
    capture_->Take();
    Config config = TenantConfig();
    config.provider = c.provider;
    config.client = &platform_.provider();
    config.tzl_host = c.tzl_host;
    Manager m = NewManager(config);
    EXPECT_FALSE(m.GetClusterInfo(ctx_).has_value());
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The context is copied into the task by name; the rest is captured by reference, so `m` must
    // stay alive until the loop has returned.
    auto loop = std::async(std::launch::async, [&, ctx = ctx] { return m.Loop(ctx); });
    const bool logged = capture_->Await("Failed to collect ClusterInfo");
    // Cancelled before any fatal assertion. The future of std::async waits for its task when
    // destroyed, so leaving the test with the loop still running would hang instead of fail.
    cancel();
    ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(logged);
    for (const auto& line : capture_->Find("Failed to collect ClusterInfo")) EXPECT_EQ(line.level, c.level);
  }
}

// The platform away for several tries of the loop, then back: the cluster
// part that cannot be read is one error line without a stack trace when the
// platform is lost, a debug line each further try and an info line when it is back,
// not an error line with a stack trace every few seconds.
TEST_F(TelemetryTest, APlatformOutageIsLoggedWhenLostAndWhenBack) {
  // The loop takes its time from this clock through the context, so its waits between tries pass
  // as fast as the test moves the clock on.
  auto clock = std::make_shared<com::FakeClock>();
  Manager m = NewManager(TenantConfig());
  // In place before the loop starts, so that its very first try already fails and the opening
  // error line is the first one captured.
  platform_.fake().InjectFault(testing::tzl::Fault::ServerError(503).Times(-1));
  auto [ctx, cancel] = WithCancel(WithClockForTest(Context::Background(), clock));
  auto loop = std::async(std::launch::async, [&, ctx = ctx] { return m.Loop(ctx); });
  // Moves the loop's time on in small steps until `done` holds (bounded).
  auto advance_until = [&](const std::function<bool()>& done) {
    // At most 20000 steps, which is 2000 seconds of the loop's time but only some 20 seconds or
    // more of real time. The short real sleep lets the loop's thread act on each step.
    for (int i = 0; i < 20000 && !done(); ++i) {
      clock->AdvanceForTest(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // Four lines are the loss itself and three further tries. The result is kept and asserted only
  // after the loop has been cancelled and has ended.
  const bool failed = advance_until([&] { return capture_->Count("Failed to collect ClusterInfo") >= 4; });
  platform_.fake().ClearFaults();
  const bool back = advance_until([&] { return capture_->Count("Collected ClusterInfo again") >= 1; });
  cancel();
  ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(back);
  // Read after the loop has ended, so the list is final. It can hold more than four lines, since
  // tries may fail between the count above and the clearing of the fault.
  const auto tries = capture_->Find("Failed to collect ClusterInfo");
  EXPECT_EQ(tries[0].level, log::kErrorLevel);
  EXPECT_FALSE(tries[0].stack_trace);
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_EQ(tries[i].level, log::kDebugLevel) << i;
  EXPECT_EQ(capture_->Find("Collected ClusterInfo again")[0].level, log::kInfoLevel);
  EXPECT_EQ(capture_->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 1);
  // The recovery line must report as many failures as there were failed tries, the quiet debug
  // ones included.
  EXPECT_EQ(capture_->Find("Collected ClusterInfo again")[0].Value("failures"), std::to_string(tries.size()));
}

// A failing collector gets each record once and its reply body is logged,
// up to the cap: a longer body is not read, and the next record still goes.
TEST_F(TelemetryTest, FailedRepliesAreLoggedAndBounded) {
  for (const char* name : {"a", "b"}) {
    // An empty resource object is enough for MySQL: an absent request counts as "0", so the
    // calculation succeeds and adds no line of its own.
    platform_.AddResolved(kInstanceType, Instance(name, {{"tzl-mv-meta/cluster-id", "c1"}}, {{"solutionType", "MySQL"}, {"resource", json::object()}}));
  }
  Manager m = NewManager(TenantConfig());
  collector_->SetReply(500, "collector down");
  Pass(m);
  // Two instances and two requests: a reply of 500 is not answered with another try in the same
  // pass.
  EXPECT_EQ(collector_->Count(), 2u);
  const auto bodies = capture_->Find("Response body");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].Text("content"), "collector down");

  // Only the collector starts afresh. The capture keeps its lines, so the "Response body" total of
  // 2 checked at the end is still that of the first pass.
  collector_->Reset();
  // One byte over the cap, the shortest body that must be refused.
  collector_->SetReply(503, std::string(kCollectorBodyCap + 1, 'x'));
  Pass(m);
  EXPECT_EQ(collector_->Count(), 2u);
  EXPECT_EQ(capture_->Count("Failed to read the response from scapi server"), 2);
  EXPECT_EQ(capture_->Count("Response body"), 2) << "no oversized body was logged";
}

// A collector that holds its replies costs each record the time limit, no
// more: the pass ends with every record tried.
TEST_F(TelemetryTest, ASilentCollectorDoesNotHoldThePass) {
  for (const char* name : {"a", "b"}) {
    platform_.AddResolved(kInstanceType, Instance(name, {{"tzl-mv-meta/cluster-id", "c1"}}, {{"solutionType", "MySQL"}, {"resource", json::object()}}));
  }
  collector_->SetDelay(10min);
  // With 300ms a request, two held records cost about 0.6 seconds, far below both the ten-minute
  // delay and the 60 seconds allowed for the pass.
  Manager m = NewManager(TenantConfig(), 300ms);
  // Runs on its own thread so that the test can put a bound on the wait for it.
  auto pass = std::async(std::launch::async, [&] { Pass(m); });
  ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(collector_->Count(), 2u);
  const auto failed = capture_->Find("Failed to send the instance status to scapi server");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].error.find("timed out"), std::string::npos) << failed[0].error;
}

// Stopping the task ends a request in flight at once, whatever its limit;
// a send the stop cuts short is no fault and logs no error line.
TEST_F(TelemetryTest, RunStopsWhileTheCollectorIsSilent) {
  // Run asks the platform for the programme id itself, so it has to be seeded here, unlike in the
  // tests that use NewManager.
  platform_.fake().With([](testing::tzl::State& s) { s.uxtp_id = "uxtp-7"; });
  platform_.AddResolved(kInstanceType, Instance("a", {{"tzl-mv-meta/cluster-id", "c1"}}, {{"solutionType", "MySQL"}, {"resource", json::object()}}));
  collector_->SetDelay(10min);
  Config config = TenantConfig();
  // As long as the collector's delay, so within the 60 seconds allowed below neither a reply nor
  // the time limit can end the request; only the cancel can.
  config.collector_timeout = 10min;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return telemetry::Run(ctx, config); });
  // Waits in real time, up to 30 seconds, until the request has reached the collector. Cancelling
  // sooner would test a stop between requests and not one in flight.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       collector_->Count() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(collector_->Count(), 1u) << "the record is held by the collector";
  cancel();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  // A stop through the context counts as a normal end, not as an error.
  EXPECT_TRUE(run.get().has_value());
  EXPECT_EQ(capture_->Count("Stopped sending telemetry data"), 1);
  EXPECT_EQ(capture_->CountWhere([](const logcapture::LogLine& l) { return l.level >= log::kErrorLevel; }), 0);
}

// The programme id decides whether telemetry runs at all.
TEST_F(TelemetryTest, RunNeedsTheProgrammeID) {
  // An instance that would be reported is present, so zero records below come from the missing
  // programme id and not from an empty platform.
  platform_.AddResolved(kInstanceType, Instance("a", {{"tzl-mv-meta/cluster-id", "c1"}}, {{"solutionType", "MySQL"}, {"resource", json::object()}}));
  // `ctx_` is never cancelled, so Run has to return by itself here; it does so with success, as a
  // missing id is no failure.
  auto r = telemetry::Run(ctx_, TenantConfig());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(capture_->Count("UXTP is not available, skip telemetry"), 1);
  EXPECT_EQ(collector_->Count(), 0u);

  // Passes calls on to the real test client and fails only the id lookup, which separates "the id
  // cannot be read" (an error from Run) from "there is no id" (a quiet skip).
  struct NoSession : rdetest::ForwardingClient {
    using ForwardingClient::ForwardingClient;
    Result<std::string> GetUXTPID(const Context&) override { return Err("connection refused"); }
  } failing(platform_.entities());
  Config config = TenantConfig();
  config.client = &failing;
  r = telemetry::Run(ctx_, config);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to get uxtp from tzl: connection refused");
}

}  // namespace
}  // namespace mv::telemetry
