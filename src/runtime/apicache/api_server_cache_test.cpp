// The cache against the in-memory API server: kinds, reads, indexes and the
// lifecycle.
#include "runtime/apicache/api_server_cache.h"

#include <gtest/gtest.h>

#include "client/errors.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "informer/cache/informer.h"
#include "informertest/thing.h"
#include "runtime/apicache/fixture_test.h"

namespace mv::runtime::apicache {
namespace {

using namespace std::chrono_literals;
using kube::builtin::ConfigMap;
using kube::builtin::ConfigMapList;
using nlohmann::json;

const meta::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

kube::Unstructured UConfigMap() { return kube::Unstructured(kConfigMap); }
// The "List" suffix is required: the cache derives the item kind by cutting it off.
kube::UnstructuredList UConfigMapList() { return kube::UnstructuredList({"", "v1", "ConfigMapList"}); }

// "ns/name=value" of the test namespaces' items, sorted.
std::vector<std::string> Lines(const kube::ObjectList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.Len(); ++i) {
    const kube::Object& obj = list.At(i);
    // Objects elsewhere on the server are skipped, so expectations name only what a test put into
    // a or b.
    if (obj.GetNamespace() != "a" && obj.GetNamespace() != "b") continue;
    std::string value;
    // Reads the value from either form, so one expected vector serves both typed and schemaless
    // lists. A missing value becomes "".
    if (const auto* cm = dynamic_cast<const ConfigMap*>(&obj)) {
      value = cm->data.contains("v") ? cm->data.at("v") : "";
    } else if (const auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) {
      value = u->Content().value("/data/v"_json_pointer, std::string());
    }
    out.push_back(kube::NamespacedName(obj) + "=" + value);
  }
  // Makes the comparison independent of the order in which the store returns its items.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the cache over the fixture's recording client, with Start on a thread of its own because it
// blocks. Tests call MakeCache before StartCache, and may use the cache in between to check the
// idle state.
class ApiServerCacheTest : public testutil::ServerFixture {
 protected:
  // The order matters: Start must have returned before the cache is destroyed, and the cache
  // borrows the client, so the fixture is torn down last.
  void TearDown() override {
    StopCache();
    cache_.reset();
    ServerFixture::TearDown();
  }

  void MakeCache(ApiServerCacheOptions opts = {}) {
    opts.scheme = &scheme_;
    auto c = ApiServerCache::New(*recording_, std::move(opts));
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
  }
  void StartCache() {
    std::tie(run_ctx_, stop_) = WithCancel(Context::Background());
    runner_ = std::thread([this] { start_result_ = cache_->Start(run_ctx_); });
    // Without this wait a read made right after StartCache could still find the cache idle, skip
    // the sync and report NotFound.
    ASSERT_TRUE(testutil::Eventually([&] { return cache_->StartedForTest(); }));
  }
  void StopCache() {
    // Makes a second call harmless, as when a test stops the cache itself and TearDown does so
    // again, or when it was not started.
    if (!runner_.joinable()) return;
    stop_();
    runner_.join();
  }
  // A context for one call, bounded so that a hang fails the test.
  static Context Bounded(std::chrono::milliseconds d = 20s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    (void)cancel;  // ends by itself
    return ctx;
  }

  std::unique_ptr<ApiServerCache> cache_;
  Context run_ctx_;
  CancelFunc stop_;
  std::thread runner_;
  Result<void> start_result_;
};

TEST_F(ApiServerCacheTest, BeforeStartReadsFindNothingAfterStartTheFirstReadWaitsForSync) {
  Put("a", "x", "1");
  MakeCache();
  ConfigMap cm;
  // The server holds a/x, but this read only registers the informer; its store is empty until
  // Start, hence NotFound and not a wait.
  auto before = cache_->Get(Bounded(), {"a", "x"}, cm);
  ASSERT_FALSE(before);
  EXPECT_TRUE(IsNotFound(before.error()));
  EXPECT_FALSE(cache_->WaitForCacheSync(Bounded(200ms)));  // registered, idle

  StartCache();
  // The informer registered by the early read is started by Start, so the same Get now finds the
  // object.
  EXPECT_TRUE(cache_->WaitForCacheSync(Bounded()));
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, cm));
  EXPECT_EQ(cm.data["v"], "1");

  // A kind first read after Start: the read returns after its first list.
  kube::builtin::Secret s;
  s.metadata.namespace_ = "a";
  s.metadata.name = "s";
  ASSERT_TRUE(client_->Create(Context::Background(), s));
  kube::builtin::Secret got;
  // EntryFor creates and starts the Secret informer within this call, then waits for its first
  // list, so no separate sync is needed.
  EXPECT_TRUE(cache_->Get(Bounded(), {"a", "s"}, got));
}

TEST_F(ApiServerCacheTest, TypedAndSchemalessReadsUseTheirOwnInformersAndReturnCopies) {
  Put("a", "x", "1");
  MakeCache();
  StartCache();

  ConfigMap typed;  // empty type metadata: the scheme names the kind
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, typed));
  EXPECT_EQ(typed.data["v"], "1");
  // If Get handed out the stored data itself, this write would show up in the next read as
  // "changed".
  typed.data["v"] = "changed";
  ConfigMap again;
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, again));
  EXPECT_EQ(again.data["v"], "1");

  kube::Unstructured u = UConfigMap();
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, u));
  EXPECT_EQ(u.Content()["data"]["v"], "1");
  EXPECT_EQ(u.GroupVersionKind(), kConfigMap);
  // The same check for the schemaless form, whose content is a JSON tree and would be shared just
  // as easily.
  u.MutableContent()["data"]["v"] = "changed";
  kube::Unstructured u2 = UConfigMap();
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, u2));
  EXPECT_EQ(u2.Content()["data"]["v"], "1");

  auto ti = cache_->GetInformer(Bounded(), ConfigMap());
  auto ui = cache_->GetInformer(Bounded(), UConfigMap());
  ASSERT_TRUE(ti && ui);
  // Same kind but different forms, so the keys differ in their unstructured flag and lead to two
  // informers.
  EXPECT_NE(*ti, *ui);
  auto by_kind = cache_->GetInformerForKind(Bounded(), kConfigMap);  // typed: the scheme has a type
  ASSERT_TRUE(by_kind);
  EXPECT_EQ(*by_kind, *ti);
}

TEST_F(ApiServerCacheTest, ListSelectsByNamespaceLabelsAndIndexedFields) {
  Put("a", "web", "1", {{"app", "web"}});
  Put("a", "db", "2", {{"app", "db"}});
  Put("b", "web", "3", {{"app", "web"}});
  MakeCache();
  // Accepts both forms, because the typed and the schemaless informer each build their own index
  // from their own objects.
  auto by_data = [](const kube::Object& obj) -> std::vector<std::string> {
    if (const auto* cm = dynamic_cast<const ConfigMap*>(&obj)) return {cm->data.contains("v") ? cm->data.at("v") : ""};
    const auto& u = dynamic_cast<const kube::Unstructured&>(obj);
    return {u.Content().value("/data/v"_json_pointer, std::string())};
  };
  // Called before StartCache, while both stores are empty, so the indexes are accepted. Each form
  // needs its own call, since an index belongs to one informer.
  ASSERT_TRUE(cache_->IndexField(Bounded(), ConfigMap(), "data.v", by_data));
  ASSERT_TRUE(cache_->IndexField(Bounded(), UConfigMap(), "data.v", by_data));
  StartCache();

  struct Case {
    std::string name;
    runtime::ListOptions opts;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"everything", {}, {"a/db=2", "a/web=1", "b/web=3"}},
      {"namespace", {.namespace_ = "a"}, {"a/db=2", "a/web=1"}},
      {"label map", {.labels = {{"app", "web"}}}, {"a/web=1", "b/web=3"}},
      {"label text in namespace", {.namespace_ = "b", .label_selector = "app in (web,db)"}, {"b/web=3"}},
      {"field", {.fields = {{"data.v", "2"}}}, {"a/db=2"}},
      {"field text in namespace", {.namespace_ = "b", .field_selector = "data.v==3"}, {"b/web=3"}},
      {"field in another namespace", {.namespace_ = "a", .field_selector = "data.v=3"}, {}},
  };
  // Each case runs in both forms against the same expectation. For example, data.v=3 matches only
  // b/web, so it yields one line in namespace b and none in namespace a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMapList typed;
    auto r = cache_->List(Bounded(), typed, c.opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Lines(typed), c.want);
    kube::UnstructuredList u = UConfigMapList();
    r = cache_->List(Bounded(), u, c.opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Lines(u), c.want);
  }

  // What the cache cannot answer.
  const std::vector<runtime::ListOptions> refused = {
      {.field_selector = "data.v!=1"},
      {.field_selector = "data.v=1,metadata.name=web"},
      {.field_selector = "metadata.name=web"},  // not indexed
      {.label_selector = "app in (web"},
  };
  // These are an inequality, two field requirements at once, a field without an index, and a label
  // selector with an unclosed bracket. The field index answers just one exact match, so the others
  // must fail rather than return a wrong selection.
  for (const auto& opts : refused) {
    ConfigMapList list;
    EXPECT_FALSE(cache_->List(Bounded(), list, opts)) << opts.field_selector << opts.label_selector;
  }
  // The kind lacks the "List" suffix, so the call fails while deriving the key, before an informer
  // is looked up.
  kube::UnstructuredList wrong({"", "v1", "ConfigMap"});
  auto r = cache_->List(Bounded(), wrong);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("non-list type"), std::string::npos) << r.error().Message();
}

TEST_F(ApiServerCacheTest, IndexFieldIsRefusedOnceTheStoreHoldsObjectsButWorksForANewKindAfterStart) {
  Put("a", "x", "1");
  kube::builtin::Secret s;
  s.metadata.namespace_ = "a";
  s.metadata.name = "s";
  s.type = "Opaque";
  ASSERT_TRUE(client_->Create(Context::Background(), s));
  MakeCache();
  StartCache();
  ConfigMap cm;
  // Returns only after the first list has been applied, so the store is sure to hold a/x when the
  // index is requested next.
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, cm));
  auto late = cache_->IndexField(Bounded(), ConfigMap(), "data.v", [](const kube::Object&) {
    return std::vector<std::string>{"1"};
  });
  EXPECT_FALSE(late);

  // A kind not read before: the index is in place before its informer lists.
  ASSERT_TRUE(cache_->IndexField(Bounded(), kube::builtin::Secret(), "type", [](const kube::Object& obj) {
    return std::vector<std::string>{dynamic_cast<const kube::builtin::Secret&>(obj).type};
  }));
  kube::builtin::SecretList secrets;
  // Finds the secret through the new index, which shows that it was filled as the objects arrived.
  ASSERT_TRUE(cache_->List(Bounded(), secrets, {.fields = {{"type", "Opaque"}}}));
  EXPECT_EQ(secrets.Items().size(), 1u);
}

TEST_F(ApiServerCacheTest, KindErrorsAreReturnedAndNothingIsRegistered) {
  MakeCache();
  informertest::Thing stranger;  // a type this scheme does not know
  EXPECT_FALSE(cache_->Get(Bounded(), {"a", "x"}, stranger));
  kube::Unstructured kindless;
  EXPECT_FALSE(cache_->Get(Bounded(), {"a", "x"}, kindless));
  StartCache();
  // Only failed lookups so far: nothing to wait for.
  EXPECT_TRUE(cache_->WaitForCacheSync(Bounded(2s)));
}

// A kind the cluster does not serve fails its reads at once with the
// mapper's no-match error, and no informer is left trying to list it.
TEST_F(ApiServerCacheTest, AKindThatIsNotServedFailsAtOnceWithNoMatch) {
  MakeCache();
  StartCache();
  // Taken before the failing reads, so the comparison below shows that neither of them sent a list
  // to the server.
  const int lists = recording_->ListCount();
  kube::Unstructured ghost({"example.com", "v1", "Ghost"});
  auto got = cache_->Get(Bounded(), {"a", "g"}, ghost);
  ASSERT_FALSE(got);
  EXPECT_TRUE(runtime::IsNoMatchError(got.error())) << got.error().Message();
  kube::UnstructuredList ghosts({"example.com", "v1", "GhostList"});
  auto listed = cache_->List(Bounded(), ghosts);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(runtime::IsNoMatchError(listed.error())) << listed.error().Message();
  EXPECT_EQ(recording_->ListCount(), lists);
  // The failed reads registered no entry, so there is nothing that could keep the cache from being
  // synced.
  EXPECT_TRUE(cache_->WaitForCacheSync(Bounded(2s)));
}

TEST_F(ApiServerCacheTest, AKindThatNeverSyncsHoldsUpOnlyItsOwnReaders) {
  Put("a", "x", "1");
  MakeCache();
  StartCache();
  ConfigMap cm;
  // Syncs the config maps first, so that later reads of them have no reason of their own to wait.
  ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, cm));

  // A served kind whose first list keeps failing.
  recording_->FailListsOf("Secret");
  std::atomic<bool> waiting_done = false;
  Result<void> waiting;
  std::thread waiter([&] {
    // The kind is served, so the mapper check passes and the read goes on to wait for the sync; it
    // ends only with its 1.5 s context.
    kube::Unstructured ghost({"", "v1", "Secret"});
    waiting = cache_->Get(Bounded(1500ms), {"a", "g"}, ghost);
    waiting_done = true;
  });
  // The first list was that of the config maps, so a count of 2 means the secrets' informer is
  // already running and failing.
  ASSERT_TRUE(testutil::Eventually([&] { return recording_->ListCount() >= 2; }));  // the secrets' list is tried
  for (int i = 0; i < 5; ++i) {
    // These reads need the cache's lock only briefly. Had the waiting read kept it during its
    // wait, they would be stuck behind it.
    ASSERT_TRUE(cache_->Get(Bounded(), {"a", "x"}, cm));
    ConfigMapList list;
    ASSERT_TRUE(cache_->List(Bounded(), list));
  }
  EXPECT_FALSE(waiting_done);  // the other reads did not wait for it
  waiter.join();
  ASSERT_FALSE(waiting);
  // The error keeps the caller's deadline as its cause and also names the kind that did not sync.
  EXPECT_TRUE(waiting.error().Is(kDeadlineExceeded)) << waiting.error().Message();
  EXPECT_NE(waiting.error().Message().find("failed waiting for /v1, Kind=Secret Informer to sync"),
            std::string::npos)
      << waiting.error().Message();
  // The secrets' entry stays registered after its reader gave up, so the cache as a whole is not
  // synced although the config maps are.
  EXPECT_FALSE(cache_->WaitForCacheSync(Bounded(300ms)));
}

TEST_F(ApiServerCacheTest, NamespaceAndSelectorsOfTheOptionsLimitWhatIsCached) {
  Put("a", "web", "1", {{"app", "web"}});
  Put("a", "db", "1", {{"app", "db"}});
  Put("b", "web", "1", {{"app", "web"}});
  kube::builtin::Secret s;
  s.metadata.namespace_ = "b";
  s.metadata.name = "s";
  ASSERT_TRUE(client_->Create(Context::Background(), s));
  // Config maps inherit namespace "a" and add app=web, which leaves one of the three: a/db fails
  // the label and b/web the namespace. For secrets the explicit "" lifts the limit, so the one in
  // b is cached.
  MakeCache({.namespace_ = "a",
             .by_kind = {{{"", "ConfigMap"}, {.label_selector = "app=web"}}, {{"", "Secret"}, {.namespace_ = ""}}}});
  StartCache();
  ConfigMapList list;
  ASSERT_TRUE(cache_->List(Bounded(), list));
  EXPECT_EQ(Lines(list), std::vector<std::string>{"a/web=1"});
  kube::builtin::SecretList secrets;
  ASSERT_TRUE(cache_->List(Bounded(), secrets, {.namespace_ = "b"}));
  EXPECT_EQ(secrets.Items().size(), 1u);

  // The selector has an operator but no list of values, so New itself fails and no kind has to be
  // read first.
  auto bad = ApiServerCache::New(*recording_, {.scheme = &scheme_, .by_kind = {{{"", "Secret"}, {.label_selector = "a in"}}}});
  EXPECT_FALSE(bad);
  // Fails for lack of a scheme; MakeCache fills that in for the other tests.
  EXPECT_FALSE(ApiServerCache::New(*recording_, {}));
}

TEST_F(ApiServerCacheTest, HandlersSeeChangesAndStartEndsWithItsContextWithoutLeftoverThreads) {
  // Counted without the server's own threads, with the clock's timer thread
  // already running.
  (void)Bounded(1s);
  StopServer();
  const size_t threads_before = testutil::ThreadCount();
  StartServer();
  MakeCache();
  // The handlers run on the informer's side while the test polls from its own thread, so the lines
  // are shared under this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string line) {
    std::lock_guard l(mu);
    seen.push_back(std::move(line));
  };
  // The cache is still idle, so this returns without a sync and the handler is in place before the
  // first list.
  auto informer = cache_->GetInformer(Bounded(), ConfigMap());
  ASSERT_TRUE(informer);
  auto h = std::make_unique<informer::cache::ResourceEventHandlerFuncs>();
  auto value = [](const informer::cache::ObjectPtr& o) {
    const auto& cm = dynamic_cast<const ConfigMap&>(*o);
    return kube::NamespacedName(cm) + "=" + (cm.data.contains("v") ? cm.data.at("v") : "");
  };
  h->AddFunc = [&](const informer::cache::ObjectPtr& o) {
    if (o->GetNamespace() == "a") note("add " + value(o));
  };
  h->UpdateFunc = [&](const informer::cache::ObjectPtr& o, const informer::cache::ObjectPtr& n) {
    if (n->GetNamespace() == "a") note("update " + value(o) + " -> " + value(n));
  };
  h->DeleteFunc = [&](const informer::cache::ObjectPtr& o) {
    if (o->GetNamespace() == "a") note("delete " + value(o));
  };
  (*informer)->AddEventHandler(std::move(h));
  StartCache();
  // Waiting for the first list makes the changes below arrive as separate watch events. Made
  // earlier, they could collapse into that list, which would show only the final state.
  ASSERT_TRUE(cache_->WaitForCacheSync(Bounded()));
  Put("a", "x", "1");
  Put("a", "x", "2");
  Remove("a", "x");
  // The second Put of the same name is an update carrying both values, and the delete reports the
  // last known one, 2.
  const std::vector<std::string> want = {"add a/x=1", "update a/x=1 -> a/x=2", "delete a/x=2"};
  // Polls for the number of lines only; content and order are compared once they are all there.
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(mu);
    return seen.size() >= want.size();
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen, want);
  }

  // Refused while the first Start is still running, and at once: it does not wait for the end of
  // its own context.
  auto second = cache_->Start(Bounded());
  EXPECT_FALSE(second);
  StopCache();
  // The end of its context is the normal way for Start to finish, so it reports success. The
  // result is read after StopCache has joined the thread that wrote it.
  EXPECT_TRUE(start_result_);
  // After the stop no informer starts; a new kind cannot sync.
  kube::builtin::Secret s;
  // The kind is served and gets an entry, but the stopped cache does not start it. The read then
  // waits on a context that has already ended and fails without using up its 20 s.
  EXPECT_FALSE(cache_->Get(Bounded(), {"a", "s"}, s));
  // The cache goes before the server, and both before the count, so that a thread still left over
  // would show in the comparison.
  cache_.reset();
  StopServer();
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= threads_before; }))
      << testutil::ThreadCount() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace mv::runtime::apicache
