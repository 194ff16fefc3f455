/*
 * Tests the way from a kubeconfig, a service account directory or plain settings to a client that
 * can address a server. Kubeconfig text is parsed first, then ConfigFromKubeconfig resolves one
 * context into a RESTConfig; failures of the two stages are checked apart. The later tests cover
 * the order in which GetConfig tries its sources, the rereading of token files, and the building
 * of request paths and base URLs. Tests that need files make their own TempDir, so they share no
 * state.
 */
#include "kube/client/rest_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "com/base64.h"
#include "kube/client/kubeconfig.h"
#include "kube/client/rest_client.h"

namespace mv::kube::client {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed with the fixture.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X characters in place, so it needs a writable buffer; the name it
    // returns points into tmpl and is copied into path_ before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "kcli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Creates missing parent directories and replaces a file that is already there. The temporary
  // stream closes at the end of its statement, so the text is written out before the path is
  // returned.
  std::string Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Both optional blocks are pasted in unchanged, so the caller supplies the indentation and the
// final newline: user_block starts at two spaces to sit beside "name: u1", cluster_extra at four
// to sit beside "server".
std::string KubeconfigText(const std::string& server, const std::string& user_block = "  user: {}\n",
                       const std::string& cluster_extra = "") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: dev\n"
         "clusters:\n- name: c1\n  cluster:\n    server: " + server + "\n" + cluster_extra +
         "contexts:\n- name: dev\n  context: {cluster: c1, user: u1, namespace: team}\n"
         "users:\n- name: u1\n" + user_block;
}

TEST(Kubeconfig, ReadsFilesRelativeToTheKubeconfigAndDataInline) {
  TempDir dir;
  dir.Write("certs/ca.pem", "CA PEM");
  dir.Write("certs/key.pem", "KEY PEM");
  const std::string cert64 = com::Base64Encode("CERT PEM");
  // The config lives in conf/, so "../certs/key.pem" reaches the files above only if it is
  // resolved from the kubeconfig's directory, not from the working directory.
  std::string path = dir.Write(
      "conf/config",
      KubeconfigText("https://10.0.0.1:6443",
                 "  user:\n    client-certificate-data: " + cert64 + "\n    client-key: ../certs/key.pem\n"
                 "    token: abc\n",
                 "    certificate-authority: ../certs/ca.pem\n"));
  auto kc = LoadKubeconfigFile(path);
  ASSERT_TRUE(kc) << kc.error().Message();
  auto cfg = ConfigFromKubeconfig(*kc);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://10.0.0.1:6443");
  EXPECT_EQ(cfg->tls.ca_data, "CA PEM");
  EXPECT_EQ(cfg->tls.cert_data, "CERT PEM");
  EXPECT_EQ(cfg->tls.key_data, "KEY PEM");
  EXPECT_EQ(cfg->bearer_token, "abc");
  EXPECT_EQ(cfg->namespace_, "team");
  EXPECT_FALSE(cfg->tls.insecure);
}

TEST(Kubeconfig, RefusesBrokenConfigurations) {
  struct Case {
    std::string name;
    std::string text;
    std::string context;
    std::string want;  // part of the error
  };
  const std::string ok = KubeconfigText("https://h");
  const Case cases[] = {
      {"no current context", "clusters: []\n", "", "no current context"},
      {"unknown context", ok, "prod", "context \"prod\" does not exist"},
      {"missing cluster",
       "current-context: dev\ncontexts:\n- name: dev\n  context: {cluster: nope}\n", "", "cluster \"nope\""},
      {"no server", KubeconfigText(""), "", "no server found"},
      {"missing user",
       "current-context: dev\nclusters:\n- name: c1\n  cluster: {server: 'https://h'}\n"
       "contexts:\n- name: dev\n  context: {cluster: c1, user: ghost}\n",
       "", "user \"ghost\""},
      {"insecure with a CA",
       KubeconfigText("https://h", "  user: {}\n",
                  "    insecure-skip-tls-verify: true\n    certificate-authority-data: " + com::Base64Encode("x") + "\n"),
       "", "insecure flag is not allowed"},
      {"certificate without key",
       KubeconfigText("https://h", "  user:\n    client-certificate-data: " + com::Base64Encode("c") + "\n"), "",
       "both a client certificate and its key"},
      {"unreadable CA file", KubeconfigText("https://h", "  user: {}\n", "    certificate-authority: /nonexistent/ca\n"),
       "", "certificate-authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every text in the table parses; the fault shows when the context is resolved. An empty
    // c.context leaves the choice to the file, while "prod" overrides the file's "dev".
    auto kc = ParseKubeconfig(c.text);
    ASSERT_TRUE(kc) << kc.error().Message();
    auto cfg = ConfigFromKubeconfig(*kc, c.context);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << cfg.error().Message();
  }
}

// Unlike the configurations above, these are refused by the parser itself, before any context is
// chosen.
TEST(Kubeconfig, MalformedDocumentsAreErrors) {
  const char* cases[] = {
      "clusters: {a: b}\n",                                      // not a list
      "clusters:\n- name: c\n  cluster:\n    server: [1]\n",     // server not a string
      "users:\n- name: u\n  user:\n    client-key-data: '***'\n",  // not base64
      "clusters:\n- cluster: {server: x}\n",                     // no name
      "- just\n- a list\n",
      "{unclosed",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseKubeconfig(text));
  }
}

TEST(Kubeconfig, MergeKeepsTheFirstDefinitionOfEachName) {
  auto a = ParseKubeconfig("current-context: a\nclusters:\n- name: c1\n  cluster: {server: 'https://first'}\n");
  auto b = ParseKubeconfig(
      "current-context: b\nclusters:\n- name: c1\n  cluster: {server: 'https://second'}\n"
      "- name: c2\n  cluster: {server: 'https://other'}\n");
  ASSERT_TRUE(a && b);
  // The order of the list is the precedence: c1 and the current context stay as a has them, and c2
  // comes from b because a has no entry of that name.
  Kubeconfig merged = MergeKubeconfigs({*a, *b});
  EXPECT_EQ(merged.current_context, "a");
  EXPECT_EQ(merged.clusters.at("c1").server, "https://first");
  EXPECT_EQ(merged.clusters.at("c2").server, "https://other");
}

// Each kubeconfig names a different server, so the host in the result tells which source answered.
TEST(GetConfig, FollowsTheLookupOrder) {
  TempDir dir;
  const std::string flag = dir.Write("flag", KubeconfigText("https://flag"));
  const std::string env1 = dir.Write("env1", KubeconfigText("https://env"));
  const std::string home_cfg = dir.Write("home/.kube/config", KubeconfigText("https://home"));
  const std::string sa = dir.path() + "/sa";
  dir.Write("sa/token", "sa-token\n");
  dir.Write("sa/ca.crt", "SA CA");

  // The service account files exist in every row, also in "then home". It is the unset service
  // host and port that make GetConfig pass over the cluster.
  ConfigEnvironment base;
  base.home = dir.path() + "/home";
  base.service_account_dir = sa;

  struct Case {
    std::string name;
    std::string flag;
    std::string kubeconfig_env;
    bool in_cluster;
    bool home;
    std::string want_host;  // "" means an error
  };
  // A missing file is treated in two ways: in the KUBECONFIG list it is skipped, but named by the
  // flag it ends the search with an error, even when other sources could answer.
  const Case cases[] = {
      {"flag wins", flag, env1, true, true, "https://flag"},
      {"then KUBECONFIG", "", env1, true, true, "https://env"},
      {"KUBECONFIG list skips missing files", "", dir.path() + "/missing:" + env1, true, true, "https://env"},
      {"then in cluster", "", "", true, true, "https://10.96.0.1:443"},
      {"then home", "", "", false, true, "https://home"},
      {"nothing at all", "", "", false, false, ""},
      {"a broken flag file is final", dir.path() + "/missing", env1, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnvironment env = base;
    env.kubeconfig = c.kubeconfig_env;
    if (c.in_cluster) {
      env.service_host = "10.96.0.1";
      env.service_port = "443";
    }
    if (!c.home) env.home = dir.path() + "/nohome";
    auto cfg = GetConfig(c.flag, env);
    if (c.want_host.empty()) {
      EXPECT_FALSE(cfg);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->host, c.want_host);
  }
}

// An IPv6 service host needs brackets, or the port 6443 would read as one more group of the
// address. The newline that ends the token file is not part of the token.
TEST(InClusterConfig, UsesTheServiceAccount) {
  TempDir dir;
  dir.Write("sa/token", "tok-1\n");
  ConfigEnvironment env;
  env.service_host = "fd00::1";
  env.service_port = "6443";
  env.service_account_dir = dir.path() + "/sa";
  // No CA file: the system's roots are used.
  auto cfg = InClusterConfig(env);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->host, "https://[fd00::1]:6443");
  EXPECT_EQ(cfg->bearer_token, "tok-1");
  EXPECT_EQ(cfg->bearer_token_file, dir.path() + "/sa/token");
  EXPECT_TRUE(cfg->tls.ca_data.empty());

  env.service_account_dir = dir.path() + "/none";
  EXPECT_FALSE(InClusterConfig(env));
  env.service_host.clear();
  EXPECT_FALSE(InClusterConfig(env));
}

TEST(TokenSource, RereadsARotatedTokenFile) {
  TempDir dir;
  const std::string file = dir.Write("token", "first\n");
  // When a file is given, its content wins over the fixed token, so the first read gives "first"
  // and not "fixed".
  TokenSource src("fixed", file);
  ASSERT_EQ(src.Token().value(), "first");
  // A rotation writes a new file in place (kubelet swaps a symlink; either
  // way the file's identity changes).
  const std::string next = dir.Write("token.new", "second-token\n");
  fs::rename(next, file);
  ASSERT_EQ(src.Token().value(), "second-token");
  // Gone for a moment: the last token serves.
  fs::remove(file);
  EXPECT_EQ(src.Token().value(), "second-token");

  TokenSource fixed("only", "");
  EXPECT_EQ(fixed.Token().value(), "only");
  // With no fixed token and no earlier read to fall back on, a missing file is an error, unlike
  // the removed file above.
  TokenSource broken("", dir.path() + "/missing");
  EXPECT_FALSE(broken.Token());
}

// The empty group lives under /api and named groups under /apis. A namespaced resource with an
// empty namespace gets no namespace segment, which addresses all namespaces; a namespace given for
// a cluster-scoped resource is ignored.
TEST(ResourcePath, BuildsPathsAndRefusesUnsafeNames) {
  EXPECT_EQ(ResourcePath({"", "v1"}, "configmaps", true, "default", "app", "").value(),
            "/api/v1/namespaces/default/configmaps/app");
  EXPECT_EQ(ResourcePath({"pellix.zorvane.com", "v1alpha1"}, "mvinstances", true, "", "", "").value(),
            "/apis/pellix.zorvane.com/v1alpha1/mvinstances");
  EXPECT_EQ(ResourcePath({"", "v1"}, "namespaces", false, "ignored", "kube-system", "").value(),
            "/api/v1/namespaces/kube-system");
  EXPECT_EQ(ResourcePath({"g", "v1"}, "things", true, "ns", "a:b", "status").value(),
            "/apis/g/v1/namespaces/ns/things/a:b/status");
  struct Bad {
    std::string ns, name;
  };
  // Names become path segments, so a slash, ".." or a percent escape could point the request
  // elsewhere: "../secrets" under configmaps would lead to secrets. These are refused, while the
  // colon of "a:b" above is kept.
  const Bad bad[] = {{"a/b", "x"}, {"ns", "../secrets"}, {"ns", ".."}, {"..", "x"}, {"ns", "a%2Fb"}, {"ns", "x/y"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.ns + " " + b.name);
    EXPECT_FALSE(ResourcePath({"", "v1"}, "configmaps", true, b.ns, b.name, ""));
  }
  EXPECT_FALSE(ResourcePath({"", ""}, "configmaps", true, "", "", ""));
  // A subresource belongs to one object, so it cannot be asked for without a name.
  EXPECT_FALSE(ResourcePath({"", "v1"}, "configmaps", true, "ns", "", "status"));
}

TEST(RESTClient, RefusesBadHosts) {
  for (const char* host : {"", "ftp://h", "https://h?x=1", "://"}) {
    SCOPED_TRACE(host);
    RESTConfig cfg;
    cfg.host = host;
    EXPECT_FALSE(RESTClient::New(cfg));
  }
  RESTConfig plain;
  // Without a scheme the TLS settings decide: none set gives http here, and tls.insecure below
  // gives https. The path prefix is kept but loses its final slash.
  plain.host = "127.0.0.1:8080/prefix/";
  auto rc = RESTClient::New(plain);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ((*rc)->base_url(), "http://127.0.0.1:8080/prefix");
  RESTConfig tls;
  tls.host = "127.0.0.1:8443";
  tls.tls.insecure = true;
  rc = RESTClient::New(tls);
  ASSERT_TRUE(rc);
  EXPECT_EQ((*rc)->base_url(), "https://127.0.0.1:8443");
}

}  // namespace
}  // namespace mv::kube::client
