// The lister/watcher against the in-memory API server, driven the way an
// informer drives it: Watch first, then List, then the events.
#include "runtime/apicache/lister_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/apicache/fixture_test.h"

namespace mv::runtime::apicache {
namespace {

using namespace std::chrono_literals;
using kube::builtin::ConfigMap;
using kube::builtin::ConfigMapList;
namespace icache = informer::cache;

const meta::GroupVersionKind kConfigMapKind{"", "v1", "ConfigMap"};

// "TYPE ns/name=value" of an event.
std::string Line(const icache::WatchEvent& ev) {
  const auto* obj = dynamic_cast<const kube::Object*>(ev.object.get());
  if (obj == nullptr) return ev.type + " <none>";
  std::string value;
  if (const auto* cm = dynamic_cast<const ConfigMap*>(obj)) {
    if (auto it = cm->data.find("v"); it != cm->data.end()) value = it->second;
  } else if (const auto* u = dynamic_cast<const kube::Unstructured*>(obj)) {
    value = u->Content().value("/data/v"_json_pointer, std::string());
  }
  return ev.type + " " + kube::NamespacedName(*obj) + "=" + value;
}

// The next event's line; "closed" once the channel is closed and drained.
std::string Next(icache::WatchInterface& w, std::chrono::milliseconds bound = 20s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  auto ev = w.ResultChan().Recv(ctx);
  cancel();
  if (!ev) return ev.error().Is(com::kChannelClosed) ? "closed" : "timeout";
  return Line(*ev);
}

class ListerWatcherTest : public testutil::ServerFixture {
 protected:
  explicit ListerWatcherTest(size_t watch_history = 10000, std::chrono::milliseconds bookmarks = 1s)
      : ServerFixture(watch_history, bookmarks) {}

  std::shared_ptr<ListerWatcher> Typed(ListWatchOptions opts = {}) {
    return std::make_shared<ListerWatcher>(*recording_, std::make_unique<ConfigMapList>(), kConfigMapKind,
                                           std::move(opts));
  }
  std::shared_ptr<ListerWatcher> Schemaless(ListWatchOptions opts = {}) {
    return std::make_shared<ListerWatcher>(*recording_, std::make_unique<kube::UnstructuredList>(
                                                            meta::GroupVersionKind{"", "v1", "ConfigMapList"}),
                                           kConfigMapKind, std::move(opts));
  }

  // The "ns/name=value" lines of a list, the test namespaces only.
  static std::vector<std::string> Items(const icache::List& list) {
    std::vector<std::string> out;
    for (const auto& item : list.Items) {
      if (item->GetNamespace() != "a" && item->GetNamespace() != "b") continue;
      std::string line = Line({"", item});
      out.push_back(line.substr(1));
    }
    return out;
  }

  Context ctx_ = Context::Background();
};

TEST_F(ListerWatcherTest, ListFollowsPagesAndWatchStartsAtTheListsVersion) {
  for (int i = 0; i < 25; ++i) Put("a", "cm" + std::to_string(100 + i), "1");
  auto lw = Typed({.page_size = 10});
  auto [cycle, end] = WithCancel(ctx_);

  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w) << w.error().Message();
  // Before the list: part of what the list will show, not an event to come.
  Put("a", "before", "1");
  auto list = lw->List(cycle, {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Items(**list).size(), 26u);
  EXPECT_EQ((*list)->GroupVersionKind(), (meta::GroupVersionKind{"", "v1", "ConfigMapList"}));
  EXPECT_FALSE((*list)->metadata.resource_version.empty());
  for (const auto& item : (*list)->Items) EXPECT_EQ(item->GroupVersionKind(), kConfigMapKind);

  Put("a", "after", "1");
  Put("a", "before", "2");
  Remove("a", "cm100");
  EXPECT_EQ(Next(**w), "ADDED a/after=1");
  EXPECT_EQ(Next(**w), "MODIFIED a/before=2");
  EXPECT_EQ(Next(**w), "DELETED a/cm100=1");

  ASSERT_TRUE(recording_->WaitForWatches(1));
  const auto watch = recording_->Watches().front();
  EXPECT_EQ(watch.resource_version, (*list)->metadata.resource_version);
  EXPECT_TRUE(watch.allow_watch_bookmarks);
  (*w)->Stop();
  EXPECT_EQ(Next(**w), "closed");
  end();
}

TEST_F(ListerWatcherTest, NamespaceAndSelectorsAreFixedForListAndWatch) {
  Put("a", "web", "1", {{"app", "web"}});
  Put("a", "db", "1", {{"app", "db"}});
  Put("b", "web", "1", {{"app", "web"}});
  for (bool schemaless : {false, true}) {
    SCOPED_TRACE(schemaless ? "unstructured" : "typed");
    ListWatchOptions opts{.namespace_ = "a", .label_selector = "app=web"};
    auto lw = schemaless ? Schemaless(opts) : Typed(opts);
    auto [cycle, end] = WithCancel(ctx_);
    auto w = lw->Watch(cycle, {});
    ASSERT_TRUE(w);
    auto list = lw->List(cycle, {});
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(Items(**list), std::vector<std::string>{schemaless ? "a/web=2" : "a/web=1"});

    Put("b", "web", schemaless ? "3" : "2");
    Put("a", "db", schemaless ? "3" : "2");
    Put("a", "web", schemaless ? "3" : "2");
    EXPECT_EQ(Next(**w), std::string("MODIFIED a/web=") + (schemaless ? "3" : "2"));
    (*w)->Stop();
    EXPECT_EQ(Next(**w), "closed");
    end();
  }
}

TEST_F(ListerWatcherTest, CycleThatEndsBeforeItsListOpensNoWatch) {
  auto lw = Typed();
  auto [cycle, end] = WithCancel(ctx_);
  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w);
  end();
  EXPECT_EQ(Next(**w), "closed");
  EXPECT_EQ(recording_->WatchCount(), 0u);
}

TEST_F(ListerWatcherTest, BookmarksAreConsumedAndMoveTheResumeVersion) {
  auto lw = Typed();
  auto [cycle, end] = WithCancel(ctx_);
  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w);
  // Changes the watch does not select still advance the server's version,
  // which a bookmark then carries.
  kube::builtin::Secret s;
  s.metadata.namespace_ = "a";
  s.metadata.name = "other";
  ASSERT_TRUE(client_->Create(ctx_, s));
  const std::string after_secret = std::to_string(server_->store().ResourceVersion());
  auto bookmark = std::make_unique<ConfigMap>();
  bookmark->metadata.resource_version = after_secret;
  std::vector<runtime::WatchEvent> script;
  script.push_back({.type = std::string(runtime::kBookmark), .object = std::move(bookmark)});
  recording_->ScriptNextWatch(std::move(script));  // a bookmark, then the server ends the stream

  auto list = lw->List(cycle, {});
  ASSERT_TRUE(list);
  ASSERT_TRUE(recording_->WaitForWatches(2));
  EXPECT_EQ(recording_->Watches()[0].resource_version, (*list)->metadata.resource_version);
  EXPECT_EQ(recording_->Watches()[1].resource_version, after_secret);
  Put("a", "y", "1");
  EXPECT_EQ(Next(**w), "ADDED a/y=1");  // the first thing through: no bookmark
  (*w)->Stop();
  EXPECT_EQ(Next(**w), "closed");
  end();
}

TEST_F(ListerWatcherTest, DroppedStreamResumesWithoutLossOrRepeat) {
  auto lw = Typed();
  auto [cycle, end] = WithCancel(ctx_);
  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(lw->List(cycle, {}));
  Put("a", "x", "1");
  EXPECT_EQ(Next(**w), "ADDED a/x=1");
  for (int drop = 0; drop < 3; ++drop) {
    recording_->ShutGate();
    server_->store().CloseWatchers();
    ASSERT_TRUE(recording_->WaitForWatches(static_cast<size_t>(2 + drop)));
    // Changes while no stream is open arrive once the watch resumes.
    Put("a", "x", std::to_string(2 + drop));
    recording_->OpenGate();
    EXPECT_EQ(Next(**w), "MODIFIED a/x=" + std::to_string(2 + drop));
  }
  EXPECT_EQ(recording_->ListCount(), 1);  // resumed, never relisted
  (*w)->Stop();
  EXPECT_EQ(Next(**w), "closed");
  end();
}

class ListerWatcherShortHistoryTest : public ListerWatcherTest {
 protected:
  ListerWatcherShortHistoryTest() : ListerWatcherTest(5) {}
};

TEST_F(ListerWatcherShortHistoryTest, GoneClosesTheChannelWithoutAnError) {
  auto lw = Typed();
  auto [cycle, end] = WithCancel(ctx_);
  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w);
  recording_->ShutGate();
  ASSERT_TRUE(lw->List(cycle, {}));
  ASSERT_TRUE(recording_->WaitForWatches(1));
  // The list's version leaves the server's history before the watch opens.
  for (int i = 0; i < 10; ++i) Put("a", "x", std::to_string(i));
  recording_->OpenGate();
  EXPECT_EQ(Next(**w), "closed");  // no "ERROR": the informer relists at once
  end();
}

// A server may refuse the watch itself rather than send an "ERROR" event:
// a 410 Gone still relists at once (a close), anything else is an error.
TEST_F(ListerWatcherTest, RefusedWatchOpen) {
  struct Case {
    const char* name;
    Error refusal;
    const char* first;  // what the informer reads first
  };
  const Case cases[] = {
      {"gone", NewGone("too old resource version"), "closed"},
      {"forbidden", NewForbidden("configmaps", "", "no access"), "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lw = Typed();
    auto [cycle, end] = WithCancel(ctx_);
    recording_->FailNextWatch(c.refusal);
    auto w = lw->Watch(cycle, {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(lw->List(cycle, {}));
    if (std::string_view(c.first) == "closed") {
      EXPECT_EQ(Next(**w), "closed");
    } else {
      auto [rctx, rcancel] = WithTimeout(ctx_, 20s);
      auto ev = (*w)->ResultChan().Recv(rctx);
      rcancel();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->type, c.first);
      EXPECT_EQ(Next(**w), "closed");
    }
    end();
  }
}

TEST_F(ListerWatcherTest, UnreachableServerEndsTheWatchWithAStatusError) {
  auto lw = Typed();
  auto [cycle, end] = WithCancel(ctx_);
  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(lw->List(cycle, {}));
  ASSERT_TRUE(recording_->WaitForWatches(1));
  StopServer();
  auto [rctx, rcancel] = WithTimeout(ctx_, 20s);
  auto ev = (*w)->ResultChan().Recv(rctx);
  rcancel();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "ERROR");
  ASSERT_NE(ev->object, nullptr);
  EXPECT_EQ(ev->object->GroupVersionKind().kind, "Status");
  EXPECT_EQ(Next(**w), "closed");
  end();
}

// Answers the page asked for with the continue token after `after_pages`
// pages of a listing as a server may: with `err`, or by ending the caller's
// cycle while the page is on its way.
class PageFaultClient final : public runtimetest::ForwardingWatchClient {
 public:
  PageFaultClient(runtime::WithWatch& inner, int after_pages, std::optional<Error> err, CancelFunc end = {})
      : ForwardingWatchClient(inner), after_pages_(after_pages), err_(std::move(err)), end_(std::move(end)) {}

  Result<void> ListPage(const Context& ctx, kube::ObjectList& page, const runtime::ListOptions& opts,
                        const std::string& continue_token,
                        const std::function<void(const std::string&)>& next) override {
    if (pages_.fetch_add(1) == after_pages_) {
      EXPECT_FALSE(continue_token.empty());
      if (err_) return Err(*err_);
      end_();
    }
    return ForwardingWatchClient::ListPage(ctx, page, opts, continue_token, next);
  }
  int pages() const { return pages_.load(); }

 private:
  const int after_pages_;
  const std::optional<Error> err_;
  const CancelFunc end_;
  std::atomic<int> pages_{0};
};

// Page by page, read ahead, the listing is the one a whole List gives: the
// same items in the same order and the first page's version, typed and
// schemaless, whatever the page size.
TEST_F(ListerWatcherTest, PagedListIsTheJoinedListing) {
  for (int i = 0; i < 23; ++i) Put(i % 2 == 0 ? "a" : "b", "cm" + std::to_string(100 + i), std::to_string(i));
  ConfigMapList joined;
  ASSERT_TRUE(client_->List(ctx_, joined));
  std::vector<std::string> want;
  for (const ConfigMap& cm : joined.Items()) {
    if (cm.metadata.namespace_ == "a" || cm.metadata.namespace_ == "b") {
      want.push_back(kube::NamespacedName(cm) + "=" + cm.data.at("v"));
    }
  }
  for (int64_t page_size : {0, 1, 5, 23, 500}) {
    for (bool schemaless : {false, true}) {
      SCOPED_TRACE(std::to_string(page_size) + (schemaless ? " unstructured" : " typed"));
      auto lw = schemaless ? Schemaless({.page_size = page_size}) : Typed({.page_size = page_size});
      auto list = lw->List(ctx_, {});
      ASSERT_TRUE(list) << list.error().Message();
      EXPECT_EQ(Items(**list), want);
      EXPECT_EQ((*list)->metadata.resource_version, joined.metadata.resource_version);
      EXPECT_TRUE((*list)->metadata.continue_.empty());
      EXPECT_FALSE((*list)->metadata.remaining_item_count.has_value());
      for (const auto& item : (*list)->Items) EXPECT_EQ(item->GroupVersionKind(), kConfigMapKind);
    }
  }
}

// A failure on a later page is the listing's failure, as it is for a whole
// List: a continue token the server no longer knows (410 Gone), a refusal,
// or the cycle ending mid-way. None of them is retried one by one.
TEST_F(ListerWatcherTest, ALaterPageFailsTheListing) {
  for (int i = 0; i < 12; ++i) Put("a", "cm" + std::to_string(100 + i), "1");
  struct Case {
    const char* name;
    std::optional<Error> err;  // none: the cycle ends
    bool (*is)(const Error&);
  };
  const Case cases[] = {
      {"expired continue token", NewGone("The provided continue parameter is too old"), IsGone},
      {"refused", NewInternalError("etcd is unavailable"), IsInternalError},
      {"cycle ended", std::nullopt, [](const Error& e) { return e.Is(kCanceled); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cycle, end] = WithCancel(ctx_);
    PageFaultClient faulty(*recording_, 2, c.err, end);
    auto lw = std::make_shared<ListerWatcher>(faulty, std::make_unique<ConfigMapList>(), kConfigMapKind,
                                              ListWatchOptions{.page_size = 3});
    const int lists = recording_->ListCount();
    auto list = lw->List(cycle, {});
    ASSERT_FALSE(list);
    EXPECT_TRUE(c.is(list.error())) << list.error().Message();
    EXPECT_EQ(recording_->ListCount(), lists + 1) << "no listing one by one after it";
    EXPECT_LE(faulty.pages(), 4) << "at most one page asked for ahead of the failed one";
    end();
  }
}

TEST_F(ListerWatcherTest, ListFailureIsReturned) {
  StopServer();
  auto lw = Typed();
  auto [cycle, end] = WithCancel(ctx_);
  auto w = lw->Watch(cycle, {});
  ASSERT_TRUE(w);
  EXPECT_FALSE(lw->List(cycle, {}));
  end();
  EXPECT_EQ(Next(**w), "closed");
}

}  // namespace
}  // namespace mv::runtime::apicache
