// Drives the server with a real client: kubectl, with a kubeconfig written
// for the test server only (never the machine's default one).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "apiserver/test_resources.h"

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Walks PATH from left to right, as a shell would, and returns the first executable kubectl, or an
// empty string when there is none. For "/a:/b" the first colon is at 2, so "/a" is tried, then
// start becomes 3, no colon follows, and the rest, "/b", is tried last. Empty entries are skipped.
// An unset PATH counts as empty and ends after one pass.
std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/kubectl").c_str(), X_OK) == 0) return dir + "/kubectl";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// Every kubectl this kind of machine has, by version: the default one (the
// PATH's), the versioned ones shipped beside the file it resolves to
// ("kubectl.1.28"), and Debian's 1.20, which scripts/install-deps unpacks
// into the build tree (installing it would replace the PATH's).
const std::vector<std::string> kKubectlVersions = {"default", "1.20", "1.27", "1.28", "1.29",
                                                   "1.30",    "1.31", "1.32", "1.33"};

// The kubectl of `version`; empty when the machine lacks it, with where it
// was looked for in `looked`.
std::string KubectlOf(const std::string& version, std::string& looked) {
  const std::string found = FindKubectl();
  // The default version is whatever FindKubectl returned, so it needs no access check here.
  if (version == "default") {
    looked = "kubectl on the PATH";
    return found;
  }
  std::string path;
  if (version == "1.20") {
    // The path is fixed at build time, so this version can be found even when the PATH has no
    // kubectl.
    path = MV_DEBIAN_KUBECTL;
  } else if (!found.empty()) {
    std::error_code ec;
    // Symlinks are resolved first, because the versioned binaries lie beside the real file and not
    // beside the link. If /usr/bin/kubectl links to /opt/k/kubectl, version 1.28 is looked for at
    // /opt/k/kubectl.1.28.
    path = (fs::canonical(found, ec).parent_path() / ("kubectl." + version)).string();
  }
  looked = path.empty() ? "beside the default kubectl, which is missing" : path;
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 ? path : "";
}

// A child process whose stdout and stderr are collected by a reader thread.
class Child {
 public:
  // Starts the program with exactly the environment given; nothing is inherited from the test
  // process. When no pipe can be made, pid_ stays -1 and Wait answers -1. When execve fails, the
  // child leaves with status 127, which Wait reports like any other exit status.
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      // argv[0] is the program itself. The const_casts only satisfy execve's signature, since it
      // doesn't write to the strings.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent gave up its write end just above. Had it kept it, read would never report end of
    // file and the join in Wait would hang.
    fd_ = fds[0];
    // Draining the pipe from a thread of its own keeps a talkative child from blocking on a full
    // pipe while the test waits for it to exit. The blocking read is done without the lock, which
    // is held only to append and notify.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // A child that was not waited for is killed and reaped here. The call to Wait also joins the
  // reader, as destroying a joinable std::thread would end the whole test program.
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Exit status, or -1 when the process had to be killed after `timeout`.
  int Wait(std::chrono::seconds timeout = 60s) {
    if (pid_ <= 0) return -1;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop polls and can enforce
    // the deadline.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        killed = true;
        break;
      }
      std::unique_lock lock(mu_);
      // Sleeps for at most 20 ms between polls. New output may wake it sooner, but the child's
      // exit does not signal cv_, so the time limit is what gets an exit noticed.
      cv_.wait_for(lock, 20ms);
    }
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    return killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Terminate() {
    // Once the child has been reaped its pid may belong to another process, so no signal is sent
    // after Wait.
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGTERM);
  }
  // Waits up to 30 seconds for `pred` to hold on all output so far, not just the new part, so text
  // that came before the call counts too. `pred` runs with mu_ held and must not call Output,
  // which would lock it again. Returns false on timeout, and a child that exits early doesn't
  // shorten the wait.
  bool WaitForOutput(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return pred(out_); });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
  std::thread reader_;
  // Guards out_, which the reader thread appends to while the test thread looks at it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// A test server and a kubectl with a kubeconfig and a cache of their own.
class KubectlFixture {
 protected:
  // Skips the test, saying `missing`, when there is no such kubectl.
  void StartWith(const std::string& kubectl, const std::string& missing) {
    kubectl_ = kubectl;
    if (kubectl_.empty()) GTEST_SKIP() << missing;
    // A writable array and not a string literal, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/apiserver-kubectl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The server must be running before the kubeconfig is written, since that file holds its URL.
    ASSERT_TRUE(server_.Start());
    kubeconfig_ = dir_ + "/kubeconfig";
    ASSERT_TRUE(WriteKubeconfig(kubeconfig_, server_.url()));
  }
  void Stop() {
    server_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Launches kubectl and returns while it is still running, which the watch test needs. HOME, the
  // cache and the kubeconfig all lie in dir_, so neither the user's settings nor discovery cached
  // by another test can leak in. PATH is kept to the system directories so that kubectl can still
  // find outside tools, such as the diff program and what an editor script calls.
  std::unique_ptr<Child> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--kubeconfig", kubeconfig_, "--cache-dir", dir_ + "/cache", "--request-timeout", "20s"});
    std::vector<std::string> env = {"KUBECONFIG=" + kubeconfig_, "HOME=" + dir_, "PATH=/usr/bin:/bin"};
    if (!editor_.empty()) env.push_back("KUBE_EDITOR=" + editor_);
    return std::make_unique<Child>(kubectl_, args, env);
  }
  // Runs kubectl to the end; returns its output, failing the test when it
  // does not exit with `want_rc`.
  std::string Kubectl(std::vector<std::string> args, int want_rc = 0) {
    auto child = Start(args);
    int rc = child->Wait();
    std::string out = child->Output();
    if (rc != want_rc) {
      // Start worked on its own copy of the arguments, so the message shows the command as the
      // test wrote it, without the added flags.
      std::string cmd = kubectl_;
      for (const auto& a : args) cmd += " " + a;
      ADD_FAILURE() << cmd << " exited with " << rc << ", want " << want_rc << ":\n" << out;
    }
    return out;
  }
  // Writes a file into the test's directory and returns its path. The same name overwrites the
  // earlier file, which tests use to change a manifest between two applies. The temporary stream
  // is closed at the end of the statement, so the text is on disk before kubectl reads it.
  std::string File(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs inside the test process, so tests can read and change its store directly and check what
  // was stored without trusting the client's output.
  Server server_;
  std::string kubectl_;
  std::string editor_;  // KUBE_EDITOR of the runs, when set
  std::string dir_;
  std::string kubeconfig_;
};

// The default kubectl.
class KubectlTest : public ::testing::Test, public KubectlFixture {
 protected:
  void SetUp() override {
    StartWith(FindKubectl(), "kubectl is not installed: skipping the kubectl client tests");
  }
  void TearDown() override { Stop(); }
};

// The schema lists only size and color under spec, which is what makes another field there
// unknown. It declares no printer columns, so tables of gadgets show just name and age.
const char* kCRDYaml = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gadgets.example.com
spec:
  group: example.com
  scope: Namespaced
  names: {plural: gadgets, singular: gadget, kind: Gadget, shortNames: [gd]}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              size: {type: integer}
              color: {type: string}
)";

// `labels` is pasted between the braces of a YAML flow map, so several are written as "a: b, c:
// d". The text ends within spec: a caller can add a spec field by appending a line indented by two
// spaces.
std::string Gadget(int size, const char* labels = "app: demo") {
  return std::string("apiVersion: example.com/v1\nkind: Gadget\nmetadata:\n  name: g1\n  labels: {") + labels +
         "}\nspec:\n  size: " + std::to_string(size) + "\n  color: red\n";
}


TEST_F(KubectlTest, DefinitionAndServerSideApply) {
  EXPECT_NE(Kubectl({"apply", "-f", File("crd.yaml", kCRDYaml)}).find("created"), std::string::npos);
  EXPECT_NE(Kubectl({"get", "gadgets"}).find("No resources found"), std::string::npos);

  EXPECT_NE(Kubectl({"apply", "--server-side", "-f", File("g1.yaml", Gadget(3))}).find("serverside-applied"),
            std::string::npos);
  Kubectl({"apply", "--server-side", "-f", File("g1.yaml", Gadget(4))});
  auto stored = server_.store().Get(kGadgets, "default", "g1");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["spec"]["size"], 4);
  // Creating the object gives generation 1, and the change of size from 3 to 4 raises it to 2.
  EXPECT_EQ((*stored)["metadata"]["generation"], 2);
  EXPECT_EQ((*stored)["metadata"]["managedFields"][0]["manager"], "kubectl");

  EXPECT_NE(Kubectl({"get", "gd", "-l", "app=demo", "-o", "name"}).find("gadget.example.com/g1"), std::string::npos);
  EXPECT_EQ(Kubectl({"get", "gd", "-l", "app=other", "-o", "name"}).find("g1"), std::string::npos);
  json got = json::parse(Kubectl({"get", "gadget", "g1", "-o", "json"}), nullptr, false);
  EXPECT_EQ(got["spec"]["color"], "red");
}

TEST_F(KubectlTest, WatchSeesUpdate) {
  Kubectl({"apply", "-f", File("crd.yaml", kCRDYaml)});
  Kubectl({"apply", "--server-side", "-f", File("g1.yaml", Gadget(3))});
  auto watch = Start({"get", "gadgets", "-w", "-o", "jsonpath={.spec.size}{\"\\n\"}"});
  // The patch must not be sent before the watch has printed the first state. Otherwise the watch
  // could start with size 8 and the test would pass without any update event.
  ASSERT_TRUE(watch->WaitForOutput([](const std::string& out) { return out.find("3\n") != std::string::npos; }))
      << watch->Output();
  Kubectl({"patch", "gadget", "g1", "--type", "merge", "-p", R"({"spec":{"size":8}})"});
  EXPECT_TRUE(watch->WaitForOutput([](const std::string& out) { return out.find("8\n") != std::string::npos; }))
      << watch->Output();
  watch->Terminate();
  // The status is ignored, because a kubectl stopped by SIGTERM need not exit with 0.
  watch->Wait();
}

TEST_F(KubectlTest, DeleteWaitsForFinalizer) {
  Kubectl({"apply", "-f", File("crd.yaml", kCRDYaml)});
  Kubectl({"apply", "-f", File("g1.yaml", Gadget(3))});
  Kubectl({"patch", "gadget", "g1", "--type", "merge", "-p", R"({"metadata":{"finalizers":["example.com/hold"]}})"});
  // Without --wait=false kubectl would wait for the object to vanish, which the finalizer prevents
  // until the test removes it below.
  Kubectl({"delete", "gadget", "g1", "--wait=false"});
  auto held = server_.store().Get(kGadgets, "default", "g1");
  ASSERT_TRUE(held) << "the finalizer keeps the object";
  EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp"));

  // Plays the part of a controller that has finished its cleanup. Removing the last finalizer from
  // an object already marked for deletion must make the store drop it, with no second delete.
  // `cur` can be dereferenced because the object was just shown to exist.
  auto released = server_.store().Mutate(kGadgets, "default", "g1", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["metadata"].erase("finalizers");
    return next;
  });
  ASSERT_TRUE(released);
  EXPECT_TRUE(IsNotFound(server_.store().Get(kGadgets, "default", "g1").error()));
  EXPECT_NE(Kubectl({"get", "gadget", "g1"}, 1).find("NotFound"), std::string::npos);
}

TEST_F(KubectlTest, ClientSideApplyOfSecretAndConfigMap) {
  // Both objects go into one file as two YAML documents, so a single apply handles them and
  // reports on each. The value is quoted, since ConfigMap data must be strings and a bare 1 would
  // be a number.
  auto manifest = [](const char* password, const char* value) {
    return std::string("apiVersion: v1\nkind: Secret\nmetadata:\n  name: s1\nstringData:\n  password: ") + password +
           "\n---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c1\ndata:\n  a: \"" + value + "\"\n";
  };
  std::string out = Kubectl({"apply", "-f", File("sc.yaml", manifest("hunter2", "1"))});
  EXPECT_NE(out.find("secret/s1 created"), std::string::npos);
  EXPECT_NE(out.find("configmap/c1 created"), std::string::npos);
  out = Kubectl({"apply", "-f", File("sc.yaml", manifest("hunter3", "2"))});
  EXPECT_NE(out.find("secret/s1 configured"), std::string::npos);
  EXPECT_NE(out.find("configmap/c1 configured"), std::string::npos);
  out = Kubectl({"apply", "-f", File("sc.yaml", manifest("hunter3", "2"))});
  EXPECT_NE(out.find("configmap/c1 unchanged"), std::string::npos);

  auto secret = server_.store().Get({"", "v1", "secrets"}, "default", "s1");
  ASSERT_TRUE(secret);
  // The manifest gave the password in plain text under stringData. It must be stored under data in
  // base64, with the value of the second manifest.
  EXPECT_EQ((*secret)["data"]["password"], "aHVudGVyMw==");
  auto cm = server_.store().Get({"", "v1", "configmaps"}, "default", "c1");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["a"], "2");
  EXPECT_TRUE((*cm)["metadata"]["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
}

// A cluster-scoped kind whose definition declares its printer columns.
const char* kWidgetCRDYaml = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.com
spec:
  group: example.com
  scope: Cluster
  names: {plural: widgets, singular: widget, kind: Widget}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    additionalPrinterColumns:
    - {name: Size, type: integer, jsonPath: .spec.size}
    - {name: Color, type: string, jsonPath: .spec.color}
    - {name: Ready, type: string, jsonPath: '.status.conditions[?(@.type=="Ready")].status'}
    - {name: Made, type: date, jsonPath: .metadata.creationTimestamp}
    - {name: Owner, type: string, jsonPath: .spec.owner, priority: 1}
    schema:
      openAPIV3Schema:
        type: object
        x-kubernetes-preserve-unknown-fields: true
)";

// Splits kubectl's table output into rows of cells.
std::vector<std::vector<std::string>> Rows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string w; words >> w;) cells.push_back(w);
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

// kubectl prints what the server's Table says: its columns, and the scope in
// its message when nothing is found.
TEST_F(KubectlTest, GetPrintsTheColumnsOfTheServersTable) {
  Kubectl({"apply", "-f", File("crd.yaml", kCRDYaml)});
  Kubectl({"apply", "-f", File("widget-crd.yaml", kWidgetCRDYaml)});
  std::string none = Kubectl({"get", "widgets"});
  EXPECT_NE(none.find("No resources found"), std::string::npos) << none;
  EXPECT_EQ(none.find("namespace"), std::string::npos) << "a cluster-scoped kind names no namespace: " << none;
  none = Kubectl({"get", "gadgets"});
  EXPECT_NE(none.find("No resources found in default namespace."), std::string::npos) << none;

  Kubectl({"apply", "-f", File("g1.yaml", Gadget(3))});
  auto rows = Rows(Kubectl({"get", "gadgets"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"NAME", "AGE"}));
  ASSERT_EQ(rows[1].size(), 2u);
  EXPECT_EQ(rows[1][0], "g1");
  // Matches an age in plain seconds only, which holds because the object was created moments ago.
  EXPECT_THAT(rows[1][1], ::testing::MatchesRegex("[0-9]+s"));
  rows = Rows(Kubectl({"get", "gadgets", "-A"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"NAMESPACE", "NAME", "AGE"}));
  EXPECT_EQ(rows[1][0], "default");

  Kubectl({"apply", "-f", File("w1.yaml", "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w1}\n"
                                          "spec: {size: 3, color: red, owner: ann}\n")});
  // Status is written through the status subresource, with an empty namespace for the
  // cluster-scoped kind. Ready is deliberately second in the list: a column that took the first
  // condition instead of filtering by type would print False, not the True expected below.
  ASSERT_TRUE(server_.store().Mutate({"example.com", "v1", "widgets"}, "", "w1", [](const json* cur) -> Result<json> {
    json next = *cur;
    next["status"]["conditions"] = json::array({{{"type", "Synced"}, {"status", "False"}},
                                                {{"type", "Ready"}, {"status", "True"}}});
    return next;
  }, {.subresource = "status"}));
  rows = Rows(Kubectl({"get", "widgets"}));
  ASSERT_EQ(rows.size(), 2u);
  // OWNER is absent here because its column has priority 1, which kubectl shows only with -o wide.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"NAME", "SIZE", "COLOR", "READY", "MADE"}));
  ASSERT_EQ(rows[1].size(), 5u) << ::testing::PrintToString(rows);
  EXPECT_EQ((std::vector<std::string>(rows[1].begin(), rows[1].begin() + 4)),
            (std::vector<std::string>{"w1", "3", "red", "True"}));
  EXPECT_THAT(rows[1][4], ::testing::MatchesRegex("[0-9]+s"));
  rows = Rows(Kubectl({"get", "widget", "w1", "-o", "wide"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].back(), "OWNER");
  EXPECT_EQ(rows[1].back(), "ann");

  // Built-in kinds: their name and age.
  rows = Rows(Kubectl({"get", "namespaces"}));
  // The header and at least one namespace.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"NAME", "AGE"}));
  none = Kubectl({"get", "pods"});
  EXPECT_NE(none.find("No resources found in default namespace."), std::string::npos) << none;
}

// kubectl's generators send built-in kinds as protobuf.
TEST_F(KubectlTest, GeneratorsOfBuiltInKinds) {
  EXPECT_NE(Kubectl({"create", "namespace", "tenant-a"}).find("namespace/tenant-a created"), std::string::npos);
  EXPECT_NE(Kubectl({"create", "secret", "generic", "creds", "-n", "tenant-a", "--from-literal=password=hunter2",
                     "--from-literal=user=ann"})
                .find("secret/creds created"),
            std::string::npos);
  EXPECT_NE(Kubectl({"create", "configmap", "settings", "-n", "tenant-a", "--from-literal=size=3"})
                .find("configmap/settings created"),
            std::string::npos);
  EXPECT_NE(Kubectl({"create", "serviceaccount", "robot", "-n", "tenant-a"}).find("serviceaccount/robot created"),
            std::string::npos);

  EXPECT_TRUE(server_.store().Get({"", "v1", "namespaces"}, "", "tenant-a"));
  auto secret = server_.store().Get({"", "v1", "secrets"}, "tenant-a", "creds");
  ASSERT_TRUE(secret);
  // Compares the whole map, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ((*secret)["data"], json({{"password", "aHVudGVyMg=="}, {"user", "YW5u"}}));
  EXPECT_EQ((*secret)["type"], "Opaque");
  auto cm = server_.store().Get({"", "v1", "configmaps"}, "tenant-a", "settings");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"], json({{"size", "3"}}));
  EXPECT_EQ((*cm)["metadata"]["managedFields"][0]["manager"], "kubectl-create");

  // A second create of the same name is refused as with JSON.
  EXPECT_NE(Kubectl({"create", "namespace", "tenant-a"}, 1).find("AlreadyExists"), std::string::npos);
}


// What a user does with every kubectl: apply (validated by default: a field
// no schema names is refused), explain, edit and diff, of a custom resource
// and of built-in kinds. Up to 1.28 kubectl reads the server's OpenAPI v2
// document in protobuf for each of these (1.20 validates against it itself);
// later ones read v3.
class EveryKubectlTest : public ::testing::TestWithParam<std::string>, public KubectlFixture {
 protected:
  void SetUp() override {
    std::string looked;
    // This has to be a statement of its own: KubectlOf fills `looked`, which the message on the
    // next line uses, and the order in which call arguments are evaluated is not fixed.
    std::string path = KubectlOf(GetParam(), looked);
    StartWith(path, "kubectl " + GetParam() + " is not on this machine (looked for " + looked + "): skipped");
  }
  void TearDown() override { Stop(); }

  // The stored object of that name in "default"; null when there is none.
  json Stored(const GroupVersionResource& gvr, const std::string& name) {
    auto got = server_.store().Get(gvr, "default", name);
    // With a null result, lookups such as ["spec"]["size"] on the returned temporary yield null,
    // so a missing object shows up as a failed comparison and not as a crash.
    return got ? *got : json();
  }
};

TEST_P(EveryKubectlTest, AppliesExplainsEditsAndDiffs) {
  EXPECT_NE(Kubectl({"apply", "-f", File("crd.yaml", kCRDYaml)}).find("created"), std::string::npos);
  const std::string g1 = File("g1.yaml", Gadget(3));
  EXPECT_NE(Kubectl({"apply", "-f", g1}).find("gadget.example.com/g1 created"), std::string::npos);
  EXPECT_NE(Kubectl({"apply", "-f", File("g1.yaml", Gadget(4))}).find("gadget.example.com/g1 configured"),
            std::string::npos);
  const std::string cm = File("cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c1}\ndata: {a: \"1\"}\n");
  EXPECT_NE(Kubectl({"apply", "-f", cm}).find("configmap/c1 created"), std::string::npos);
  std::string g2 = Gadget(5);
  // Replaces the 8 characters of "name: g1" to get a second object, so that server-side apply
  // creates it without touching g1, which is managed by client-side apply.
  g2.replace(g2.find("name: g1"), 8, "name: g2");
  EXPECT_NE(Kubectl({"apply", "--server-side", "-f", File("g2.yaml", g2)}).find("serverside-applied"),
            std::string::npos);

  // A field the schema does not name: refused, by the client (1.20) or by
  // the server, which the client asks to validate.
  std::string refused = Kubectl({"apply", "-f", File("bad.yaml", Gadget(4) + "  shade: dark\n")}, 1);
  EXPECT_NE(refused.find("unknown field"), std::string::npos) << refused;
  EXPECT_NE(refused.find("shade"), std::string::npos) << refused;

  std::string explained = Kubectl({"explain", "gadgets.spec"});
  EXPECT_NE(explained.find("color"), std::string::npos) << explained;
  EXPECT_NE(explained.find("size"), std::string::npos) << explained;
  explained = Kubectl({"explain", "gadget.spec.size"});
  EXPECT_NE(explained.find("<integer>"), std::string::npos) << explained;
  explained = Kubectl({"explain", "configmaps"});
  EXPECT_NE(explained.find("ConfigMap"), std::string::npos) << explained;

  // diff: nothing for the stored state, the change otherwise (exit 1).
  EXPECT_EQ(Kubectl({"diff", "-f", File("g1.yaml", Gadget(4))}), "");
  // kubectl diff exits with 0 when nothing differs and 1 when something does. The two spaces after
  // the sign in the pattern are the YAML indentation of size under spec.
  std::string diff = Kubectl({"diff", "-f", File("g1.yaml", Gadget(6))}, 1);
  EXPECT_THAT(diff, ::testing::ContainsRegex("\n-  size: 4\n\\+  size: 6\n")) << diff;
  EXPECT_EQ(Stored(kGadgets, "g1")["spec"]["size"], 4) << "diff changes nothing";

  // edit, through an editor that sets every size to 9 and every a to 2.
  editor_ = File("editor.sh", "#!/bin/sh\nsed -i -e 's/size: [0-9]*/size: 9/' -e 's/^  a: .*/  a: \"2\"/' \"$1\"\n");
  // kubectl executes the script as a program, and a file newly written by File has no execute
  // permission.
  fs::permissions(editor_, fs::perms::owner_all);
  EXPECT_NE(Kubectl({"edit", "gadget", "g1"}).find("edited"), std::string::npos);
  EXPECT_EQ(Stored(kGadgets, "g1")["spec"]["size"], 9);
  EXPECT_NE(Kubectl({"edit", "configmap", "c1"}).find("edited"), std::string::npos);
  EXPECT_EQ(Stored({"", "v1", "configmaps"}, "c1")["data"]["a"], "2");
}

INSTANTIATE_TEST_SUITE_P(Versions, EveryKubectlTest, ::testing::ValuesIn(kKubectlVersions),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "1.28" becomes "1_28". The names must also stay distinct.
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace mv::testing::apiserver
