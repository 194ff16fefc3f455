// Two operator binaries share one lease with the entity store on. Only the
// one that leads writes what the entity lists decide (holder records,
// duplicate marks, notes): the standby writes nothing while the leader is
// paused, and a leader that wakes after its lease went to the other writes
// nothing while it stops, though its polls run on. The one that leads
// decides what the others held back, at once.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/rde_suite.h"
#include "e2e/tenant_user.h"
#include "proc/process.h"
#include "tzl/fake_server.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using proc::Eventually;
using namespace std::chrono_literals;

class StandbyE2E : public RdeSuite {
 protected:
  static void SetUpTestSuite() { StartRdeSuite("standby_e2e"); }
  static void TearDownTestSuite() { StopRdeSuite(); }

  // The operator's ConfigMaps in its system namespace, the holder records
  // among them.
  static std::string Records() {
    auto maps = cluster_->List("v1", "ConfigMap", "tzl-mv-system");
    json data = json::array();
    if (maps) {
      for (const json& m : *maps) data.push_back({m["metadata"]["name"], m.value("data", json::object())});
    }
    return data.dump();
  }
  static json Content(const std::string& id) {
    return tzl_->With([&](tzl::State& s) { return s.entities.count(id) ? s.entities.at(id).entity : json(); });
  }
  static bool Marked(const std::string& id) {
    const json c = Content(id);
    return c.is_object() &&
           c.value("metadata", json::object()).value("annotations", json::object()).value("tzl-mv-meta/conflict", "") ==
               "true";
  }

  // What one round posts: the operator user's instance and bob's namesake
  // of it through the REST API (claiming an earlier creation), and content
  // that does not convert.
  struct Round {
    std::string ours, bobs, bad;
    // The writes to its entities so far (an earlier pass of a controller
    // may still write others').
    size_t Writes() const {
      size_t n = 0;
      for (const std::string& id : {ours, bobs, bad}) {
        for (const char* m : {"PUT", "DELETE"}) n += tzl_->CountRequests(m, "/cloudapi/1.0.0/entities/" + id);
      }
      return n;
    }
  };
  static Round Post(TenantUser& bob, const std::string& name) {
    Round r;
    r.ours = AddEntity(kInstanceType, InstanceContent(name, json::object(), "2026-06-01T00:00:00Z"));
    auto posted = bob.Create(kInstanceType, InstanceContent(name, json::object(), "2020-01-01T00:00:00Z"));
    EXPECT_TRUE(posted) << posted.error().Message();
    if (posted) r.bobs = *posted;
    json undecodable = InstanceContent(name + "-bad");
    undecodable["spec"] = "not an object";
    r.bad = AddEntity(kInstanceType, undecodable);
    return r;
  }
  // Nothing of `r` written, since `writes` and `records`.
  static void ExpectUntouched(const Round& r, size_t writes, const std::string& records) {
    EXPECT_EQ(r.Writes(), writes) << "an entity was written";
    EXPECT_EQ(Records(), records) << "a record was written";
    for (const std::string& id : {r.ours, r.bobs, r.bad}) {
      EXPECT_FALSE(Content(id).contains("status")) << id << " was told: " << Content(id).dump();
    }
  }
  // Decided and written by the leader: the namesake marked, the bad content told.
  static void ExpectDecided(const Round& r) {
    EXPECT_TRUE(Eventually([&] { return Marked(r.ours) || Marked(r.bobs); }, 30s));
    EXPECT_TRUE(Eventually([&] { return Content(r.bad).contains("status"); }, 30s));
  }
};

// The text with `from` replaced by `to`.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST_F(StandbyE2E, OnlyTheLeaderWritesWhatTheListsDecide) {
  // The suite's operator elects nothing: two that share a lease take over.
  ::kill(cluster_->operator_pid(), SIGTERM);
  ASSERT_EQ(cluster_->WaitOperator(30s), 0);
  std::string config = proc::ReadFile(cluster_->config_file());
  Replace(config, "leaderElect: false", "leaderElect: true");
  Replace(config, "leaseDuration: 15s", "leaseDuration: 20s");
  Replace(config, "renewDeadline: 10s", "renewDeadline: 15s");
  const fs::path dir = cluster_->config_file().parent_path();
  const fs::path elected = dir / "elected-config.yaml";
  proc::WriteFile(elected, config);
  const std::string token = tzl_->With([](tzl::State& s) { return s.AddRefreshToken("tenant-org", "operator"); });
  auto spawn = [&](proc::Process& p, const fs::path& log) {
    return p.Spawn({MV_OPERATOR_BINARY, "--config", elected.string(), "--kubeconfig", cluster_->kubeconfig().string()},
                   {"TZL_API_TOKEN=" + token, "MV_TEST_LEFTOVER_INTERVAL=2s"}, log);
  };
  auto logged = [](const fs::path& log, const std::string& msg) { return proc::FindEntry(log, msg).has_value(); };
  const std::string acquired = "successfully acquired lease tzl-mv-system/maravels-operator-lock";
  proc::Process a, b;
  const fs::path a_log = dir / "first.log", b_log = dir / "second.log";
  ASSERT_TRUE(spawn(a, a_log));
  ASSERT_TRUE(Eventually([&] { return logged(a_log, acquired); }, 60s)) << proc::ReadFile(a_log);
  ASSERT_TRUE(Eventually([&] { return logged(a_log, "Starting workers"); }, 60s));
  ASSERT_TRUE(spawn(b, b_log));
  ASSERT_TRUE(Eventually([&] { return logged(b_log, "attempting to acquire leader lease tzl-mv-system/maravels-operator-lock..."); }, 60s))
      << proc::ReadFile(b_log);
  auto bob = TenantUser::LoginWithToken(tzl_->URL(), "tenant-org", bob_token_);
  ASSERT_TRUE(bob) << bob.error().Message();

  // The leader pauses: the standby, polling or not, writes nothing.
  a.Signal(SIGSTOP);
  const Round standing_by = Post(**bob, "t-standby");
  size_t writes = standing_by.Writes();
  std::string records = Records();
  std::this_thread::sleep_for(8s);  // polls every 2 s; the lease lasts 20 s
  ASSERT_FALSE(logged(b_log, acquired)) << "taken over too early to show anything";
  ExpectUntouched(standing_by, writes, records);
  // It takes the lease over, and decides what it held back.
  ASSERT_TRUE(Eventually([&] { return logged(b_log, acquired); }, 60s)) << proc::ReadFile(b_log);
  ExpectDecided(standing_by);

  // The new leader pauses too, and the old one wakes: its lease is gone,
  // its polls run on while it stops, and it writes nothing.
  ASSERT_TRUE(Eventually([&] { return logged(b_log, "Starting workers"); }, 30s));
  b.Signal(SIGSTOP);
  const Round lost = Post(**bob, "t-lost");
  writes = lost.Writes();
  records = Records();
  a.Signal(SIGCONT);
  EXPECT_EQ(a.Wait(10s), 1) << "the woken leader did not stop";
  // What had stopped was destroyed, not left to the exit: a sanitizer's
  // leak check of a whole manager holds the exit up for many seconds.
  EXPECT_EQ(proc::ReadFile(a_log).find("LeakSanitizer"), std::string::npos) << "the woken leader left its manager";
  ExpectUntouched(lost, writes, records);
  // Back within its renew deadline, the leader decides it.
  b.Signal(SIGCONT);
  ExpectDecided(lost);

  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(40s), 0);
  // The suite's own operator comes back for the suite's end.
  auto r = cluster_->StartOperator();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

}  // namespace
}  // namespace mv::testing::e2e
