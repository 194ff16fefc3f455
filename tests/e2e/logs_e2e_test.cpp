// What the operator logs and counts on a normal run: the samples' MySQL
// engine and instance created, then deleted, with no error line on the way
// (what the operator expects and retries is an info line) and no reconcile
// error in its metrics.
#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/suite.h"

namespace mv::testing::e2e {
namespace {

constexpr const char* kPellix = "pellix.zorvane.com/v1alpha1";
constexpr const char* kSystem = "tzl-mv-system";

class LogsE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() { StartSuite("logs_e2e", {}, {}); }
  static void TearDownTestSuite() { StopSuite(); }

  static std::string Sample(const std::string& name) {
    return proc::ReadFile(std::filesystem::path(MV_SAMPLE_CONFIG).parent_path() / name);
  }
};

TEST_F(LogsE2E, NormalStartAndDeletionLogNoError) {
  Apply(Sample("namespaces.yaml"));
  Apply(Sample("mvconfig-mysql.yaml"));
  Apply(Sample("mvprovisioning-mysql.yaml"));
  json prov = Await(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql",
                    [](const json& o) { return ConditionStatus(o, "InstallSucceeded") == "True"; },
                    std::chrono::seconds(60));
  ASSERT_EQ(ConditionStatus(prov, "InstallSucceeded"), "True") << prov.dump();
  Apply(Sample("mvinstance-mysql.yaml"));
  json inst = Await(kPellix, "MVInstance", "tenant-a", "mysql-sample",
                    [](const json& o) { return ConditionStatus(o, "Ready") == "True"; }, std::chrono::seconds(60));
  ASSERT_EQ(ConditionStatus(inst, "Ready"), "True") << inst.dump();
  EXPECT_EQ(ErrorLines(), "") << "after the start";

  ASSERT_TRUE(cluster_->Delete(kPellix, "MVInstance", "tenant-a", "mysql-sample").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVInstance", "tenant-a", "mysql-sample", std::chrono::seconds(60)));
  ASSERT_TRUE(cluster_->Delete(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql").has_value());
  EXPECT_TRUE(AwaitGone(kPellix, "MVProvisioning", kSystem, "tzl-mv-mysql", std::chrono::seconds(60)));
  // The engine's kinds went with it: their caches say so once and empty
  // themselves, instead of an error line per relist.
  EXPECT_TRUE(proc::Eventually(
      [&] {
        for (const json& e : proc::LogEntries(cluster_->operator_log())) {
          if (e.value("msg", "").starts_with("Kind not served any more") &&
              e.value("gvk", "").find("Kind=MySQLVersion") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(ErrorLines(), "") << "after the deletion";

  // The passes that waited (objects still being deleted, a status write
  // beside another) are requeues in /metrics, not reconcile errors: an alert
  // on the errors counter stays quiet on this healthy run.
  const std::string metrics = OperatorGet("Starting metrics server", "/metrics");
  ASSERT_FALSE(metrics.empty());
  const size_t waits = LogCount("Reconcile not done yet, retrying");
  ASSERT_GT(waits, 0u) << "the run waited for nothing";
  double requeues = 0;
  size_t controllers = 0;
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    const std::string value = line.substr(line.rfind(' ') + 1);
    if (line.starts_with("controller_runtime_reconcile_errors_total{")) {
      ++controllers;
      EXPECT_EQ(value, "0") << line;
    } else if (line.starts_with("controller_runtime_reconcile_total{")) {
      if (line.find("result=\"error\"") != std::string::npos) {
        EXPECT_EQ(value, "0") << line;
      }
      if (line.find("result=\"requeue\"") != std::string::npos) requeues += std::stod(value);
    }
  }
  EXPECT_GT(controllers, 0u) << metrics;
  EXPECT_GE(requeues, waits);
}

}  // namespace
}  // namespace mv::testing::e2e
