// The cache while the server misbehaves: watch streams dropped under a
// steady stream of writes, a watch answered with 410 Gone, and a server
// restart with changes made while it was down. Every handler must end with
// the server's state, see the changes in order without a stale or doubled
// one (a relist may repeat an object as an update of itself: that is the
// informer's resync), and no thread may be left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "informer/cache/informer.h"
#include "runtime/apicache/api_server_cache.h"
#include "runtime/apicache/fixture_test.h"

namespace mv::runtime::apicache {
namespace {

using namespace std::chrono_literals;
using informer::cache::ObjectPtr;
using kube::builtin::ConfigMap;
using nlohmann::json;

std::string ValueOf(const kube::Object& obj) {
  if (const auto* cm = dynamic_cast<const ConfigMap*>(&obj)) return cm->data.contains("v") ? cm->data.at("v") : "";
  if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) {
    return u->Content().value("/data/v"_json_pointer, std::string());
  }
  return "<unknown>";
}

int64_t VersionOf(const kube::Object& obj) {
  const std::string& rv = obj.GetMetadata().resource_version;
  int64_t v = 0;
  for (char c : rv) v = c >= '0' && c <= '9' ? v * 10 + (c - '0') : v;
  return v;
}

// What one handler saw, checked as it arrives: an addition only of an absent
// key, an update or deletion only of a present one whose old object is the
// last one seen, and versions that never go back.
class Model {
 public:
  void Add(const kube::Object& o) {
    std::lock_guard l(mu_);
    const std::string key = kube::NamespacedName(o);
    if (present_.contains(key)) Violation("add of present " + key);
    if (VersionOf(o) < last_rv_[key]) Violation("stale add of " + key);
    present_[key] = {ValueOf(o), VersionOf(o)};
    last_rv_[key] = VersionOf(o);
    history_[key].push_back(ValueOf(o));
  }
  void Update(const kube::Object& old_obj, const kube::Object& new_obj) {
    std::lock_guard l(mu_);
    const std::string key = kube::NamespacedName(new_obj);
    auto it = present_.find(key);
    if (it == present_.end()) {
      Violation("update of absent " + key);
      return;
    }
    if (VersionOf(old_obj) != it->second.rv) Violation("update of " + key + " from an object not last seen");
    if (VersionOf(new_obj) < it->second.rv) Violation("update of " + key + " went back");
    if (VersionOf(new_obj) > it->second.rv) history_[key].push_back(ValueOf(new_obj));
    it->second = {ValueOf(new_obj), VersionOf(new_obj)};
    last_rv_[key] = VersionOf(new_obj);
  }
  void Delete(const kube::Object& o) {
    std::lock_guard l(mu_);
    const std::string key = kube::NamespacedName(o);
    auto it = present_.find(key);
    if (it == present_.end()) {
      Violation("delete of absent " + key);
      return;
    }
    if (VersionOf(o) < it->second.rv) Violation("delete of " + key + " with an older object");
    present_.erase(it);
    history_[key].push_back("-");
  }

  std::map<std::string, std::string> State() const {
    std::lock_guard l(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : present_) out[k] = item.value;
    return out;
  }
  std::map<std::string, std::vector<std::string>> History() const {
    std::lock_guard l(mu_);
    return history_;
  }
  std::vector<std::string> Violations() const {
    std::lock_guard l(mu_);
    return violations_;
  }

 private:
  struct Item {
    std::string value;
    int64_t rv = 0;
  };
  void Violation(std::string what) { violations_.push_back(std::move(what)); }

  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, Item> present_;
  std::map<std::string, int64_t> last_rv_;
  std::map<std::string, std::vector<std::string>> history_;
  std::vector<std::string> violations_;
};

// Feeds a Model with the test namespace's objects.
std::unique_ptr<informer::cache::ResourceEventHandler> Handler(std::shared_ptr<Model> m) {
  auto h = std::make_unique<informer::cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [m](const ObjectPtr& o) {
    if (o->GetNamespace() == "a") m->Add(*o);
  };
  h->UpdateFunc = [m](const ObjectPtr& o, const ObjectPtr& n) {
    if (n->GetNamespace() == "a") m->Update(*o, *n);
  };
  h->DeleteFunc = [m](const ObjectPtr& o) {
    if (o->GetNamespace() == "a") m->Delete(*o);
  };
  return h;
}

// True when `seen` is `written` with some entries left out, ending with its
// last one.
bool IsSubsequenceEndingAtLast(const std::vector<std::string>& seen, const std::vector<std::string>& written) {
  if (written.empty()) return seen.empty();
  if (seen.empty() || seen.back() != written.back()) return false;
  size_t i = 0;
  for (const std::string& w : written) {
    if (i < seen.size() && seen[i] == w) ++i;
  }
  return i == seen.size();
}

class ReliabilityTest : public testutil::ServerFixture {
 protected:
  explicit ReliabilityTest(size_t watch_history = 10000) : ServerFixture(watch_history) {}

  void SetUp() override {
    ServerFixture::SetUp();
    // Threads are counted with the server stopped and the clock's timer
    // thread running.
    auto [warm, cancel] = WithTimeout(Context::Background(), 1s);
    cancel();
    StopServer();
    threads_before_ = testutil::ThreadCount();
    StartServer();

    auto c = ApiServerCache::New(*recording_, {.scheme = &scheme_, .resync_period = std::chrono::nanoseconds(0)});
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
    // Handlers of a typed and of a schemaless informer before Start; a
    // second typed one once the cache has synced.
    auto typed = cache_->GetInformer(Context::Background(), ConfigMap());
    auto schemaless = cache_->GetInformer(Context::Background(), kube::Unstructured({"", "v1", "ConfigMap"}));
    ASSERT_TRUE(typed && schemaless);
    (*typed)->AddEventHandler(Handler(typed_));
    (*schemaless)->AddEventHandler(Handler(schemaless_));
    for (int i = 0; i < kKeys; ++i) Write(Key(i));
    std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
    runner_ = std::thread([this] { (void)cache_->Start(run_ctx_); });
    ASSERT_TRUE(testutil::Eventually([&] { return cache_->StartedForTest(); }));
    auto [sync_ctx, sync_cancel] = WithTimeout(Context::Background(), 20s);
    ASSERT_TRUE(cache_->WaitForCacheSync(sync_ctx));
    sync_cancel();
    (*typed)->AddEventHandler(Handler(late_));
  }

  void TearDown() override {
    if (runner_.joinable()) {
      stop_();
      runner_.join();
    }
    cache_.reset();
    recording_->OpenGate();
    ServerFixture::TearDown();
    EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= threads_before_; }))
        << testutil::ThreadCount() << " threads, " << threads_before_ << " before";
  }

  static std::string Key(int i) { return "k" + std::to_string(i); }

  // A new value for a/name through the API, or straight into the store while
  // the server is down; recorded as written.
  void Write(const std::string& name, bool direct = false) {
    const std::string value = std::to_string(++counter_);
    if (direct) {
      auto r = server_->store().Mutate(
          testing::apiserver::GroupVersionResource{"", "v1", "configmaps"}, "a", name,
          [&](const json* current) -> mv::Result<json> {
            json obj = current != nullptr ? *current
                                          : json{{"apiVersion", "v1"},
                                                 {"kind", "ConfigMap"},
                                                 {"metadata", {{"name", name}, {"namespace", "a"}}}};
            obj["data"]["v"] = value;
            return obj;
          },
          testing::apiserver::WriteOptions{}, true);
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      Put("a", name, value);
    }
    std::lock_guard l(mu_);
    written_["a/" + name].push_back(value);
  }
  void Erase(const std::string& name) {
    Remove("a", name);
    std::lock_guard l(mu_);
    written_["a/" + name].push_back("-");
  }

  std::map<std::string, std::string> Expected() {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : ServerState()) {
      if (k.starts_with("a/")) out[k] = v;
    }
    return out;
  }

  // Every handler ends with the server's state.
  void ExpectConverged() {
    const auto want = Expected();
    for (const auto* m : {typed_.get(), schemaless_.get(), late_.get()}) {
      EXPECT_TRUE(testutil::Eventually([&] { return m->State() == want; }, 30s));
      EXPECT_EQ(m->Violations(), std::vector<std::string>{});
    }
  }

  // What a handler saw of each key against what was written: all of it in
  // order (`exact`), or a part ending with the last change (a relist shows
  // only the newest state). The late handler starts from the state at its
  // registration.
  void ExpectHistories(bool exact) {
    std::map<std::string, std::vector<std::string>> written;
    {
      std::lock_guard l(mu_);
      written = written_;
    }
    for (const auto* m : {typed_.get(), schemaless_.get(), late_.get()}) {
      const auto seen = m->History();
      for (const auto& [key, w] : written) {
        auto it = seen.find(key);
        const std::vector<std::string> s = it == seen.end() ? std::vector<std::string>{} : it->second;
        if (exact && m != late_.get()) {
          EXPECT_EQ(s, w) << key;
        } else {
          EXPECT_TRUE(IsSubsequenceEndingAtLast(s, w)) << key << ": " << ::testing::PrintToString(s) << " of "
                                                       << ::testing::PrintToString(w);
        }
        if (exact && m == late_.get() && !s.empty()) {
          // A suffix of what was written.
          ASSERT_LE(s.size(), w.size());
          EXPECT_TRUE(std::equal(s.begin(), s.end(), w.end() - static_cast<std::ptrdiff_t>(s.size()))) << key;
        }
      }
    }
  }

  static constexpr int kKeys = 10;
  size_t threads_before_ = 0;
  std::unique_ptr<ApiServerCache> cache_;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread runner_;
  std::shared_ptr<Model> typed_ = std::make_shared<Model>();
  std::shared_ptr<Model> schemaless_ = std::make_shared<Model>();
  std::shared_ptr<Model> late_ = std::make_shared<Model>();

  std::mutex mu_;  // guards written_
  std::map<std::string, std::vector<std::string>> written_;
  int counter_ = 0;  // the writing thread's
};

TEST_F(ReliabilityTest, DroppedStreamsUnderWritesLoseAndRepeatNothing) {
  std::atomic<bool> writing = true;
  std::thread dropper([&] {
    while (writing) {
      server_->store().CloseWatchers();
      std::this_thread::sleep_for(3ms);  // pacing of the fault, not synchronisation
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kKeys; ++i) Write(Key(i));
  }
  Write("late");
  Erase(Key(0));
  Erase(Key(1));
  writing = false;
  dropper.join();

  ExpectConverged();
  ExpectHistories(true);
  EXPECT_EQ(recording_->ListCount(), 2);  // one list per informer: every drop resumed
  EXPECT_GT(recording_->WatchCount(), 2u);
}

class ReliabilityGoneTest : public ReliabilityTest {
 protected:
  ReliabilityGoneTest() : ReliabilityTest(20) {}
};

TEST_F(ReliabilityGoneTest, GoneRelistsAndReplacesTheStore) {
  for (int i = 0; i < kKeys; ++i) Write(Key(i));
  ExpectConverged();  // the streams are open: their events arrived

  const size_t watches = recording_->WatchCount();
  recording_->ShutGate();
  server_->store().CloseWatchers();
  ASSERT_TRUE(recording_->WaitForWatches(watches + 2));  // both resumes held
  // Past the server's history: the resumes meet 410.
  for (int round = 0; round < 4; ++round) {
    for (int i = 2; i < kKeys; ++i) Write(Key(i));
  }
  Erase(Key(0));
  Write("new");
  recording_->OpenGate();

  ExpectConverged();
  ExpectHistories(false);
  EXPECT_EQ(recording_->ListCount(), 4);  // each informer listed again
}

TEST_F(ReliabilityTest, ServerRestartConvergesToChangesMadeWhileDown) {
  for (int i = 0; i < kKeys; ++i) Write(Key(i));
  ExpectConverged();

  StopServer();
  for (int i = 0; i < kKeys; ++i) Write(Key(i), true);
  Write("while-down", true);
  StartServer();
  for (int i = 0; i < 3; ++i) Write(Key(i));
  Erase(Key(5));

  ExpectConverged();
  ExpectHistories(false);
  EXPECT_GE(recording_->ListCount(), 4);
}

}  // namespace
}  // namespace mv::runtime::apicache
