/*
 * Exercises the cache through its public calls against fake lister/watchers. The fixture's factory
 * looks each kind up in a map the test fills, so a kind without a source fails to be created.
 * StartCache runs Start on another thread and returns once a sentinel kind has synced; StopCache
 * cancels it and checks its result. Reads may call the factory from other threads, which is why
 * the map has a mutex and the call counter is atomic.
 */
#include "informer/cache/informer_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "apis/pellix/v1alpha1/instance.h"
#include "informertest/fake_lister_watcher.h"
#include "informertest/thing.h"
#include "kube/unstructured.h"

namespace mv::informer::cache {
namespace {

using informertest::FakeListerWatcher;
using informertest::MakeThing;
using informertest::Thing;
using informertest::ThingGVK;
using informertest::ThingList;
using informertest::ValueOf;
using pellix::v1alpha1::MVInstance;
using pellix::v1alpha1::MVInstanceGVK;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// A namespaced object's key is "ns1/a", that of an object without a namespace just its name, "c".
Result<std::string> CacheKey(const kube::Object& o) { return kube::NamespacedName(o); }

const meta::GroupVersionKind kSentinel{"test.maravels.io", "v1", "Sentinel"};

class InformerCacheTest : public testing::Test {
 protected:
  InformerCacheTest() {
    factory_ = std::make_shared<ClientFactoryFunc>([this](const meta::GroupVersionKind& gvk)
                                                       -> Result<std::shared_ptr<ListerWatcher>> {
      // The sentinel is left out of the count, so the numbers the tests compare cover only the
      // kinds they ask for themselves.
      if (gvk != kSentinel) ++factory_calls_;
      std::lock_guard l(mu_);
      auto it = sources_.find(gvk);
      if (it == sources_.end()) return Err("no matches for kind " + gvk.kind);
      return std::shared_ptr<ListerWatcher>(it->second);
    });
    cache_ = NewInformerCache(factory_, {WithInformerOptions({WithKeyFunc(CacheKey)})});
  }
  // Runs before the members are destroyed, so Start has returned before the cache and the sources
  // go.
  ~InformerCacheTest() override { StopCache(); }

  std::shared_ptr<FakeListerWatcher> Source(const meta::GroupVersionKind& gvk) {
    std::lock_guard l(mu_);
    // The first call creates the fake and later calls return the same one, so a test can script it
    // before the read and inspect it afterwards.
    auto& s = sources_[gvk];
    if (!s) s = std::make_shared<FakeListerWatcher>();
    return s;
  }
  // Starts the cache and returns once Start has started its informers: a
  // sentinel kind registered before has synced.
  void StartCache() {
    Source(kSentinel);
    // Must come before the wait below: with no informer registered, WaitForCacheSync succeeds at
    // once and would say nothing about Start.
    ASSERT_TRUE(cache_->GetInformerForKind(Context::Background(), kSentinel));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    start_ = std::async(std::launch::async, [this, ctx] { return cache_->Start(ctx); });
    auto [bounded, stop] = WithTimeout(Context::Background(), 10s);
    ASSERT_TRUE(cache_->WaitForCacheSync(bounded));
    stop();
  }
  void StopCache() {
    // Cancelled before get(), since Start returns only after its context has ended and get() would
    // otherwise block for good.
    if (cancel_) cancel_();
    // A future is no longer valid after get(), so the destructor's call after an explicit
    // StopCache does nothing more.
    if (start_.valid()) {
      EXPECT_TRUE(start_.get());
    }
    cancel_ = nullptr;
  }
  std::vector<std::string> Values(const ThingList& list) {
    std::vector<std::string> out;
    for (const Thing& t : list.Items()) out.push_back(kube::NamespacedName(t) + "=" + t.spec.value);
    return out;
  }

  std::mutex mu_;
  std::map<meta::GroupVersionKind, std::shared_ptr<FakeListerWatcher>> sources_;
  std::atomic<int> factory_calls_{0};
  std::shared_ptr<ClientFactory> factory_;
  std::unique_ptr<InformerCache> cache_;
  CancelFunc cancel_;
  std::future<Result<void>> start_;
};

// Without a stop context entryForKind does not wait, so the read meets an empty store and the
// source is never listed. After Start the same entry is found again, which keeps the factory count
// at 1.
TEST_F(InformerCacheTest, BeforeStartAReadRegistersAnIdleInformer) {
  Source(ThingGVK)->SetList({MakeThing("ns", "a", "1")});
  Thing t;
  auto r = cache_->Get(Context::Background(), {"ns", "a"}, t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
  EXPECT_EQ(Source(ThingGVK)->ListCalls(), 0);
  EXPECT_EQ(factory_calls_, 1);

  StartCache();
  ASSERT_TRUE(cache_->WaitForCacheSync(Context::Background()));
  ASSERT_TRUE(cache_->Get(Context::Background(), {"ns", "a"}, t));
  EXPECT_EQ(t.spec.value, "1");
  EXPECT_EQ(factory_calls_, 1) << "one informer per kind";
}

// The source has no objects, so the read waits for an empty first list and then reports the name
// as missing.
TEST_F(InformerCacheTest, NotFoundNamesTheKindAndGroup) {
  Source(MVInstanceGVK);
  StartCache();
  MVInstance inst;
  auto r = cache_->Get(Context::Background(), {"ns", "db1"}, inst);
  ASSERT_FALSE(r);
  ASSERT_NE(AsStatus(r.error()), nullptr);
  EXPECT_EQ(AsStatus(r.error())->reason, "NotFound");
  EXPECT_EQ(AsStatus(r.error())->code, 404);
  EXPECT_EQ(r.error().Message(), "MVInstance.pellix.zorvane.com \"db1\" not found");
}

TEST_F(InformerCacheTest, AfterStartTheFirstReadWaitsForTheFirstList) {
  Source(ThingGVK)->SetList({MakeThing("ns", "a", "1"), MakeThing("", "cluster-wide", "2")});
  StartCache();
  Thing t;
  ASSERT_TRUE(cache_->Get(Context::Background(), {"ns", "a"}, t)) << "the store was filled before the answer";
  // An empty namespace is a valid key part: this object is found by its name alone.
  ASSERT_TRUE(cache_->Get(Context::Background(), {"", "cluster-wide"}, t));
  EXPECT_EQ(t.spec.value, "2");
}

TEST_F(InformerCacheTest, AKindThatCannotSyncHoldsUpNoOtherKind) {
  Source(ThingGVK)->SetList({MakeThing("ns", "a", "1")});
  Source(MVInstanceGVK)->SetListError(Error::New("platform down"));
  StartCache();
  Thing t;
  ASSERT_TRUE(cache_->Get(Context::Background(), {"ns", "a"}, t));

  // Runs on its own thread because the read blocks in entryForKind until the cache's context ends.
  auto stuck = std::async(std::launch::async, [&] {
    MVInstance inst;
    return cache_->Get(Context::Background(), {"ns", "db1"}, inst);
  });
  // A list call shows that the informer is running and has asked its source, so the reads below
  // really overlap with the stuck one.
  ASSERT_TRUE(Source(MVInstanceGVK)->WaitForListCalls(1));
  // While the instance informer waits for a list that keeps failing, the
  // synced kind answers, and a second reader of the stuck kind waits too.
  ASSERT_TRUE(cache_->Get(Context::Background(), {"ns", "a"}, t));
  ThingList all;
  ASSERT_TRUE(cache_->List(Context::Background(), all));
  EXPECT_EQ(all.Items().size(), 1u);
  auto second = std::async(std::launch::async, [&] {
    MVInstance inst;
    return cache_->Get(Context::Background(), {"ns", "db1"}, inst);
  });
  // A wait of zero only polls: timeout means the first reader is still blocked.
  EXPECT_EQ(stuck.wait_for(0ms), std::future_status::timeout);

  // Both reads were given background contexts, so it is the end of the cache's own context that
  // releases them, each with the sync error.
  cancel_();
  for (auto* f : {&stuck, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed waiting for pellix.zorvane.com/v1alpha1, Kind=MVInstance Informer to sync");
  }
  StopCache();
}

TEST_F(InformerCacheTest, ListsSelectAndReturnCopies) {
  Source(ThingGVK)->SetList({MakeThing("ns1", "a", "1", {{"tier", "db"}}), MakeThing("ns2", "b", "2", {{"tier", "web"}}),
                             MakeThing("", "c", "3", {{"tier", "db"}})});
  StartCache();
  ThingList all;
  ASSERT_TRUE(cache_->List(Context::Background(), all));
  EXPECT_THAT(Values(all), UnorderedElementsAre("ns1/a=1", "ns2/b=2", "c=3"));

  ThingList dbs;
  ASSERT_TRUE(cache_->List(Context::Background(), dbs, {.labels = {{"tier", "db"}}}));
  EXPECT_THAT(Values(dbs), UnorderedElementsAre("ns1/a=1", "c=3"));
  ThingList not_db;
  ASSERT_TRUE(cache_->List(Context::Background(), not_db, {.label_selector = "tier!=db"}));
  EXPECT_THAT(Values(not_db), ElementsAre("ns2/b=2"));

  // If List handed out the stored objects, this edit would show in the next list as a changed
  // value, or as an object missing because its label is gone.
  dbs.MutableItems()[0].spec.value = "changed";
  dbs.MutableItems()[0].metadata.labels.clear();
  ThingList again;
  ASSERT_TRUE(cache_->List(Context::Background(), again, {.labels = {{"tier", "db"}}}));
  EXPECT_THAT(Values(again), UnorderedElementsAre("ns1/a=1", "c=3")) << "callers change their copies only";

  ThingList in_ns;
  // Refused even though a matching object exists: a namespace alone is looked up through an index
  // that is not there.
  auto r = cache_->List(Context::Background(), in_ns, {.namespace_ = "ns1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Index with name namespace does not exist");
}

TEST_F(InformerCacheTest, FieldSelectionNeedsOneExactMatchOnAnIndexedField) {
  Source(ThingGVK)->SetList({MakeThing("ns1", "a", "x"), MakeThing("ns2", "b", "x"), MakeThing("ns1", "c", "y")});
  Thing probe;
  // Done before the start, while the store is empty; the last check shows the same call refused
  // once objects are in it.
  ASSERT_TRUE(cache_->IndexField(Context::Background(), probe, "spec.value",
                                 [](const kube::Object& o) { return std::vector<std::string>{ValueOf(&o)}; }));
  StartCache();
  ThingList byval;
  ASSERT_TRUE(cache_->List(Context::Background(), byval, {.fields = {{"spec.value", "x"}}}));
  EXPECT_THAT(Values(byval), UnorderedElementsAre("ns1/a=x", "ns2/b=x"));
  ThingList in_ns;
  // With an indexed field the namespace needs no index of its own: the value x matches a and b,
  // and ns1 leaves a.
  ASSERT_TRUE(cache_->List(Context::Background(), in_ns, {.namespace_ = "ns1", .field_selector = "spec.value==x"}));
  EXPECT_THAT(Values(in_ns), ElementsAre("ns1/a=x"));

  // An inequality, two requirements at once and a lone comma: none of them is a single equality.
  for (const char* sel : {"spec.value!=x", "spec.value=x,metadata.name=a", ","}) {
    ThingList l;
    auto r = cache_->List(Context::Background(), l, {.field_selector = sel});
    ASSERT_FALSE(r) << sel;
    EXPECT_EQ(r.error().Message(), "non-exact field matches are not supported by the cache") << sel;
  }
  ThingList unindexed;
  // An exact match, but on a field nobody has indexed.
  EXPECT_FALSE(cache_->List(Context::Background(), unindexed, {.fields = {{"metadata.name", "a"}}}));
  EXPECT_FALSE(cache_->IndexField(Context::Background(), probe, "late",
                                  [](const kube::Object&) { return std::vector<std::string>{}; }))
      << "the store holds objects now";
}

TEST_F(InformerCacheTest, WrongTypesAndKinds) {
  auto inst = std::make_shared<MVInstance>();
  inst->metadata.namespace_ = "ns";
  inst->metadata.name = "db1";
  Source(MVInstanceGVK)->SetList({inst});
  StartCache();
  // Entries are found by kind, so this read reaches the typed objects' store and is refused there
  // because the C++ type differs.
  kube::Unstructured u(MVInstanceGVK);
  auto r = cache_->Get(Context::Background(), {"ns", "db1"}, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cache had type v1alpha1.MVInstance, but kube.Unstructured was asked for");
  MVInstance typed;
  EXPECT_TRUE(cache_->Get(Context::Background(), {"ns", "db1"}, typed));

  kube::UnstructuredList not_a_list;
  // The kind lacks the "List" suffix, so List fails before it looks for an entry.
  not_a_list.SetGroupVersionKind({"test.maravels.io", "v1", "Thing"});
  auto l = cache_->List(Context::Background(), not_a_list);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().Message(), testing::StartsWith("non-list type *kube.UnstructuredList (kind "));
}

TEST_F(InformerCacheTest, AFailingFactoryRegistersNothing) {
  const meta::GroupVersionKind foo{"pellix.zorvane.com", "v1alpha1", "MVFoo"};
  // The count goes 1, then 2: a failure is not remembered.
  for (int i = 1; i <= 2; ++i) {
    auto r = cache_->GetInformerForKind(Context::Background(), foo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "creating listWatcher for type pellix.zorvane.com/v1alpha1, Kind=MVFoo: no matches for kind MVFoo");
    EXPECT_EQ(factory_calls_, i) << "the next read asks again";
  }
  // Had a failed attempt left an informer behind, this wait would not end, as the cache is never
  // started.
  EXPECT_TRUE(cache_->WaitForCacheSync(Context::Background())) << "no informers: synced at once";
  auto no_factory = NewInformerCache(nullptr);
  Thing t;
  EXPECT_EQ(no_factory->Get(Context::Background(), {"", "x"}, t).error().Message(), "nil client factory");
}

// Start owns every informer task, also those reads start after it: it used
// to return at once when no informer existed yet, leaving the later ones
// running past the manager's stop sequence, unjoined when the process ended.
TEST_F(InformerCacheTest, StartRunsUntilStoppedAndJoinsTheInformersReadsStarted) {
  // StartCache is not used here: its sentinel would give Start an informer from the beginning, and
  // this case needs none.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto start = std::async(std::launch::async, [&] { return cache_->Start(ctx); });
  // A failed assertion leaves the test early, and the future of std::async blocks in its
  // destructor until Start returns. This object is declared after the future, so it is destroyed
  // first and cancels.
  struct Stop {
    CancelFunc& cancel;
    ~Stop() { cancel(); }
  } stop_on_failure{cancel};
  // Polls for at most 1000 times 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !cache_->StartedForTest(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cache_->StartedForTest());
  Source(ThingGVK)->SetList({MakeThing("ns", "a", "1")});
  Thing t;
  ASSERT_TRUE(cache_->Get(Context::Background(), {"ns", "a"}, t)) << "an informer started by the read";
  EXPECT_EQ(start.wait_for(0ms), std::future_status::timeout) << "Start runs while its informers run";
  cancel();
  EXPECT_TRUE(start.get());
  EXPECT_EQ(Source(ThingGVK)->LiveWatches(), 0) << "stopped before Start returned";

  // Past the stop the kind is still registered but its informer is not run; the wait on the ended
  // context fails instead of hanging.
  Source(MVInstanceGVK);
  MVInstance late;
  auto r = cache_->Get(Context::Background(), {"ns", "db1"}, late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed waiting for pellix.zorvane.com/v1alpha1, Kind=MVInstance Informer to sync");
  EXPECT_EQ(Source(MVInstanceGVK)->LiveWatches(), 0) << "no informer runs past the stop";
}

}  // namespace
}  // namespace mv::informer::cache
