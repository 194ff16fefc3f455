// Controllers end to end: a manager over the in-memory API server, with the
// API-server cache, the Kubernetes client and a controller built by the
// builder. Objects are written through the API server; what the reconciler
// sees comes back through watches.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/test_support.h"
#include "com/timer.h"
#include "kube/client/client.h"
#include "kube/scheme.h"
#include "kube/unstructured.h"
#include "runtime/api_server.h"
#include "runtime/builder.h"
#include "runtime/manager.h"

namespace mv::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;


// The in-memory API server as a process of its own (kube-memserver), so
// that every thread of this process belongs to the code under test.
class ServerProcess {
 public:
  // The child gets the write end of a pipe as its stdout and prints its address there. The call
  // blocks until the child has written a whole line or closed the pipe, so after a success url()
  // can be used at once.
  Result<void> Start() {
    int fds[2];
    if (pipe(fds) != 0) return Err("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // posix_spawn takes a non-const argv, so the path is copied into a local string whose buffer
    // is writable, null-terminated and alive for the whole call.
    std::string path = MV_KUBE_MEMSERVER;
    char* argv[] = {path.data(), nullptr};
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end. While it stayed open, a child that died before
    // printing would cause no end-of-file, and the read loop below would hang.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return Err("cannot run " + path);
    }
    // "kube-memserver listening on http://127.0.0.1:PORT"
    std::string line;
    // Reading byte by byte stops exactly at the newline. End-of-file or a read error ends the loop
    // too; what came so far then has no URL and goes into the error message.
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const auto at = line.find("http://");
    if (at == std::string::npos) return Err("kube-memserver did not start: " + line);
    url_ = line.substr(at);
    return {};
  }
  // May be called more than once: waitpid reaps the child and pid_ goes back to -1, so the
  // destructor after an explicit Stop does nothing. The guard is needed because kill with 0 or -1
  // addresses whole groups of processes, and a reaped pid can be given to another process.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~ServerProcess() { Stop(); }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// What one reconcile saw: the object's data "v", or "<gone>".
struct Seen {
  Request req;
  std::string value;
};

// The server process is shared by the whole suite, while the manager, the writer and the recorded
// history are new for each test. Objects that a test leaves behind stay in the server, so the
// tests use different object names to keep their histories apart.
class ControllerAPIServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    auto r = server_->Start();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }

  void SetUp() override {
    Options o;
    o.scheme = &scheme_;
    o.new_uncached_client = NewUncachedClient;
    o.new_cache = NewCache;
    o.metrics_bind_address = "0";
    auto mgr = NewManager({.host = server_->url()}, std::move(o));
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    mgr_ = std::move(*mgr);
    // The writer is a client of its own, built without the manager, so tests can write to the
    // server whatever state the manager is in.
    auto writer = kube::client::Client::New({.host = server_->url()}, {.scheme = &scheme_});
    ASSERT_TRUE(writer.has_value());
    writer_ = std::move(*writer);
  }

  // The runner thread uses mgr_, so it has to be joined before the manager is destroyed. This also
  // ends the thread when a failed ASSERT left the test early; destroying a joinable std::thread
  // would terminate the process.
  void TearDown() override {
    Stop();
    mgr_.reset();
    writer_.reset();
  }

  // Builds the ConfigMap controller with `behaviour` deciding each outcome.
  void BuildController(std::function<Result<ReconcileResult>(const Context&, const Seen&, int call)> behaviour) {
    // Workers read behaviour_ without a lock, so it must be set before Start. An empty function
    // means that every pass succeeds.
    behaviour_ = std::move(behaviour);
    auto c = ControllerManagedBy(*mgr_).For(std::make_unique<kube::Unstructured>(kConfigMap)).Named(name_).Build(rec_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ctrl_ = *c;
  }
  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of the context, since the local one ends with
    // this function. The thread writes result_, which may be read only after the join in Stop.
    runner_ = std::thread([this, ctx = ctx] { result_ = mgr_->Start(ctx); });
  }
  Result<void> Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    return result_;
  }

  // Creates the ConfigMap or changes its value. The update sends back the object just read, so it
  // carries the server's current metadata. Labels are applied only on creation. A Get that fails
  // for another reason than absence also leads to the create, whose assertion then reports the
  // trouble.
  void Put(const std::string& name, const std::string& value, std::map<std::string, std::string> labels = {}) {
    kube::Unstructured cm(kConfigMap);
    if (writer_->Get(Context::Background(), {"default", name}, cm)) {
      cm.MutableContent()["data"]["v"] = value;
      ASSERT_TRUE(writer_->Update(Context::Background(), cm));
      return;
    }
    // Starts again from an empty object, so that nothing the failed Get may have left in it is
    // sent.
    cm = kube::Unstructured(kConfigMap);
    cm.GetMetadata().namespace_ = "default";
    cm.GetMetadata().name = name;
    cm.GetMetadata().labels = std::move(labels);
    cm.MutableContent()["data"]["v"] = value;
    ASSERT_TRUE(writer_->Create(Context::Background(), cm));
  }
  void Remove(const meta::GroupVersionKind& gvk, const std::string& name) {
    kube::Unstructured obj(gvk);
    obj.GetMetadata().namespace_ = "default";
    obj.GetMetadata().name = name;
    ASSERT_TRUE(writer_->Delete(Context::Background(), obj));
  }

  // Waits until the reconciles of `name` satisfy `cond`.
  bool WaitFor(const std::string& name, const std::function<bool(const std::vector<std::string>&)>& cond,
               milliseconds bound = seconds(20)) {
    // The condition runs with mu_ held, so it must not call Values or WaitFor. It is checked
    // before the first wait, so passes already recorded count. A name without passes gives an
    // empty vector, on which back() is undefined: the first wait for a name must check for that.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return cond(values_[name]); });
  }
  std::vector<std::string> Values(const std::string& name) {
    std::lock_guard l(mu_);
    return values_[name];
  }

  // Reads the object through the manager's client, records what it saw and then lets behaviour_
  // decide. The record comes first, so a test can see an entry while its pass is still running.
  class Recorder final : public Reconciler {
   public:
    explicit Recorder(ControllerAPIServerTest& t) : t_(t) {}
    Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) override {
      kube::Unstructured cm(kConfigMap);
      Seen seen{req, "<gone>"};
      if (auto r = t_.mgr_->GetClient().Get(ctx, req.Key(), cm); r) {
        seen.value = cm.Content()["data"].value("v", "");
      } else if (!IsNotFound(r.error())) {
        return Err(r.error());
      }
      // Counts from 1 for each name: the second recorded pass of "flaky" gets 2, however many
      // passes other objects had.
      int call;
      {
        std::lock_guard l(t_.mu_);
        t_.values_[req.name].push_back(seen.value);
        call = static_cast<int>(t_.values_[req.name].size());
      }
      t_.cv_.notify_all();
      return t_.behaviour_ ? t_.behaviour_(ctx, seen, call) : ReconcileResult{};
    }

   private:
    ControllerAPIServerTest& t_;
  };

  static ServerProcess* server_;
  kube::Scheme scheme_;
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<kube::client::Client> writer_;
  std::string name_ = "configmaps";
  // Only the reference is stored here, so passing *this before the later members are constructed
  // does no harm.
  Recorder rec_{*this};
  Controller* ctrl_ = nullptr;
  std::function<Result<ReconcileResult>(const Context&, const Seen&, int)> behaviour_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> values_;
  CancelFunc cancel_;
  std::thread runner_;
  Result<void> result_;
};

ServerProcess* ControllerAPIServerTest::server_ = nullptr;

TEST_F(ControllerAPIServerTest, ReconcilesOnCreateUpdateDeleteAndStopsCleanly) {
  (void)com::Sleep(Context::Background(), milliseconds(1));  // the process clock's one thread exists from here
  // Taken after SetUp, so threads that the manager and the writer started when they were built
  // belong to the baseline. Both still exist at the final count.
  const size_t threads_before = ThreadCount();
  BuildController({});
  Start();
  Put("lifecycle", "one");
  // Only this first wait needs the empty check; the history never shrinks, so the later ones may
  // call back() directly.
  ASSERT_TRUE(WaitFor("lifecycle", [](auto& v) { return !v.empty() && v.back() == "one"; }));
  Put("lifecycle", "two");
  ASSERT_TRUE(WaitFor("lifecycle", [](auto& v) { return v.back() == "two"; }));
  Remove(kConfigMap, "lifecycle");
  ASSERT_TRUE(WaitFor("lifecycle", [](auto& v) { return v.back() == "<gone>"; }));
  EXPECT_TRUE(Stop().has_value());
  EXPECT_EQ(ThreadCount(), threads_before) << "every thread of the manager, cache and controller has ended";
}

TEST_F(ControllerAPIServerTest, RequeueAfterErrorBackOffAndPanicRecovery) {
  // "requeue" runs twice (a 200 ms delay, then success), "flaky" three times (errors on calls 1
  // and 2), and "panics" twice (an exception, then success). No clock is injected, so these delays
  // pass in real time.
  BuildController([](const Context&, const Seen& seen, int call) -> Result<ReconcileResult> {
    if (seen.req.name == "requeue" && call == 1) return ReconcileResult{.requeue_after = milliseconds(200)};
    if (seen.req.name == "flaky" && call <= 2) return Err("transient");
    if (seen.req.name == "panics" && call == 1) throw std::runtime_error("boom");
    return ReconcileResult{};
  });
  Start();
  Put("requeue", "x");
  Put("flaky", "x");
  Put("panics", "x");
  // Each is reconciled again without any change of the object.
  EXPECT_TRUE(WaitFor("requeue", [](auto& v) { return v.size() >= 2; }));
  EXPECT_TRUE(WaitFor("flaky", [](auto& v) { return v.size() >= 3; })) << "two errors, then success";
  EXPECT_TRUE(WaitFor("panics", [](auto& v) { return v.size() >= 2; }));
  EXPECT_EQ(ctrl_->GetQueue().NumRequeues({"default", "flaky"}), 0) << "success forgets the back-off";
  EXPECT_TRUE(Stop().has_value());
  EXPECT_EQ(Values("requeue").size(), 2u) << "requeue_after once, then nothing more";
}

TEST_F(ControllerAPIServerTest, WatchAddedAtRunTime) {
  std::atomic<bool> watching{false};
  Result<void> watch_result;
  BuildController([&](const Context&, const Seen& seen, int) -> Result<ReconcileResult> {
    // Other names are sorted out before the exchange, so they cannot use up the flag. The first
    // "owner" pass gets false and goes on; later ones get true and return.
    if (seen.req.name != "owner" || watching.exchange(true)) return ReconcileResult{};
    // The first reconcile of "owner" starts watching secrets that name it.
    auto src = Kind(mgr_->GetCache(), std::make_unique<kube::Unstructured>(kSecret),
                    std::make_shared<EnqueueRequestsFromMapFunc>([](const Context&, const kube::Object& s) {
                      const auto& l = s.GetMetadata().labels;
                      // The request takes its namespace from the secret and its name from the
                      // label: default/owned with owner=owner gives default/owner. Without the
                      // label the list is empty and nothing is queued.
                      auto it = l.find("owner");
                      if (it == l.end()) return std::vector<Request>{};
                      return std::vector<Request>{{s.GetNamespace(), it->second}};
                    }));
    if (auto r = ctrl_->Watch(src); !r) return Err(r.error());
    watch_result = ctrl_->WaitForWatchSync(src, seconds(120));
    return ReconcileResult{};
  });
  Start();
  Put("owner", "x");
  ASSERT_TRUE(WaitFor("owner", [](auto& v) { return v.size() == 1; }));
  ASSERT_TRUE(ControllerAPIServerTest::WaitFor("owner", [&](auto&) { return watching.load(); }));

  kube::Unstructured secret(kSecret);
  secret.GetMetadata().namespace_ = "default";
  secret.GetMetadata().name = "owned";
  secret.GetMetadata().labels = {{"owner", "owner"}};
  // The watch may still be syncing: retry the create's effect, not the wait.
  ASSERT_TRUE(writer_->Create(Context::Background(), secret));
  EXPECT_TRUE(WaitFor("owner", [](auto& v) { return v.size() >= 2; })) << "the secret's event reached the owner";
  // One request never runs on two workers at once, so the second "owner" pass seen above means
  // that the first has returned and finished writing watch_result. The message is evaluated only
  // on failure, so error() is not called on a success.
  EXPECT_TRUE(watch_result.has_value()) << watch_result.error().Message();
  Remove(kSecret, "owned");
  EXPECT_TRUE(WaitFor("owner", [](auto& v) { return v.size() >= 3; }));
  EXPECT_TRUE(Stop().has_value());
}

}  // namespace
}  // namespace mv::runtime
