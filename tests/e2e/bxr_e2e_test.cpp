// The BXR's kinds on the local cluster: kube-memcluster serves them as a
// provider cluster with the BXR installed, the operator starts with them in
// its scheme, and every kind's fixture, written to the cluster, reads back
// the same through the operator's scheme (typed) and through kubectl.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apis/meta/group_version.h"
#include "e2e/suite.h"
#include "kube/scheme.h"
#include "proc/process.h"
#include "runtime/equality.h"

namespace mv::testing::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<json> Fixtures() {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(MV_BXR_TESTDATA)) {
    if (e.path().extension() == ".json") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<json> out;
  for (const auto& p : paths) out.push_back(json::parse(proc::ReadFile(p)));
  return out;
}

class BXRE2E : public ClusterSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite("bxr_e2e", {"--bxr-kinds", "--no-bxr-clusters"}, {"tenant-a", "tenant-b", "tenant-c", "tenant-d", "bxr-system"});
  }
  static void TearDownTestSuite() { StopSuite(); }

  // kubectl's output, or nullopt when kubectl is not installed.
  static std::optional<std::string> Kubectl(const std::vector<std::string>& args) {
    const std::string kubectl = proc::FindInPath("kubectl");
    if (kubectl.empty()) return std::nullopt;
    const fs::path dir = cluster_->kubeconfig().parent_path();
    std::vector<std::string> argv = {kubectl, "--kubeconfig", cluster_->kubeconfig().string(), "--cache-dir",
                                     (dir / "kubectl-cache").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = dir / "kubectl.out";
    proc::Process p;
    EXPECT_TRUE(p.Spawn(argv, {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"}, out));
    EXPECT_EQ(p.Wait(), 0) << proc::ReadFile(out);
    return proc::ReadFile(out);
  }
};

TEST_F(BXRE2E, EveryKindReadsBackThroughTheOperatorsSchemeAndKubectl) {
  const kube::Scheme& scheme = cluster_->client().scheme();
  const Context ctx = Context::Background();
  for (const json& fixture : Fixtures()) {
    const meta::GroupVersionKind gvk =
        meta::FromAPIVersionAndKind(fixture["apiVersion"].get<std::string>(), fixture["kind"].get<std::string>());
    const std::string ns = fixture["metadata"].value("namespace", "");
    const std::string name = fixture["metadata"]["name"];
    SCOPED_TRACE(gvk.kind + " " + ns + "/" + name);

    json object = fixture;
    for (const char* owned : {"uid", "resourceVersion", "generation", "creationTimestamp"}) {
      object["metadata"].erase(owned);  // the server's to set
    }
    auto created = cluster_->Create(object);
    ASSERT_TRUE(created) << created.error().Message();
    if (fixture.contains("status")) {
      json stored = Get(fixture["apiVersion"], gvk.kind, ns, name);
      stored["status"] = fixture["status"];
      auto r = cluster_->UpdateStatus(stored);
      ASSERT_TRUE(r) << r.error().Message();
    }

    auto typed = scheme.NewObject(gvk);
    ASSERT_TRUE(typed) << typed.error().Message();
    auto read = cluster_->client().Get(ctx, {.namespace_ = ns, .name = name}, **typed);
    ASSERT_TRUE(read) << read.error().Message();
    const json back = (*typed)->ToValue().value_or(json());
    for (const char* part : {"spec", "status"}) {
      if (fixture.contains(part)) {
        EXPECT_EQ(back[part], fixture[part]) << part;
      }
    }

    std::string resource = gvk.kind;
    std::transform(resource.begin(), resource.end(), resource.begin(), ::tolower);
    std::vector<std::string> args = {"get", resource + "." + gvk.group, name, "-o", "json"};
    if (!ns.empty()) args.insert(args.end(), {"-n", ns});
    auto out = Kubectl(args);
    if (!out) continue;
    const json seen = json::parse(*out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << *out;
    // The server drops the nulls the records write for empty members (as a
    // real one does): absent and null are alike here.
    for (const char* part : {"spec", "status"}) {
      if (fixture.contains(part)) {
        EXPECT_TRUE(runtime::SemanticEqualJSON(seen[part], back[part])) << part << ": " << seen[part] << " vs " << back[part];
      }
    }
  }
}

// The served definitions carry the records' shapes.
TEST_F(BXRE2E, KubectlExplainShowsTheRecordsFields) {
  auto out = Kubectl({"explain", "mysqlclusters.spec.backupConfig"});
  if (!out) GTEST_SKIP() << "kubectl is not installed";
  EXPECT_NE(out->find("MySQLCluster"), std::string::npos) << *out;
  EXPECT_NE(out->find("uploadChunkSize"), std::string::npos) << *out;
  EXPECT_NE(out->find("backupRetentionDays"), std::string::npos) << *out;
}

}  // namespace
}  // namespace mv::testing::e2e
