/*
 * Drives the delta queue through its public calls and compares what comes out as short strings.
 * Changes go in through calls such as Add, Delete and Replace; PopAll then closes and drains the
 * queue, and Describe turns a popped list into text, so that one vector comparison checks the
 * order of the keys and of the deltas under a key. FakeKnown plays the store behind the queue,
 * which a deletion, a Replace and a Resync consult. The threaded tests steer their interleaving
 * with Close or with atomic flags.
 */
#include "informer/internal/queue/delta_fifo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "informertest/thing.h"

namespace mv::informer::internal::queue {
namespace {

using informertest::MakeThing;
using informertest::ValueOf;

// An object without a namespace is keyed by its bare name, "a", and one with a namespace by
// "ns/a"; both forms appear below.
Result<std::string> Key(const kube::Object& o) { return kube::NamespacedName(o); }

// Known objects backed by a map; a key listed in `broken` fails its lookup.
class FakeKnown final : public KeyListerGetter {
 public:
  std::map<std::string, ObjectPtr> objects;
  std::set<std::string> broken;

  Result<ObjectPtr> GetByKey(std::string_view key) const override {
    // Checked first, so a key in `broken` fails even when `objects` holds it too.
    if (broken.contains(std::string(key))) return Err("lookup failed");
    auto it = objects.find(std::string(key));
    // An absent key is a success with a null pointer, which the queue must tell apart from a
    // failed lookup.
    return it == objects.end() ? nullptr : it->second;
  }
  std::vector<std::string> ListKeys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : objects) keys.push_back(k);
    // Broken keys are listed as well, so that Replace comes across them and has to deal with the
    // failing lookup. They follow the healthy keys, and the expected pop order in the Replace test
    // depends on that.
    for (const auto& k : broken) keys.push_back(k);
    return keys;
  }
};

// "Added:a1,Updated:a2" for a list of deltas; DFSU objects print as "Deleted:?k(value)".
std::string Describe(const Deltas& d) {
  std::string out;
  for (const Delta& x : d) {
    if (!out.empty()) out += ",";
    out += std::string(DeltaTypeName(x.Type)) + ":";
    // An inferred deletion has a key but may lack an object, so ValueOf is called on a non-null
    // one only: key "ns/broken" without an object gives "Deleted:?ns/broken(none)".
    if (const auto* u = std::get_if<DeletedFinalStateUnknown>(&x.Object)) {
      out += "?" + u->Key + "(" + (u->Obj ? ValueOf(u->Obj.get()) : "none") + ")";
    } else {
      out += ValueOf(std::get<ObjectPtr>(x.Object).get());
    }
  }
  return out;
}

std::vector<std::string> PopAll(DeltaFIFO& q) {
  // Closing first makes Pop return ErrFIFOClosed once the queue is empty, where it would otherwise
  // wait forever. Pending keys still come out before that, and the queue stays closed for the rest
  // of the test.
  q.Close();
  std::vector<std::string> out;
  for (;;) {
    std::string key;
    auto r = q.Pop([&](const Deltas& d) -> Result<void> {
      // Pop returns the deltas without their key, so the key is taken here. KeyOf must therefore
      // work inside a running process function, where HasSynced would block.
      key = *q.KeyOf(d);
      return {};
    });
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrFIFOClosed));
      return out;
    }
    out.push_back(key + "=" + Describe(*r));
  }
}

TEST(DeltaFIFO, DeltasOfOneKeyPileUpInOrder) {
  DeltaFIFO q(Key, nullptr);
  ASSERT_TRUE(q.Add(MakeThing("ns", "a", "a1")));
  ASSERT_TRUE(q.Add(MakeThing("ns", "b", "b1")));
  ASSERT_TRUE(q.Update(MakeThing("ns", "a", "a2")));
  ASSERT_TRUE(q.Delete(MakeThing("ns", "a", "a3")));
  // a2 and a3 join the list that a1 began, so ns/a keeps its place ahead of ns/b. Len counts 3 + 1
  // deltas, while ListKeys gives two keys.
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_THAT(q.ListKeys(), testing::UnorderedElementsAre("ns/a", "ns/b"));
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"ns/a=Added:a1,Updated:a2,Deleted:a3", "ns/b=Added:b1"}));
}

TEST(DeltaFIFO, ConsecutiveDeletionsMerge) {
  struct Case {
    const char* what;
    DeltaObject first, second;
    std::string want;
  };
  const Case cases[] = {
      {"observed then observed: the first stays", MakeThing("", "a", "1"), MakeThing("", "a", "2"), "Deleted:1"},
      {"inferred then observed: the observed one stays", DeletedFinalStateUnknown{"a", MakeThing("", "a", "1")},
       MakeThing("", "a", "2"), "Deleted:2"},
      {"observed then inferred: the first stays", MakeThing("", "a", "1"),
       DeletedFinalStateUnknown{"a", MakeThing("", "a", "2")}, "Deleted:1"},
  };
  for (const Case& c : cases) {
    FakeKnown known;
    // Without a known "a" the first Delete would be dropped, as nothing is pending either. Its
    // value "0" is in no expected result, so a deletion that took the stored object would show.
    known.objects["a"] = MakeThing("", "a", "0");
    DeltaFIFO q(Key, &known);
    ASSERT_TRUE(q.Delete(c.first));
    ASSERT_TRUE(q.Delete(c.second));
    EXPECT_EQ(q.Len(), 1u) << c.what;
    EXPECT_EQ(Describe(q.GetByKey("a").first), c.want) << c.what;
  }
}

TEST(DeltaFIFO, DeleteOfSomethingNeverSeenIsDropped) {
  FakeKnown known;
  DeltaFIFO with_known(Key, &known);
  EXPECT_TRUE(with_known.Delete(MakeThing("ns", "ghost", "")));
  EXPECT_EQ(with_known.Len(), 0u);

  DeltaFIFO without(Key, nullptr);
  // With no known objects, pending deltas are the only evidence that an object existed, and this
  // queue has none. Dropping the deletion still counts as success.
  EXPECT_TRUE(without.Delete(MakeThing("ns", "ghost", "")));
  EXPECT_EQ(without.Len(), 0u);

  // Pending or known objects do get their deletion.
  ASSERT_TRUE(without.Add(MakeThing("ns", "a", "1")));
  ASSERT_TRUE(without.Delete(MakeThing("ns", "a", "2")));
  known.objects["ns/k"] = MakeThing("ns", "k", "1");
  ASSERT_TRUE(with_known.Delete(MakeThing("ns", "k", "2")));
  // `without` holds Added and Deleted for ns/a; `with_known` holds just the deletion of ns/k,
  // accepted because the store has that key.
  EXPECT_EQ(without.Len(), 2u);
  EXPECT_EQ(with_known.Len(), 1u);

  // A failing lookup does not prove absence: the deletion is queued.
  known.broken.insert("ns/x");
  ASSERT_TRUE(with_known.Delete(MakeThing("ns", "x", "1")));
  EXPECT_EQ(with_known.Len(), 2u);
}

TEST(DeltaFIFO, ReplaceReportsVanishedKnownObjects) {
  FakeKnown known;
  known.objects["ns/a"] = MakeThing("ns", "a", "stored-a");
  known.objects["ns/gone"] = MakeThing("ns", "gone", "stored-gone");
  known.broken.insert("ns/broken");
  DeltaFIFO q(Key, &known);
  ASSERT_TRUE(q.Replace({MakeThing("ns", "a", "a1"), MakeThing("ns", "new", "n1")}, "0"));
  EXPECT_FALSE(q.HasSynced());
  // Listed items come first, as Sync, then a deletion for each known key the list lacks. ns/gone
  // carries the stored object; the lookup of ns/broken fails, so its deletion carries none.
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"ns/a=Sync:a1", "ns/new=Sync:n1",
                                                 "ns/gone=Deleted:?ns/gone(stored-gone)",
                                                 "ns/broken=Deleted:?ns/broken(none)"}));
  EXPECT_TRUE(q.HasSynced());
}

TEST(DeltaFIFO, ReplaceWithoutKnownObjectsDeletesPendingKeysItLacks) {
  DeltaFIFO q(Key, nullptr);
  ASSERT_TRUE(q.Add(MakeThing("ns", "old", "o1")));
  ASSERT_TRUE(q.Replace({MakeThing("ns", "a", "a1")}, "0"));
  EXPECT_TRUE(q.HasSynced()) << "populated by Add first: no initial count";
  // Here the pending keys take the place of the known ones. ns/old is not in the list, so a
  // deletion holding its newest pending object, o1, is queued behind the Added delta.
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"ns/old=Added:o1,Deleted:?ns/old(o1)", "ns/a=Sync:a1"}));
}

TEST(DeltaFIFO, SyncedAfterTheInitialCountHasBeenPopped) {
  FakeKnown empty;
  DeltaFIFO nothing(Key, &empty);
  EXPECT_FALSE(nothing.HasSynced()) << "not populated yet";
  ASSERT_TRUE(nothing.Replace({}, "0"));
  EXPECT_TRUE(nothing.HasSynced()) << "an empty list is synced at once";

  DeltaFIFO q(Key, &empty);
  // The list sets the initial count to 2 and the later Add leaves it alone. Popping a brings it to
  // 1 and popping b to 0, so the queue is synced with c still pending.
  ASSERT_TRUE(q.Replace({MakeThing("", "a", "1"), MakeThing("", "b", "1")}, "0"));
  ASSERT_TRUE(q.Add(MakeThing("", "c", "1")));
  ASSERT_TRUE(q.Pop({}));
  EXPECT_FALSE(q.HasSynced());
  ASSERT_TRUE(q.Pop({}));
  EXPECT_TRUE(q.HasSynced()) << "c came later and is not waited for";

  DeltaFIFO dup(Key, &empty);
  // Both items land under key "a", so the count is 2 but a single pop takes both deltas. It stops
  // at 1, and HasSynced stays false on an empty queue.
  ASSERT_TRUE(dup.Replace({MakeThing("", "a", "1"), MakeThing("", "a", "2")}, "0"));
  EXPECT_EQ(PopAll(dup), (std::vector<std::string>{"a=Sync:1,Sync:2"}));
  EXPECT_FALSE(dup.HasSynced()) << "two items under one key count twice";
}

// The informer's list queue signals its sync through OnSynced: it must run
// exactly when HasSynced turns true, once, and may call back into the queue.
TEST(DeltaFIFO, OnSyncedRunsOnceWhenHasSyncedTurnsTrue) {
  FakeKnown empty;
  int runs = 0;
  DeltaFIFO q(Key, &empty);
  q.OnSynced([&] {
    EXPECT_TRUE(q.HasSynced()) << "the queue's lock is released by then";
    ++runs;
  });
  ASSERT_TRUE(q.Replace({MakeThing("", "a", "1"), MakeThing("", "b", "1")}, "0"));
  ASSERT_TRUE(q.Pop({}));
  EXPECT_EQ(runs, 0);
  // b is the second of the two counted items. Its requeue puts it back in the queue, ahead of c,
  // so the next Pop takes b again and must not signal a second time.
  auto failed = q.Pop([](const Deltas&) -> Result<void> { return Err(NewErrRequeue(Error::New("again"))); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(runs, 1) << "the last counted pop, even a requeued one";
  ASSERT_TRUE(q.Add(MakeThing("", "c", "1")));
  ASSERT_TRUE(q.Pop({}));
  EXPECT_EQ(runs, 1) << "once only";

  // Each callback adds a different power of ten, so the sum tells which of them ran and how often:
  // 1 + 10 = 11, and 111 after the last one.
  q.OnSynced([&] { runs += 10; });
  EXPECT_EQ(runs, 11) << "at once on a synced queue";

  DeltaFIFO nothing(Key, &empty);
  nothing.OnSynced([&] { runs += 100; });
  ASSERT_TRUE(nothing.Replace({}, "0"));
  EXPECT_EQ(runs, 111) << "an empty list syncs in Replace";
}

TEST(DeltaFIFO, SyncedOnlyAfterTheLastProcessFunctionReturned) {
  FakeKnown empty;
  DeltaFIFO q(Key, &empty);
  ASSERT_TRUE(q.Replace({MakeThing("", "a", "1")}, "0"));
  // in_process tells the test that the pop has reached its process function, and release holds it
  // there until the check is done.
  std::atomic<bool> in_process{false}, release{false};
  std::thread popper([&] {
    auto r = q.Pop([&](const Deltas&) -> Result<void> {
      in_process = true;
      while (!release) std::this_thread::yield();
      return {};
    });
    EXPECT_TRUE(r);
  });
  while (!in_process) std::this_thread::yield();
  std::atomic<bool> checked{false};
  std::thread checker([&] {
    EXPECT_TRUE(q.HasSynced());  // waits for the process function
    checked = true;
  });
  // Gives the checker time to get into HasSynced. A slow start cannot fail the test, since
  // `checked` stays false until HasSynced returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(checked) << "HasSynced must not answer while the last item is being applied";
  // Must come before the joins: the popper spins on this flag and the checker waits for the
  // popper.
  release = true;
  popper.join();
  checker.join();
}

TEST(DeltaFIFO, ARepoppedKeyGoesToTheEnd) {
  DeltaFIFO q(Key, nullptr);
  ASSERT_TRUE(q.Add(MakeThing("", "a", "1")));
  ASSERT_TRUE(q.Add(MakeThing("", "b", "1")));
  ASSERT_TRUE(q.Pop({}));
  // The pop removed key a altogether, so this update starts a new list behind b instead of
  // regaining the old place.
  ASSERT_TRUE(q.Update(MakeThing("", "a", "2")));
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"b=Added:1", "a=Updated:2"}));
}

TEST(DeltaFIFO, CloseWakesAWaitingPopAndLetsPendingKeysOut) {
  DeltaFIFO q(Key, nullptr);
  // Either order of the threads gives the same result: Close wakes a Pop that waits already, and a
  // Pop that starts later finds the queue closed and empty.
  std::thread waiter([&] {
    auto r = q.Pop({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrFIFOClosed));
  });
  q.Close();
  waiter.join();
  EXPECT_TRUE(q.IsClosed());

  DeltaFIFO pending(Key, nullptr);
  ASSERT_TRUE(pending.Add(MakeThing("", "a", "1")));
  ASSERT_TRUE(pending.Add(MakeThing("", "b", "1")));
  pending.Close();
  ASSERT_TRUE(pending.Add(MakeThing("", "c", "1"))) << "a closed queue still accepts";
  // PopAll closes the queue a second time, so Close has to allow being repeated.
  EXPECT_EQ(PopAll(pending), (std::vector<std::string>{"a=Added:1", "b=Added:1", "c=Added:1"}));
}

TEST(DeltaFIFO, RequeueingProcessFunctionPutsTheDeltasBack) {
  DeltaFIFO q(Key, nullptr);
  ASSERT_TRUE(q.Add(MakeThing("", "a", "1")));
  ASSERT_TRUE(q.Add(MakeThing("", "b", "1")));
  const Error cause = Error::New("try later");
  // The requeue error wraps the cause, which the caller can still match with Is. The deltas of a
  // go back behind b, so the next Pop processes b.
  auto r = q.Pop([&](const Deltas&) -> Result<void> { return Err(NewErrRequeue(cause)); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(cause));
  // An ordinary error is passed on as it is and does not requeue: b is dropped.
  auto failed = q.Pop([&](const Deltas&) -> Result<void> { return Err("plain failure"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "plain failure");
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"a=Added:1"})) << "a is back, b is gone";
}

TEST(DeltaFIFO, ReadsAndCounts) {
  DeltaFIFO q(Key, nullptr);
  auto [none, found] = q.GetByKey("absent");
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(found);

  ASSERT_TRUE(q.Add(MakeThing("", "a", "1")));
  ASSERT_TRUE(q.Update(MakeThing("", "a", "2")));
  ASSERT_TRUE(q.Update(MakeThing("", "a", "3")));
  ASSERT_TRUE(q.Add(MakeThing("", "b", "1")));
  EXPECT_EQ(q.Len(), 4u) << "deltas, not keys";
  // Get goes by the key of the object, so the value "x" plays no part.
  auto got = q.Get(MakeThing("", "a", "x"));
  ASSERT_TRUE(got);
  EXPECT_EQ(Describe(got->first), "Added:1,Updated:2,Updated:3");
  std::vector<std::string> newest;
  // List yields the newest object of a key: "3" for a, whose list has three deltas, and "1" for b.
  for (const auto& o : q.List()) newest.push_back(ValueOf(ObjectOf(o).get()));
  EXPECT_THAT(newest, testing::UnorderedElementsAre("3", "1"));
}

TEST(DeltaFIFO, AddIfNotPresentAndResync) {
  FakeKnown known;
  known.objects["a"] = MakeThing("", "a", "stored");
  known.objects["b"] = MakeThing("", "b", "stored");
  DeltaFIFO q(Key, &known);
  ASSERT_TRUE(q.Update(MakeThing("", "a", "pending")));
  // Resync queues a Sync of the stored object for b, but skips a, which already has a pending
  // delta.
  ASSERT_TRUE(q.Resync());
  // An empty list has no object from which to derive a key, so it is refused.
  EXPECT_FALSE(q.AddIfNotPresent({}));
  // Succeeds without effect, because a is pending; c on the next line is not, and is queued.
  ASSERT_TRUE(q.AddIfNotPresent({Delta{DeltaType::kAdded, MakeThing("", "a", "ignored")}}));
  ASSERT_TRUE(q.AddIfNotPresent({Delta{DeltaType::kAdded, MakeThing("", "c", "c1")}}));
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"a=Updated:pending", "b=Sync:stored", "c=Added:c1"}));
}

TEST(DeltaFIFO, KeyErrors) {
  DeltaFIFO q([](const kube::Object&) -> Result<std::string> { return Err("no key"); }, nullptr);
  auto r = q.Add(MakeThing("ns", "a", "1"));
  ASSERT_FALSE(r);
  const KeyError* ke = r.error().As<KeyError>();
  ASSERT_NE(ke, nullptr);
  EXPECT_EQ(ke->Err.Message(), "no key");
  EXPECT_EQ(r.error().Message(), "couldn't create key for object &{Kind:Thing Namespace:ns Name:a}: no key");
  EXPECT_EQ(q.Len(), 0u);

  auto empty = q.KeyOf(Deltas{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "couldn't create key for object []: 0 length Deltas object; can't get key");
  EXPECT_TRUE(empty.error().As<KeyError>()->Err.Is(ErrZeroLengthDeltasObject));
  // The key function of this queue fails for every object, so the result shows that the key comes
  // from the record itself. The null object is not touched.
  EXPECT_EQ(*q.KeyOf(DeletedFinalStateUnknown{"k", nullptr}), "k");

  DeltaFIFO partial([](const kube::Object& o) -> Result<std::string> {
    if (o.GetName() == "bad") return Err("bad name");
    return o.GetName();
  }, nullptr);
  // Items are queued as Replace walks the list: x is in before "bad" fails, and y is not reached.
  EXPECT_FALSE(partial.Replace({MakeThing("", "x", "1"), MakeThing("", "bad", "1"), MakeThing("", "y", "1")}, "0"));
  EXPECT_EQ(partial.ListKeys(), std::vector<std::string>{"x"}) << "items before the failing one stay queued";
}

}  // namespace
}  // namespace mv::informer::internal::queue
