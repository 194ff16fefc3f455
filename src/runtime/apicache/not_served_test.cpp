// A kind the server stops serving: its definition deleted, or gone after a
// restart with an empty store. The cache must not keep serving the old
// objects, must not log an error per relist while the kind is away, and must
// serve the kind again once its definition is back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/errors.h"
#include "com/log/logger.h"
#include "informer/cache/informer.h"
#include "logcapture/log_capture.h"
#include "runtime/apicache/api_server_cache.h"
#include "runtime/apicache/fixture_test.h"

namespace mv::runtime::apicache {
namespace {

using namespace std::chrono_literals;
using informer::cache::ObjectPtr;
using nlohmann::json;

constexpr std::string_view kNotServed = "Kind not served any more, its objects leave the cache until it is served again";
constexpr std::string_view kServedAgain = "Kind served again, relisting it";
const meta::GroupVersionKind kWidget{"example.com", "v1", "Widget"};

json WidgetCRD() { return testutil::OpenDefinition("example.com", "widgets", "widget", "Widget"); }


kube::Unstructured Widget(const std::string& name) {
  auto u = kube::Unstructured::FromTree(
      {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", name}, {"namespace", "a"}}}});
  return std::move(*u);
}

class NotServedTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    CreateDefinition();
    for (const char* name : {"w1", "w2"}) CreateWidget(name);

    auto c = ApiServerCache::New(*recording_, {.scheme = &scheme_, .logger = log::Logger(capture_)});
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
    auto informer = cache_->GetInformer(Context::Background(), kube::Unstructured(kWidget));
    ASSERT_TRUE(informer) << informer.error().Message();
    auto h = std::make_unique<informer::cache::ResourceEventHandlerFuncs>();
    h->DeleteFunc = [this](const ObjectPtr&) { ++deleted_; };
    (*informer)->AddEventHandler(std::move(h));
    std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
    runner_ = std::thread([this] { (void)cache_->Start(run_ctx_); });
    ASSERT_TRUE(testutil::Eventually([&] { return cache_->StartedForTest(); }));
    auto w = Widget("w1");
    ASSERT_TRUE(cache_->Get(Context::Background(), {"a", "w1"}, w));
    // The cases take the kind away under an open watch: a change seen
    // through the cache shows that the server holds the watch (the sync
    // alone does not, it may come before the watch is registered).
    auto probe = Widget("w1");
    ASSERT_TRUE(client_->Patch(Context::Background(), probe,
                               runtime::Patch::Raw(runtime::PatchType::kMerge, R"({"metadata":{"labels":{"probe":"1"}}})")));
    ASSERT_TRUE(testutil::Eventually([&] {
      auto seen = Widget("w1");
      return cache_->Get(Context::Background(), {"a", "w1"}, seen).has_value() &&
             seen.GetMetadata().labels.contains("probe");
    }));
  }

  void TearDown() override {
    if (runner_.joinable()) {
      stop_();
      runner_.join();
    }
    cache_.reset();
    ServerFixture::TearDown();
    if (HasFailure()) capture_->Dump(std::cerr);
  }

  void CreateDefinition() {
    auto crd = kube::Unstructured::FromTree(WidgetCRD());
    ASSERT_TRUE(crd);
    auto r = client_->Create(Context::Background(), *crd);
    ASSERT_TRUE(r) << r.error().Message();
  }

  void DeleteDefinition() {
    auto crd = kube::Unstructured::FromTree(WidgetCRD());
    ASSERT_TRUE(crd);
    auto r = client_->Delete(Context::Background(), *crd);
    ASSERT_TRUE(r) << r.error().Message();
  }

  void CreateWidget(const std::string& name) {
    auto w = Widget(name);
    auto r = client_->Create(Context::Background(), w);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Restarts the server on its port with an empty store: no definition, no
  // objects, only the test namespaces.
  void RestartEmpty() {
    server_->Stop();
    server_ = std::make_unique<testing::apiserver::Server>(opts_);
    StartServer();
    for (const char* ns : {"a", "b"}) {
      kube::builtin::Namespace n;
      n.metadata.name = ns;
      ASSERT_TRUE(testutil::Eventually([&] { return client_->Create(Context::Background(), n).has_value(); }));
    }
  }

  Result<void> CachedGet(const std::string& name) {
    auto w = Widget(name);
    return cache_->Get(Context::Background(), {"a", name}, w);
  }

  int ErrorsSince(size_t from) const {
    const auto lines = capture_->Lines();
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].level >= log::kErrorLevel ? 1 : 0;
    return n;
  }
  size_t IndexOf(std::string_view message) const {
    const auto lines = capture_->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].message == message) return i;
    }
    return lines.size();
  }

  std::shared_ptr<logcapture::LogCapture> capture_ = std::make_shared<logcapture::LogCapture>();
  std::unique_ptr<ApiServerCache> cache_;
  std::atomic<int> deleted_ = 0;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread runner_;
};

TEST_F(NotServedTest, KindNoLongerServedIsEmptiedQuietlyAndServedAgainWhenBack) {
  struct Case {
    const char* name;
    std::function<void()> take_away;
  };
  const std::vector<Case> cases = {
      {"definition deleted", [this] { DeleteDefinition(); }},
      {"server restarted with an empty store", [this] { RestartEmpty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Take();
    const int deleted_before = deleted_;
    c.take_away();

    // Emptied, the handler told, reads answer that the kind is not served.
    ASSERT_TRUE(capture_->Await(kNotServed));
    EXPECT_TRUE(testutil::Eventually([&] { return deleted_ - deleted_before == 2; })) << deleted_;
    auto read = CachedGet("w1");
    ASSERT_FALSE(read);
    EXPECT_TRUE(runtime::IsNoMatchError(read.error())) << read.error().Message();

    // Listed again a few times, without an error line for any of them.
    const size_t since = IndexOf(kNotServed);
    const int lists = recording_->ListCount();
    ASSERT_TRUE(testutil::Eventually([&] { return recording_->ListCount() >= lists + 3; }, 30s));
    EXPECT_EQ(ErrorsSince(since + 1), 0);
    EXPECT_EQ(capture_->Count(kNotServed), 1);

    // Back: the new objects are served.
    CreateDefinition();
    CreateWidget("w3");
    EXPECT_TRUE(testutil::Eventually([&] { return CachedGet("w3").has_value(); }, 30s));
    EXPECT_EQ(capture_->Count(kServedAgain), 1);
    EXPECT_FALSE(CachedGet("w1"));
    // The next case starts from w1 and w2 again.
    for (const char* name : {"w1", "w2"}) CreateWidget(name);
    auto w3 = Widget("w3");
    ASSERT_TRUE(client_->Delete(Context::Background(), w3));
    ASSERT_TRUE(testutil::Eventually([&] { return CachedGet("w1") && CachedGet("w2") && !CachedGet("w3"); }));
    // Handlers are told after the store changes: w3's deletion is counted
    // here, not in the next case.
    ASSERT_TRUE(testutil::Eventually([&] { return deleted_ == deleted_before + 3; })) << deleted_;
  }
}

}  // namespace
}  // namespace mv::runtime::apicache
