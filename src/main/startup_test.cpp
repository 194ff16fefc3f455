// Runs maravels-operator as a process against the local cluster
// (kube-memcluster, also a process) and reads its JSON log. The cluster
// serves the platform's kinds the controllers watch (package installs and
// repositories): a watch of an unserved kind would stop the operator as soon
// as its controller starts.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "proc/process.h"
#include "tzl/fake_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace mv::testing::proc;

class OperatorStartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("main_test_" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    cluster_ = Serve(MV_KUBE_MEMCLUSTER, "kubeconfig");
    // The bare API server serves no package kinds: the provider role's
    // look-up of the platform's package install fails there.
    bare_ = Serve(MV_KUBE_MEMSERVER, "bare");
    WriteFile(*dir_ / "unreachable", Kubeconfig("http://127.0.0.1:" + std::to_string(UnusedPort())));
    // A server that takes every connection (the kernel's backlog completes
    // it) and never answers a request.
    silent_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent_, 64), 0);
    ASSERT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    *silent_address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    WriteFile(*dir_ / "silent", Kubeconfig("http://" + *silent_address_));
  }
  static void TearDownTestSuite() {
    for (Process* p : {cluster_, bare_}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      p->Wait();
      delete p;
    }
    if (silent_ >= 0) ::close(silent_);
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Starts a server binary ("NAME listening on http://127.0.0.1:PORT") with
  // the CRDs and writes a kubeconfig for it.
  static Process* Serve(const char* binary, const std::string& kubeconfig) {
    auto* server = new Process();
    int out = -1;
    EXPECT_TRUE(server->Spawn({binary, "--crds", MV_CRD_DIR}, {}, {}, &out));
    const std::string line = ReadLineAndClose(out);
    const auto at = line.find("http://");
    EXPECT_NE(at, std::string::npos) << binary << " did not start: " << line;
    if (at != std::string::npos) WriteFile(*dir_ / kubeconfig, Kubeconfig(line.substr(at)));
    return server;
  }

  // The sample configuration with its fixed ports replaced by free ones,
  // then the (from, to) replacements.
  static std::string Config(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string text = ReadFile(fs::path(MV_CRD_DIR).parent_path() / "samples" / "operator-config.yaml");
    std::vector<std::pair<std::string, std::string>> all = {{"127.0.0.1:8080", "127.0.0.1:0"},
                                                            {"127.0.0.1:8081", "127.0.0.1:0"}};
    all.insert(all.end(), edits.begin(), edits.end());
    for (const auto& [from, to] : all) {
      const auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
  }

  static inline fs::path* dir_ = nullptr;
  static inline Process* cluster_ = nullptr;
  static inline Process* bare_ = nullptr;
  static inline int silent_ = -1;  // the listening socket of the server that never answers
  static inline std::string* silent_address_ = new std::string();
};

TEST_F(OperatorStartupTest, ServesReadyzAndStopsCleanlyOnSigterm) {
  const fs::path config = *dir_ / "ok.yaml";
  const fs::path log = *dir_ / "ok.log";
  WriteFile(config, Config());
  Process op;
  ASSERT_TRUE(op.Spawn({MV_OPERATOR_BINARY, "--config", config, "--kubeconfig", *dir_ / "kubeconfig"}, {}, log));

  std::optional<nlohmann::json> probe;
  ASSERT_TRUE(Eventually([&] { return (probe = FindEntry(log, "Starting health probe server")).has_value(); }))
      << ReadFile(log);
  const std::string address = probe->value("bindAddress", "");
  const auto colon = address.rfind(':');
  ASSERT_NE(colon, std::string::npos) << address;
  httplib::Client http("127.0.0.1", std::stoi(address.substr(colon + 1)));
  for (const char* path : {"/readyz", "/healthz"}) {
    std::string body;
    ASSERT_TRUE(Eventually([&] {
      auto res = http.Get(path);
      if (!res || res->status != 200) return false;
      body = res->body;
      return true;
    })) << path;
    EXPECT_EQ(body, "ok") << path;
  }
  auto uid = FindEntry(log, "Set clusterID by kube-system namespace UID");
  ASSERT_TRUE(uid.has_value());
  EXPECT_FALSE(uid->value("UID", "").empty());
  EXPECT_TRUE(FindEntry(log, "Loaded config from file").has_value());

  op.Signal(SIGTERM);
  EXPECT_EQ(op.Wait(), 0) << ReadFile(log);
  for (const auto& e : LogEntries(log)) EXPECT_NE(e.value("level", ""), "error") << e.dump();
}

struct FailureCase {
  std::string name;
  std::optional<std::string> config;  // nullopt: --config names a missing file
  std::string kubeconfig;             // "kubeconfig", "bare", "unreachable" or "silent"
  std::string line;                   // the error entry's message
  std::string error_part;             // a part of its error ("" : any)
  std::string unknown_key = {};       // the key a warning names before it ("": none)
  std::vector<std::string> env = {};  // the operator's environment
  std::vector<std::string> flags = {};  // more flags of the operator
  std::string secret = {};              // a value the log must not hold ("": none)
};

TEST_F(OperatorStartupTest, FailedStepsLogUnableToAndExitOne) {
  mv::testing::tzl::FakeServer tzl;
  const std::vector<FailureCase> cases = {
      {"missing_config", std::nullopt, "kubeconfig", "Unable to load the config file", ": No such file or directory"},
      {"misspelt_setting", Config({{"syncPeriod: 10m", "syncPerod: 10m"}}), "kubeconfig",
       "Unable to load the config file", "syncPeriod must be a positive duration, but is not set", "syncPerod"},
      {"bad_config", "kind: OperatorConfig\nsyncPeriod: [not a duration\n", "kubeconfig",
       "Unable to load the config file", ""},
      {"wrong_kind", "apiVersion: v1\nkind: ConfigMap\n", "kubeconfig", "Unable to load the config file", ""},
      {"unreachable_server", Config(), "unreachable", "Unable to set config defaults", ""},
      {"entity_store_without_credentials",
       Config({{"enabled: false", "enabled: true"}, {"url: https://127.0.0.1:8443", "url: " + tzl.URL()}}),
       "kubeconfig", "Unable to create tzl session", "env TZL_API_TOKEN or TZL_BASIC_AUTH is required (or tzl.apiToken in the config file)"},
      // The variable is named, its value (a secret, if a malformed one) is not.
      {"entity_store_basic_auth_not_base64",
       Config({{"enabled: false", "enabled: true"}, {"url: https://127.0.0.1:8443", "url: " + tzl.URL()}}),
       "kubeconfig", "Unable to create tzl session", "env TZL_BASIC_AUTH: illegal base64 data at input byte 9", {},
       {"TZL_BASIC_AUTH=notbase64"}, {}, "notbase64"},
      {"provider_role", Config({{"provider: false", "provider: true"}}), "bare",
       "Unable to create infrastructure", "unable to sync infra id: failed to get BXR CO pkgi"},
      {"cache_sync_timeout_as_duration_text", Config({{"cacheSyncTimeout: 120000000000", "cacheSyncTimeout: 2m"}}),
       "kubeconfig", "Unable to load the config file",
       R"(controller.cacheSyncTimeout is an integer of nanoseconds, not duration text: "2m" (write 120000000000 for 2m))"},
      // A value that does not parse names its key.
      {"duration_with_a_blank", Config({{"leaseDuration: 15s", "leaseDuration: 15 s"}}), "kubeconfig",
       "Unable to load the config file",
       R"(json: field leaderElection.leaseDuration: time: unknown unit " s" in duration "15 s")"},
      // At warn the error line is written all the same.
      {"warn_level", std::nullopt, "kubeconfig", "Unable to load the config file", ": No such file or directory", {},
       {}, {"--zap-log-level=warn"}},
      // The server's address in the one line, once the request's limit is over.
      {"silent_server", Config(), "silent", "Unable to set config defaults", *silent_address_, {},
       {"MV_TEST_STARTUP_REQUEST_TIMEOUT=1s"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path config = *dir_ / (tc.name + ".yaml");
    const fs::path log = *dir_ / (tc.name + ".log");
    if (tc.config) WriteFile(config, *tc.config);
    Process op;
    std::vector<std::string> argv = {MV_OPERATOR_BINARY, "--config", config, "--kubeconfig", *dir_ / tc.kubeconfig};
    argv.insert(argv.end(), tc.flags.begin(), tc.flags.end());
    ASSERT_TRUE(op.Spawn(argv, tc.env, log));
    EXPECT_EQ(op.Wait(), 1);
    std::vector<nlohmann::json> errors;
    for (auto& e : LogEntries(log)) {
      if (e.value("level", "") == "error") errors.push_back(e);
    }
    ASSERT_EQ(errors.size(), 1u) << ReadFile(log);
    EXPECT_EQ(errors[0].value("msg", ""), tc.line);
    EXPECT_EQ(errors[0].value("logger", ""), "main");
    EXPECT_NE(errors[0].value("error", "").find(tc.error_part), std::string::npos) << errors[0].dump();
    // One clear line: where in the program start-up failed helps no one.
    EXPECT_FALSE(errors[0].contains("stacktrace")) << errors[0].dump();
    EXPECT_FALSE(FindEntry(log, "starting manager").has_value());
    if (!tc.secret.empty()) EXPECT_EQ(ReadFile(log).find(tc.secret), std::string::npos) << ReadFile(log);
    auto warning = FindEntry(log, "Unknown key in the config file, ignored");
    EXPECT_EQ(warning.has_value(), !tc.unknown_key.empty()) << ReadFile(log);
    if (warning) {
      EXPECT_EQ(warning->value("level", ""), "warn");
      EXPECT_EQ(warning->value("key", ""), tc.unknown_key);
    }
  }
}

// The help says what each flag takes: one kubeconfig file, and every level
// the operator writes.
TEST_F(OperatorStartupTest, HelpSaysWhatTheFlagsTake) {
  const fs::path log = *dir_ / "help.log";
  Process op;
  ASSERT_TRUE(op.Spawn({MV_OPERATOR_BINARY, "--help"}, {}, log));
  EXPECT_EQ(op.Wait(), 0);
  const std::string help = ReadFile(log);
  EXPECT_NE(help.find("Path of one kubeconfig file"), std::string::npos) << help;
  EXPECT_NE(help.find("debug, info, warn, error, panic"), std::string::npos) << help;
}

// The configuration is logged whole, but without its secrets; the token of
// the environment is never logged either.
TEST_F(OperatorStartupTest, SecretsStayOutOfTheLog) {
  const fs::path config = *dir_ / "secrets.yaml";
  const fs::path log = *dir_ / "secrets.log";
  WriteFile(config, Config({{"org: tenant-org", "org: tenant-org\n  apiToken: token-in-file-7f3a"},
                            {"username: metrics", "username: metrics\n  password: prom-pass-9c1e"},
                            {"enabled: false", "enabled: true"}}));
  Process op;
  ASSERT_TRUE(op.Spawn({MV_OPERATOR_BINARY, "--config", config, "--kubeconfig", *dir_ / "kubeconfig"},
                       {"TZL_API_TOKEN=token-in-env-2b8d", "TZL_BASIC_AUTH=dXNlckBvcmc6cGFzcy01ZTRm"}, log));
  EXPECT_EQ(op.Wait(), 1);
  const std::string text = ReadFile(log);
  ASSERT_TRUE(FindEntry(log, "Loaded config from file").has_value()) << text;
  for (const char* secret : {"token-in-file-7f3a", "prom-pass-9c1e", "token-in-env-2b8d", "dXNlckBvcmc6cGFzcy01ZTRm",
                             "pass-5e4f"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
