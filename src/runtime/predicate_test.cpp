/*
 * Tests the predicates by calling them directly with hand-made events, with no watch or controller
 * involved. The cases cover unset functions, the combinators with empty and single lists, missing
 * objects, and label selectors both valid and invalid.
 */
#include "runtime/predicate.h"

#include <gtest/gtest.h>

#include "runtime/test_support.h"
#include "client/labels.h"
#include "kube/unstructured.h"

namespace mv::runtime {
namespace {

TEST(Predicates, FuncsUnsetAdmitAndCombinators) {
  const CreateEvent create{Obj("ns", "a")};
  const DeleteEvent del{Obj("ns", "a")};
  const auto all = ToPredicatePtr(PredicateFuncs{});
  EXPECT_TRUE(all->Create(create));
  // Both objects are null here; an unset function admits the event without looking at them.
  EXPECT_TRUE(all->Update({}));
  EXPECT_TRUE(all->Delete(del));
  EXPECT_TRUE(all->Generic({}));

  const PredicateFuncs no_delete{.on_delete = [](const DeleteEvent&) { return false; }};
  // Mixes a predicate pointer with a plain PredicateFuncs value; And converts each through
  // ToPredicatePtr.
  const auto p = And(GenerationChanged(), no_delete);
  EXPECT_TRUE(p->Create(create));
  // GenerationChanged admits deletes, so the refusal comes from no_delete alone.
  EXPECT_FALSE(p->Delete(del));
  EXPECT_FALSE(p->Update({Obj("ns", "a", 1), Obj("ns", "a", 1)}));
  EXPECT_TRUE(p->Update({Obj("ns", "a", 1), Obj("ns", "a", 2)}));

  EXPECT_TRUE(Or(no_delete, PredicateFuncs{})->Delete(del));
  // With a single refusing member there is no alternative left to admit the event.
  EXPECT_FALSE(Or(no_delete)->Delete(del));
  EXPECT_FALSE(OrOf({})->Create(create));
  EXPECT_TRUE(AndOf({})->Create(create));
  EXPECT_TRUE(Not(ToPredicatePtr(no_delete))->Delete(del));
  // no_delete leaves on_create unset, which admits, so its negation refuses the create.
  EXPECT_FALSE(Not(ToPredicatePtr(no_delete))->Create(create));
}

TEST(Predicates, GenerationChangedNeedsBothObjects) {
  const auto p = GenerationChanged();
  // Each side is left out in turn, since either one missing must refuse the update.
  EXPECT_FALSE(p->Update({nullptr, Obj("ns", "a", 2)}));
  EXPECT_FALSE(p->Update({Obj("ns", "a", 1), nullptr}));
  EXPECT_TRUE(p->Delete({Obj("ns", "a")}));
  EXPECT_TRUE(p->Generic({Obj("ns", "a")}));
}

TEST(Predicates, ObjectFilterAndLabelSelector) {
  // The cluster predicate of the backup controller is such a filter.
  const auto cluster = NewPredicateFuncs([](const kube::Object& o) {
    auto it = o.GetMetadata().annotations.find("tzl-mv-meta/cluster-id");
    return it != o.GetMetadata().annotations.end() && it->second == "c1";
  });
  auto annotated = std::make_shared<kube::Unstructured>(meta::GroupVersionKind{"", "v1", "ConfigMap"});
  annotated->GetMetadata().annotations["tzl-mv-meta/cluster-id"] = "c1";
  EXPECT_TRUE(cluster->Create({annotated}));
  EXPECT_FALSE(cluster->Create({Obj("ns", "plain")}));
  EXPECT_FALSE(cluster->Create({nullptr}));
  EXPECT_TRUE(cluster->Update({Obj("ns", "plain"), annotated})) << "an update is judged by its new object";

  auto sel = LabelSelectorPredicate({.match_labels = {{"app", "web"}},
                                     .match_expressions = {{"tier", "NotIn", {"db"}}}});
  ASSERT_TRUE(sel.has_value()) << sel.error().Message();
  // The missing tier label satisfies NotIn, so matching app is enough.
  EXPECT_TRUE((*sel)->Create({Obj("ns", "a", 1, {{"app", "web"}})}));
  EXPECT_FALSE((*sel)->Create({Obj("ns", "a", 1, {{"app", "web"}, {"tier", "db"}})}));
  // Without labels the NotIn part still holds; the missing app label is what fails.
  EXPECT_FALSE((*sel)->Delete({Obj("ns", "a", 1, {})}));
  // Each of these breaks one selector rule: In needs at least one value, Exists takes none, and
  // Near is not an operator.
  EXPECT_FALSE(LabelSelectorPredicate({.match_expressions = {{"tier", "In", {}}}}).has_value());
  EXPECT_FALSE(LabelSelectorPredicate({.match_expressions = {{"tier", "Exists", {"x"}}}}).has_value());
  EXPECT_FALSE(LabelSelectorPredicate({.match_expressions = {{"tier", "Near", {"x"}}}}).has_value());
}

}  // namespace
}  // namespace mv::runtime
