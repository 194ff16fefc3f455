// An object the server holds that does not decode into its kind's type (a
// record written by another client, or before a schema): the cache leaves it
// out, says which one, counts it, and every other object flows on, in the
// list and on the watch.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "com/log/logger.h"
#include "informertest/thing.h"
#include "logcapture/log_capture.h"
#include "metrics/counter.h"
#include "runtime/apicache/api_server_cache.h"
#include "runtime/apicache/fixture_test.h"

namespace mv::runtime::apicache {
namespace {

using informertest::Thing;
using nlohmann::json;

constexpr std::string_view kLeftOut = "Object left out of the cache: it does not decode into its kind's type";

// A typed kind served by a definition that takes any content, so the server
// stores what the typed record cannot read.
class BadObjectTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_TRUE(scheme_.AddKnownType<Thing>(informertest::ThingGVK));
    ASSERT_TRUE(scheme_.AddKnownType<informertest::ThingList>(informertest::ThingListGVK));
    auto crd = kube::Unstructured::FromTree(testutil::OpenDefinition("test.maravels.io", "things", "thing", "Thing"));
    ASSERT_TRUE(crd);
    auto r = client_->Create(Context::Background(), *crd);
    ASSERT_TRUE(r) << r.error().Message();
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

  // A thing whose value is `value`: a text reads, a number does not.
  void PutThing(const std::string& name, json value) {
    auto r = server_->store().Mutate(
        testing::apiserver::GroupVersionResource{"test.maravels.io", "v1", "things"}, "a", name,
        [&](const json* current) -> mv::Result<json> {
          json obj = current != nullptr ? *current
                                        : json{{"apiVersion", "test.maravels.io/v1"},
                                               {"kind", "Thing"},
                                               {"metadata", {{"name", name}, {"namespace", "a"}}}};
          obj["spec"]["value"] = value;
          return obj;
        },
        testing::apiserver::WriteOptions{}, true);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void PutBad(const std::string& name) { PutThing(name, 5); }

  Result<void> CachedGet(const std::string& name) {
    Thing t;
    return cache_->Get(Context::Background(), {"a", name}, t);
  }

  std::shared_ptr<logcapture::LogCapture> capture_ = std::make_shared<logcapture::LogCapture>(log::kErrorLevel);
  metrics::CounterVec not_decoded_{{.ns = "test", .name = "not_decoded_total", .help = "left out"}, {"kind"}};
  std::unique_ptr<ApiServerCache> cache_;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread runner_;
};

TEST_F(BadObjectTest, LeftOutNamedAndCountedWhileTheRestSyncs) {
  PutThing("good", "1");
  PutBad("bad-listed");
  auto c = ApiServerCache::New(*recording_,
                               {.scheme = &scheme_, .logger = log::Logger(capture_), .not_decoded = &not_decoded_});
  ASSERT_TRUE(c) << c.error().Message();
  cache_ = std::move(*c);
  std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
  runner_ = std::thread([this] { (void)cache_->Start(run_ctx_); });
  ASSERT_TRUE(testutil::Eventually([&] { return cache_->StartedForTest(); }));

  // The list: the good one synced, the bad one left out.
  ASSERT_TRUE(CachedGet("good"));
  auto bad = CachedGet("bad-listed");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsNotFound(bad.error())) << bad.error().Message();
  const std::string kind = informertest::ThingGVK.String();
  ASSERT_TRUE(capture_->Await(kLeftOut));
  const auto listed = capture_->Find(kLeftOut)[0];
  EXPECT_EQ(listed.Text("kind"), kind);
  EXPECT_EQ(listed.Text("namespace"), "a");
  EXPECT_EQ(listed.Text("name"), "bad-listed");

  // The watch: a bad event is left out and the stream goes on.
  const int lists = recording_->ListCount();
  PutBad("bad-watched");
  PutThing("after", "2");
  EXPECT_TRUE(testutil::Eventually([&] { return CachedGet("after").has_value(); }));
  ASSERT_TRUE(capture_->Await(kLeftOut, 2));
  EXPECT_EQ(capture_->Find(kLeftOut)[1].Text("name"), "bad-watched");
  EXPECT_FALSE(CachedGet("bad-watched"));

  // A cached object changed into one that does not decode leaves the cache
  // too, as a relist would leave it out.
  PutBad("good");
  EXPECT_TRUE(testutil::Eventually([&] { return !CachedGet("good").has_value(); }));
  EXPECT_EQ(recording_->ListCount(), lists) << "no relist";
  EXPECT_EQ(capture_->Count(kLeftOut), 3);
  EXPECT_EQ(not_decoded_.WithLabelValues({kind}).Value(), 3);
}

// A bad object on any page of a paged listing, the pages before it already
// read: the listing is read again one by one, and only that object is left
// out.
TEST_F(BadObjectTest, ABadObjectOnALaterPageLeavesOutOnlyItself) {
  for (int i = 0; i < 7; ++i) {
    if (i == 4) {
      PutBad("t" + std::to_string(i));
    } else {
      PutThing("t" + std::to_string(i), std::to_string(i));
    }
  }
  for (int64_t page_size : {1, 2, 3}) {
    SCOPED_TRACE(page_size);
    metrics::Counter& left_out = not_decoded_.WithLabelValues({"page-" + std::to_string(page_size)});
    ListerWatcher lw(*recording_, std::make_unique<informertest::ThingList>(), informertest::ThingGVK,
                     {.namespace_ = "a", .page_size = page_size, .not_decoded = &left_out});
    const int lists = recording_->ListCount();
    auto list = lw.List(Context::Background(), {});
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> names;
    for (const auto& item : (*list)->Items) names.push_back(item->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t5", "t6"}));
    EXPECT_FALSE((*list)->metadata.resource_version.empty());
    EXPECT_EQ(left_out.Value(), 1);
    EXPECT_EQ(recording_->ListCount(), lists + 2) << "the paged listing, then the one read one by one";
  }
}

}  // namespace
}  // namespace mv::runtime::apicache
