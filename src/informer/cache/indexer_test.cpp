/*
 * Checks that the store's indices keep up with writes, that refused writes change nothing, and how
 * lists name, copy and serialize themselves. The stores are keyed through Key, mostly indexed
 * through ByLabel, and read through Names, which flattens a lookup into strings for the matchers.
 * Steps within the store tests build on one another, so their order matters.
 */
#include "informer/cache/indexer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "informer/cache/list.h"
#include "informertest/thing.h"

namespace mv::informer::cache {
namespace {

using informertest::MakeThing;
using informertest::ValueOf;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

Result<std::string> Key(const kube::Object& o) { return kube::NamespacedName(o); }

// Gives one value per label, so an object labelled tier and team sits under two entries, such as
// `tier=db` and `team=x`.
Result<std::vector<std::string>> ByLabel(const kube::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.GetMetadata().labels) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> Names(const Result<std::vector<ObjectPtr>>& r) {
  std::vector<std::string> out;
  // A failed lookup becomes a one-element list, so a mismatch shows the message and the error
  // result is not dereferenced.
  if (!r) return {"error: " + r.error().Message()};
  for (const auto& o : *r) out.push_back(o->GetName() + ":" + ValueOf(o.get()));
  return out;
}

TEST(Indexer, IndicesFollowUpdatesAndDeletes) {
  Indexer store(Key, {{"label", ByLabel}});
  ASSERT_TRUE(store.Add(MakeThing("ns", "a", "1", {{"tier", "db"}})));
  ASSERT_TRUE(store.Add(MakeThing("ns", "b", "1", {{"tier", "db"}, {"team", "x"}})));
  EXPECT_THAT(Names(store.ByIndex("label", "tier=db")), UnorderedElementsAre("a:1", "b:1"));

  ASSERT_TRUE(store.Update(MakeThing("ns", "a", "2", {{"tier", "web"}})));
  EXPECT_THAT(Names(store.ByIndex("label", "tier=db")), ElementsAre("b:1"));
  EXPECT_THAT(Names(store.ByIndex("label", "tier=web")), ElementsAre("a:2"));
  // The probe is not stored; its labels alone drive the lookup. `team=x` finds b and `tier=web`
  // finds a.
  EXPECT_THAT(Names(store.Index("label", *MakeThing("", "probe", "", {{"team", "x"}, {"tier", "web"}}))),
              UnorderedElementsAre("a:2", "b:1"));

  // This object carries no labels, so b's entries under `tier=db` and `team=x` can be found only
  // through the values recorded when b was added.
  ASSERT_TRUE(store.Delete(MakeThing("ns", "b", "")));
  EXPECT_TRUE(store.Delete(MakeThing("ns", "never", ""))) << "absent is no error";
  EXPECT_THAT(store.ListIndexFuncValues("label"), ElementsAre("tier=web"));
  EXPECT_THAT(*store.IndexKeys("label", "tier=web"), ElementsAre("ns/a"));
  EXPECT_EQ(store.Len(), 1u);
  EXPECT_EQ(ValueOf(store.GetByKey("ns/a")->get()), "2");
  EXPECT_EQ(*store.GetByKey("ns/b"), nullptr);
}

TEST(Indexer, ErrorsLeaveTheStoreAsItWas) {
  Indexer store(Key, {{"value", [](const kube::Object& o) -> Result<std::vector<std::string>> {
                       if (ValueOf(&o) == "bad") return Err("cannot index");
                       return std::vector<std::string>{ValueOf(&o)};
                     }}});
  ASSERT_TRUE(store.Add(MakeThing("", "a", "good")));
  // The key is present, so this would replace the object, but the index function fails first; the
  // old object and its index entry must both survive.
  EXPECT_FALSE(store.Update(MakeThing("", "a", "bad")));
  EXPECT_EQ(ValueOf(store.GetByKey("a")->get()), "good");
  EXPECT_THAT(*store.IndexKeys("value", "good"), ElementsAre("a"));

  EXPECT_EQ(store.ByIndex("namespace", "ns").error().Message(), "Index with name namespace does not exist");
  EXPECT_EQ(store.AddIndexers({{"other", ByLabel}}).error().Message(), "cannot add indexers to running index");

  Indexer empty(Key, {{"value", ByLabel}});
  EXPECT_EQ(empty.AddIndexers({{"value", ByLabel}}).error().Message(), "indexer conflict: [value]");
  EXPECT_TRUE(empty.AddIndexers({{"label", ByLabel}}));
  // The names come back sorted although `label` was added last, which is also the order in which
  // indices_ iterates.
  EXPECT_THAT(empty.IndexerNames(), ElementsAre("label", "value"));
  EXPECT_FALSE(empty.Add(nullptr));
}

TEST(List, KindCopyAndJson) {
  struct Case {
    std::string kind, want;
  };
  // The suffix is added to a plain kind and not doubled on a kind that already ends in it.
  for (const Case& c : {Case{"MVBackup", "MVBackupList"}, Case{"MVBackupList", "MVBackupList"}}) {
    auto l = NewList({"pellix.zorvane.com", "v1alpha1", c.kind}, {});
    EXPECT_EQ(l->GroupVersionKind().kind, c.want);
    EXPECT_EQ(l->GroupVersionKind().group, "pellix.zorvane.com");
  }
  auto list = NewList(informertest::ThingGVK, {MakeThing("ns", "a", "1")});
  list->metadata.resource_version = "42";
  auto copy = list->DeepCopyObject();
  auto* typed = dynamic_cast<List*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->metadata.resource_version, "42");
  EXPECT_EQ(typed->Items[0], list->Items[0]) << "the copy shares the immutable items";
  EXPECT_EQ(*list->MarshalJSON(),
            R"({"apiVersion":"test.maravels.io/v1","kind":"ThingList","metadata":{"resourceVersion":"42"},)"
            R"("items":[{"metadata":{"name":"a","namespace":"ns","creationTimestamp":null},"spec":{"value":"1"}}]})");
  // Reading is refused even for an empty JSON object, although writing the same list succeeds.
  EXPECT_FALSE(list->UnmarshalJSON("{}"));
}

}  // namespace
}  // namespace mv::informer::cache
