// The API server gone under a running operator: the controllers' passes it
// fails are an outage, not faults. The suite ends with the server gone, so
// it is a program of its own.
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/backup_suite.h"
#include "proc/process.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class OutageE2E : public BackupSuite {
 protected:
  static void SetUpTestSuite() { StartBackupSuite("outage_e2e"); }
  static void TearDownTestSuite() { StopSuite(); }
};

// With an instance's and a location's timed passes going on, the API server
// is killed: each controller says so once, at error level without a stack
// trace, and its retries are debug lines; no "Reconciler error".
TEST_F(OutageE2E, PassesTheAbsentServerFailsAreOneLinePerController) {
  Provision("MySQL");
  Location({"MySQL"});
  ReadyInstance(kWorkloads, "db", "MySQL");
  const size_t before = LogCount("Reconciler error");
  cluster_->cluster_process().Signal(SIGKILL);
  // The instance controller looks again every 30 s or so.
  std::this_thread::sleep_for(65s);

  std::map<std::string, int> started;
  size_t errors = 0;
  for (const json& e : proc::LogEntries(cluster_->operator_log())) {
    if (e.value("msg", "") == "Reconciler error") ++errors;
    if (e.value("msg", "") != "API server unreachable, retrying") continue;
    if (e.value("level", "") == "error") {
      ++started[e.value("controller", "")];
      EXPECT_FALSE(e.contains("stacktrace")) << e.dump();
    }
  }
  EXPECT_EQ(errors, before) << ErrorLines();
  EXPECT_FALSE(started.empty()) << "no controller's pass met the outage";
  for (const auto& [controller, n] : started) EXPECT_EQ(n, 1) << controller;
}

}  // namespace
}  // namespace mv::testing::e2e
