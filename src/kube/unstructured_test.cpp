/*
 * Checks an object held as a JSON tree or as compact text, its list form and the nested path
 * helpers, by comparing written text, error messages and the form held. The text-held tests mostly
 * feed one document through two routes, the text route and a tree built straight from parsed JSON,
 * and demand the same result from both. Observed() makes that comparison possible by folding what
 * the const accessors report into one string. Order matters in many tests: a nested getter builds
 * the tree and an accessor call may sync the metadata view, so the form held is checked before
 * such calls.
 */
#include "kube/unstructured.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <thread>
#include <utility>

#include "com/json.h"

namespace mv::kube {
namespace {

using nlohmann::json;

// A failed parse is recorded but the test goes on with an empty object. ASSERT_TRUE cannot be used
// here, since it returns without a value and this function has to return one.
Unstructured MustParse(std::string_view text) {
  auto u = Unstructured::Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? std::move(*u) : Unstructured{};
}

TEST(Unstructured, RoundTripsWithSortedKeysAndNumberKinds) {
  // Keys come back sorted; 1 stays an integer, 1.0 a double; big unsigned
  // and negative integers keep their values.
  auto u = MustParse(
      R"({"kind":"Widget","apiVersion":"test.example/v1","spec":{"b":1,"a":1.5,"c":[1,2.0,"x",null],)"
      R"("big":18446744073709551615,"neg":-9223372036854775808,"html":"<a>"},"metadata":{"name":"w"}})");
  // The double 2.0 is written as 2, so the text no longer shows that it was a double; only the
  // tree still knows, which is why the number kind is checked on Content() afterwards. The
  // integers sit at the edges of their ranges, 2^64-1 and -2^63, where a detour through a double
  // would lose digits.
  EXPECT_EQ(*u.MarshalJSON(),
            R"({"apiVersion":"test.example/v1","kind":"Widget","metadata":{"name":"w"},)"
            R"("spec":{"a":1.5,"b":1,"big":18446744073709551615,"c":[1,2,"x",null],"html":"\u003ca\u003e",)"
            R"("neg":-9223372036854775808}})");
  EXPECT_TRUE(u.Content()["spec"]["c"][1].is_number_float());
  // apiVersion splits at the slash: "test.example/v1" gives group "test.example" and version "v1".
  EXPECT_EQ(u.GroupVersionKind(), (meta::GroupVersionKind{"test.example", "v1", "Widget"}));

  // Both inputs are well-formed JSON values; they are refused because the top level has to be an
  // object.
  EXPECT_FALSE(Unstructured::Parse("[1]"));
  EXPECT_FALSE(Unstructured::FromTree(json("x")));
}

TEST(Unstructured, MetadataViewWritesBackOnlyWhatChanged) {
  auto u = MustParse(R"({"kind":"W","metadata":{"name":"w","labels":{},"zz-unknown":1}})");
  EXPECT_EQ(u.GetName(), "w");
  // Reading through the view changes nothing.
  EXPECT_EQ(*u.MarshalJSON(), R"({"kind":"W","metadata":{"labels":{},"name":"w","zz-unknown":1}})");

  // The reference is used only for this run of edits. MarshalJSON() below syncs the view into the
  // tree, so later edits fetch the view again instead of reusing m.
  auto& m = u.GetMetadata();
  m.namespace_ = "ns";
  m.annotations["a"] = "1";
  m.finalizers.push_back("f");
  // Only the three edited members are new. The empty "labels" and the unknown "zz-unknown" would
  // be lost or altered if the write-back replaced metadata as a whole.
  EXPECT_EQ(*u.MarshalJSON(),
            R"({"kind":"W","metadata":{"annotations":{"a":"1"},"finalizers":["f"],"labels":{},"name":"w",)"
            R"("namespace":"ns","zz-unknown":1}})");

  // Clearing removes the member; a zero creation time is removed too.
  u.GetMetadata().creation_timestamp = Time::FromUnix(1);
  // Marshalling here pushes the creation time into the tree. Without it the time would go from
  // zero to set and back to zero before any write-back, and there would be no member to remove.
  ASSERT_TRUE(u.MarshalJSON());
  u.GetMetadata().creation_timestamp = Time{};
  u.GetMetadata().annotations.clear();
  // "annotations" held a value and was emptied by an edit, so the member goes; "labels" was empty
  // from the start and unchanged, so its {} stays.
  EXPECT_EQ(*u.MarshalJSON(),
            R"({"kind":"W","metadata":{"finalizers":["f"],"labels":{},"name":"w","namespace":"ns","zz-unknown":1}})");

  // Tree edits are seen by the next view.
  ASSERT_TRUE(SetNestedString(u, "renamed", {"metadata", "name"}));
  // The setter changed the tree, so the view has to be decoded again to give the new name. The
  // namespace "ns", set earlier through the view, must have reached the tree to survive that.
  EXPECT_EQ(u.GetName(), "renamed");
  EXPECT_EQ(NamespacedName(u), "ns/renamed");
}

TEST(Unstructured, CopiesAreDeepAndConstReadsAreSafe) {
  auto u = MustParse(R"({"kind":"W","metadata":{"name":"w"},"spec":{"x":1}})");
  u.GetMetadata().labels["a"] = "1";  // the view is ahead of the tree
  // The copy is taken while label "a" exists only in the view of u, so it has to carry the pending
  // edit as well as the document. The edits to c below then touch both sides, view and tree, and
  // neither may show in u.
  Unstructured c = u;
  c.GetMetadata().labels["a"] = "2";
  ASSERT_TRUE(SetNestedInt64(c, 2, {"spec", "x"}));
  EXPECT_EQ(u.GetMetadata().labels.at("a"), "1");
  EXPECT_EQ(*NestedInt64(u, {"spec", "x"}), 1);
  EXPECT_EQ(*NestedString(c, {"metadata", "labels", "a"}), "2");

  std::unique_ptr<Object> clone = u.Clone();
  EXPECT_EQ(*dynamic_cast<Unstructured*>(clone.get()), u);

  // Concurrent const readers of an object whose view was ahead.
  u.GetMetadata().labels["b"] = "2";
  // The readers go through a const reference because only const calls may overlap on one object.
  const Unstructured& shared = u;
  std::vector<std::thread> readers;
  // Sized before the threads start, so no reallocation happens while they run; each thread writes
  // its own slot and no lock is needed.
  std::vector<std::string> seen(4);
  for (int i = 0; i < 4; ++i) {
    // Label "b" is still pending in the view, so the first marshal has to write it back, and four
    // readers may ask for that at once.
    readers.emplace_back([&, i] { seen[i] = shared.MarshalJSON().value_or("") + shared.GetName(); });
  }
  for (auto& t : readers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(Unstructured, NestedGettersTellAbsentFromWrongType) {
  const json obj = json::parse(R"({"spec":{"s":"x","i":5,"f":1.5,"b":true,"n":null,"m":{"k":"v","o":2},)"
                               R"("l":["a",3],"sl":["a","b"],"sm":{"a":"1"}},"top":5})");
  struct Case {
    std::string name;
    // Returns only whether a value was found, so getters of different value types fit one table.
    // The lambdas below capture nothing, which lets them convert to this plain function pointer.
    Result<bool> (*get)(const json&, const FieldPath&);  // found?
    // Holds views of the key names, not copies; the rows use string literals, which outlive the
    // table.
    FieldPath path;
    // Checked only when error is empty; rows that expect an error leave it false.
    bool found;
    std::string error;  // empty: no error
  };
  // Flattens the three outcomes of a getter: an error is passed on with its message, absent
  // becomes false and present becomes true. The value itself is dropped, so values are checked
  // separately at the end of the test. The lambdas below do the same for the other getters.
  auto str = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedString(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto i64 = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedInt64(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto f64 = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedFloat64(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto boolean = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedBool(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto map = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedMap(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto slice = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedSlice(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto sslice = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedStringSlice(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  auto smap = [](const json& o, const FieldPath& p) -> Result<bool> {
    auto r = NestedStringMap(o, p);
    if (!r) return Err(r.error());
    return r->has_value();
  };
  // Null plays two parts here. On the way to a member it counts as absent ({"spec","n","x"}),
  // while as the member itself it is present with the wrong type and gives an error. A number on
  // the way is an error. Integers and doubles are not converted into each other, so 5 is refused
  // as a float64 and 1.5 as an int64. For string slices and maps one bad element fails the whole
  // read: ["a",3] is refused because of the 3.
  const Case cases[] = {
      {"string", str, {"spec", "s"}, true, ""},
      {"string absent", str, {"spec", "missing"}, false, ""},
      {"string under absent map", str, {"nope", "x", "y"}, false, ""},
      {"string under null", str, {"spec", "n", "x"}, false, ""},
      {"string of int", str, {"spec", "i"}, false, ".spec.i accessor error: 5 is of the type int64, expected string"},
      {"string of null", str, {"spec", "n"}, false, ".spec.n accessor error: <nil> is of the type <nil>, expected string"},
      {"through a scalar", str, {"top", "x"}, false,
       ".top.x accessor error: 5 is of the type int64, expected map[string]interface{}"},
      {"int64", i64, {"spec", "i"}, true, ""},
      {"int64 of float", i64, {"spec", "f"}, false,
       ".spec.f accessor error: 1.5 is of the type float64, expected int64"},
      {"float64", f64, {"spec", "f"}, true, ""},
      {"float64 of int", f64, {"spec", "i"}, false, ".spec.i accessor error: 5 is of the type int64, expected float64"},
      {"bool", boolean, {"spec", "b"}, true, ""},
      {"bool of string", boolean, {"spec", "s"}, false, ".spec.s accessor error: x is of the type string, expected bool"},
      {"map", map, {"spec", "m"}, true, ""},
      {"map of slice", map, {"spec", "l"}, false,
       ".spec.l accessor error: [a 3] is of the type []interface {}, expected map[string]interface{}"},
      {"slice", slice, {"spec", "l"}, true, ""},
      {"slice of map", slice, {"spec", "sm"}, false,
       ".spec.sm accessor error: map[a:1] is of the type map[string]interface {}, expected []interface{}"},
      {"string slice", sslice, {"spec", "sl"}, true, ""},
      {"string slice with int", sslice, {"spec", "l"}, false,
       ".spec.l accessor error: contains non-string key in the slice: 3 is of the type int64, expected string"},
      {"string map", smap, {"spec", "sm"}, true, ""},
      {"string map with int", smap, {"spec", "m"}, false,
       ".spec.m accessor error: contains non-string value in the map under key \"o\": 2 is of the type int64, "
       "expected string"},
  };
  for (const auto& c : cases) {
    auto r = c.get(obj, c.path);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.found) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  // The first star unwraps the Result, the second the optional inside it.
  EXPECT_EQ(**NestedString(obj, {"spec", "s"}), "x");
  EXPECT_EQ(**NestedStringMap(obj, {"spec", "sm"}), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(Unstructured, NestedSettersAndRemove) {
  json obj = json::parse(R"({"spec":{"x":1},"top":"s"})");
  // Neither "deep" nor "er" exists yet; both maps are created on the way to "k".
  ASSERT_TRUE(SetNestedString(obj, "v", {"spec", "deep", "er", "k"}));
  ASSERT_TRUE(SetNestedStringMap(obj, {{"a", "1"}}, {"spec", "labels"}));
  ASSERT_TRUE(SetNestedStringSlice(obj, {"a"}, {"spec", "list"}));
  ASSERT_TRUE(SetNestedBool(obj, true, {"new", "flag"}));
  auto bad = SetNestedInt64(obj, 1, {"top", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "value cannot be set because .top is not a map[string]interface{}");
  // An empty path names no member to set, so it is an error rather than a replacement of the whole
  // document.
  EXPECT_FALSE(SetNestedInt64(obj, 1, FieldPath(std::vector<std::string>{})));
  // The two failed setters left no trace: "top" is still the string "s".
  EXPECT_EQ(obj.dump(),
            R"({"new":{"flag":true},"spec":{"deep":{"er":{"k":"v"}},"labels":{"a":"1"},"list":["a"],"x":1},"top":"s"})");

  // Removes "er" with everything below it but leaves its parent, so "deep" remains as {} rather
  // than being pruned.
  RemoveNestedField(obj, {"spec", "deep", "er"});
  RemoveNestedField(obj, {"spec", "absent", "x"});  // nothing to do
  RemoveNestedField(obj, {"top", "x"});             // not a map: nothing to do
  EXPECT_EQ(obj.dump(), R"({"new":{"flag":true},"spec":{"deep":{},"labels":{"a":"1"},"list":["a"],"x":1},"top":"s"})");
}

TEST(UnstructuredList, ItemsTakeTheListKindAndAlwaysWriteAnArray) {
  UnstructuredList l;
  // The first item names neither apiVersion nor kind and takes "v1" and "Secret" from the list,
  // "SecretList" less its suffix. The second names both and keeps its own.
  ASSERT_TRUE(l.UnmarshalJSON(
      R"({"apiVersion":"v1","kind":"SecretList","metadata":{"resourceVersion":"9","continue":"c"},)"
      R"("items":[{"metadata":{"name":"a"}},{"apiVersion":"v2","kind":"Other","metadata":{"name":"b"}}]})"));
  ASSERT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.items[0].GroupVersionKind(), (meta::GroupVersionKind{"", "v1", "Secret"}));
  EXPECT_EQ(l.items[1].GetKind(), "Other");
  EXPECT_EQ(l.GetListMeta().resource_version, "9");
  EXPECT_EQ(l.GetListMeta().continue_, "c");
  EXPECT_EQ(l.At(0).GetName(), "a");

  auto item = l.NewItem();
  // A new item gets the item kind, derived from the list's kind in the same way as for items read
  // without one.
  EXPECT_EQ(item->GroupVersionKind(), (meta::GroupVersionKind{"", "v1", "Secret"}));

  UnstructuredList empty(meta::GroupVersionKind{"", "v1", "PodList"});
  EXPECT_EQ(*empty.MarshalJSON(), R"({"apiVersion":"v1","items":[],"kind":"PodList"})");
  // "items" has to be an array, and its elements have to be objects.
  EXPECT_FALSE(l.UnmarshalJSON(R"({"items":{}})"));
  EXPECT_FALSE(l.UnmarshalJSON(R"({"items":[1]})"));
}

// --- held as text ---------------------------------------------------------------

// The object read from `text` the tree way (no text held).
Unstructured FromTreeOf(std::string_view text) {
  // Going through the JSON library's own parser and FromTree() leaves no text to hold, which makes
  // the result a reference for the text route. json::parse throws on malformed input, so callers
  // pass only well-formed texts.
  auto u = Unstructured::FromTree(json::parse(text));
  EXPECT_TRUE(u) << text;
  return u ? std::move(*u) : Unstructured{};
}

// What a caller can observe of an object through its const accessors.
std::string Observed(const Unstructured& u) {
  // u is const, so GetMetadata() below picks the const overload and collecting the string does not
  // count as an edit.
  std::string out = u.MarshalJSON().value_or("<no text>");
  out += "|" + u.GetAPIVersion() + "|" + u.GetKind() + "|" + u.GroupVersionKind().String();
  out += "|" + mv::json::Marshal(u.GetMetadata()).value_or("<no meta>");
  // Each path goes through four getters of different types, so wrong-type messages are compared
  // along with values. With {"spec":{"s":"x"}}, the path spec.s yields "x" from the string getter
  // and accessor errors from the other three; the last path asks for a member below it.
  for (const FieldPath& p : {FieldPath{"spec", "s"}, FieldPath{"spec", "i"}, FieldPath{"spec", "f"},
                             FieldPath{"metadata", "labels"}, FieldPath{"spec", "s", "deeper"}}) {
    auto s = NestedString(u, p);
    auto i = NestedInt64(u, p);
    auto f = NestedFloat64(u, p);
    auto m = NestedStringMap(u, p);
    out += "|" + (s ? (*s ? **s : "absent") : s.error().Message());
    out += "|" + (i ? (*i ? std::to_string(**i) : "absent") : i.error().Message());
    out += "|" + (f ? (*f ? std::to_string(**f) : "absent") : f.error().Message());
    out += "|" + (m ? (*m ? std::to_string((*m)->size()) : "absent") : m.error().Message());
  }
  return out;
}

TEST(UnstructuredText, ReadsAsTheTreeDoesAndKeepsOnlyCompactText) {
  struct Case {
    const char* name;
    const char* text;
    // True when the text is, byte for byte, what the tree would write.
    bool held_as_text;
  };
  const Case cases[] = {
      {"compact", R"({"apiVersion":"v1","data":{"a":"x"},"kind":"ConfigMap","metadata":{"labels":{"l":"1"},"name":"c","namespace":"ns","resourceVersion":"7"}})", true},
      {"numbers", R"({"spec":{"f":1.5,"i":-3,"list":[0,1e+300,2.5e-7],"u":18446744073709551615}})", true},
      {"escapes the writer keeps", R"({"spec":{"s":"a\nb\"c\\d\u0001\u2028"}})", true},
      {"raw non-ASCII", R"({"spec":{"s":"caf)" "\xC3\xA9" R"("}})", true},
      {"wrong types in metadata", R"({"metadata":{"labels":5,"name":"n","uid":7}})", true},
      {"metadata not an object", R"({"metadata":"x","spec":{"s":{"deeper":1}}})", true},
      {"empty", R"({})", true},
      {"whitespace", R"({"kind": "W", "metadata": {"name": "w"}})", false},
      {"unsorted keys", R"({"kind":"W","apiVersion":"v1"})", false},
      {"repeated key", R"({"spec":{"s":"a","s":"b"}})", false},
      {"integral double", R"({"spec":{"f":1.0}})", false},
      {"exponent the writer spells otherwise", R"({"spec":{"f":1E5}})", false},
      {"negative zero", R"({"spec":{"i":-0}})", false},
      {"integer past 64 bits", R"({"spec":{"i":18446744073709551616}})", false},
      {"escape the writer does not write", R"({"spec":{"s":"caf\u00e9"}})", false},
      {"raw line separator", R"({"spec":{"s":")" "\xE2\x80\xA8" R"("}})", false},
      {"html characters", R"({"spec":{"s":"<a&b>"}})", false},
      {"escaped key", R"({"sp\u0065c":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unstructured u;
    // False means only that the text was not taken as it stands; Parse() below still accepts the
    // same text and builds a tree from it.
    EXPECT_EQ(u.ReplaceFromJSON(c.text), c.held_as_text);
    auto parsed = Unstructured::Parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->HoldsTextForTest(), c.held_as_text);
    // Straight after parsing, exactly one of the two forms is present. Later calls may add a tree
    // beside the text, so this has to be checked first.
    EXPECT_EQ(parsed->HoldsTreeForTest(), !c.held_as_text);

    const Unstructured tree = FromTreeOf(c.text);
    if (c.held_as_text) {
      EXPECT_EQ(*parsed->MarshalJSON(), c.text);  // the text is what the tree writes
    }
    // Comparing a text with a text, and a text with a tree.
    EXPECT_TRUE(*parsed == Unstructured(*parsed));
    // The nested getters in Observed() build the tree, so the text-with-text comparison above has
    // to run before this line.
    EXPECT_EQ(Observed(*parsed), Observed(tree));
    EXPECT_TRUE(*parsed == tree);
    EXPECT_TRUE(tree == *parsed);
    EXPECT_EQ(*parsed->ToValue(), tree.Content());
  }

  // Objects that differ stay apart, held as texts or not.
  const Unstructured a = MustParse(R"({"spec":{"i":1}})");
  const Unstructured b = MustParse(R"({"spec":{"i":2}})");
  EXPECT_FALSE(a == b);
  // The two differ in number kind as well as value, and one is held as text while the other is a
  // tree.
  EXPECT_FALSE(a == FromTreeOf(R"({"spec":{"i":1.5}})"));
}

TEST(UnstructuredText, BadTextsFailAsTheTreeParserDoes) {
  // The first two are valid JSON but not objects. The rest are malformed: a trailing comma, text
  // after the end, a lone surrogate escape, an overlong UTF-8 sequence, a surrogate encoded in
  // UTF-8, a leading zero, a raw control character and empty input.
  const char* bad[] = {
      R"([1])", R"("x")", R"({"a":1,})", R"({"a":1} x)", R"({"a":"\ud800"})", "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}", R"({"a":01})", R"({"a":"tab	here"})", "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // A fresh object for each text, so a change left by one refused input cannot hide in the next
    // check.
    auto u = MustParse(R"({"kind":"Kept"})");
    EXPECT_FALSE(u.ReplaceFromJSON(text));
    EXPECT_EQ(u.GetKind(), "Kept");  // left as it was
    auto parsed = Unstructured::Parse(text);
    ASSERT_FALSE(parsed);
    auto doc = mv::json::Parse(text);
    // The expected message depends on where the input fails. If the parser accepts it, as with
    // [1], the error is the type error for a non-object root; otherwise it is the parser's own
    // message.
    const std::string want = doc ? mv::json::Node(doc->root()).TypeError("object").Message() : doc.error().Message();
    EXPECT_EQ(parsed.error().Message(), want);
  }
}

TEST(UnstructuredText, CopiesTakeTheTextNotATree) {
  const std::string text = R"({"kind":"W","metadata":{"name":"w"},"spec":{"s":"x"}})";
  Unstructured u = MustParse(text);
  EXPECT_EQ(u.GetName(), "w");  // the view is read without a tree
  EXPECT_FALSE(u.HoldsTreeForTest());

  Unstructured copy = u;
  std::unique_ptr<Object> clone = u.Clone();
  std::unique_ptr<RuntimeObject> deep = u.DeepCopyObject();
  // Covers the three ways to copy. The explicit casts give the list elements one common type.
  for (const Unstructured* c : {static_cast<const Unstructured*>(&copy), dynamic_cast<const Unstructured*>(clone.get()),
                                dynamic_cast<const Unstructured*>(deep.get())}) {
    // The cast gives null if a clone had another dynamic type; the assertion stops the test before
    // the pointer is used.
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->HoldsTextForTest());
    EXPECT_FALSE(c->HoldsTreeForTest());
    EXPECT_EQ(c->GetName(), "w");
    EXPECT_TRUE(*c == u);
  }
  // A tree built in the copy is its own; so are its edits.
  EXPECT_EQ(*NestedString(copy, {"spec", "s"}), "x");
  // The nested getter just built a tree in the copy; the source must not have gained one from it.
  EXPECT_TRUE(copy.HoldsTreeForTest());
  EXPECT_FALSE(u.HoldsTreeForTest());
  ASSERT_TRUE(SetNestedString(copy, "y", {"spec", "s"}));
  copy.GetMetadata().name = "renamed";
  EXPECT_EQ(*u.MarshalJSON(), text);
  EXPECT_EQ(std::as_const(u).GetName(), "w");  // the views were shared until the edit
  EXPECT_EQ(copy.GetName(), "renamed");
  // Once the tree has been edited the old text is out of date, so it must no longer be held.
  EXPECT_FALSE(copy.HoldsTextForTest());
  EXPECT_FALSE(copy == u);

  // A copy of an object whose view is ahead carries the pending change.
  u.GetMetadata().labels["a"] = "1";
  Unstructured pending = u;
  // This second edit goes on top of the change carried over from u, so the copy ends up with both
  // labels while u keeps only "a".
  pending.GetMetadata().labels["p"] = "only here";
  EXPECT_EQ(*NestedString(pending, {"metadata", "labels", "a"}), "1");
  EXPECT_EQ(*NestedString(pending, {"metadata", "labels", "p"}), "only here");
  // std::as_const picks the read-only view, so looking at u does not itself mark it as edited.
  EXPECT_EQ(std::as_const(u).GetMetadata().labels.count("p"), 0u);
  EXPECT_EQ(*NestedString(u, {"metadata", "labels", "a"}), "1");

  // Moving into another object takes the text along.
  Unstructured moved;
  Unstructured source = MustParse(text);
  ASSERT_TRUE(source.MoveInto(moved));
  EXPECT_EQ(*moved.MarshalJSON(), text);
  EXPECT_TRUE(moved.HoldsTextForTest());
  UnstructuredList not_an_object;
  // The destination is a list, not an object of the same type, so the move is refused by returning
  // false.
  EXPECT_FALSE(moved.MoveInto(not_an_object));
}

TEST(UnstructuredText, ConcurrentConstReadersBuildOneTree) {
  const std::string text = R"({"kind":"W","metadata":{"labels":{"a":"1"},"name":"w"},"spec":{"s":"x","i":3}})";
  // Whether the readers collide depends on thread timing, hence the repeats. Each round takes a
  // new object, because what is built on first use, such as the metadata view, stays built
  // afterwards.
  for (int round = 0; round < 20; ++round) {
    const Unstructured u = MustParse(text);
    const json* trees[2] = {};
    std::string seen[2];
    std::thread readers[2];
    for (int i = 0; i < 2; ++i) {
      readers[i] = std::thread([&, i] {
        // Both the tree and the view are built on first use, by whichever
        // reader comes first.
        trees[i] = &u.Content();
        seen[i] = Observed(u);
      });
    }
    for (auto& t : readers) t.join();
    // The addresses are compared, not the contents: both readers must be given the same tree,
    // since a replaced one would leave the earlier reference dangling.
    EXPECT_EQ(trees[0], trees[1]);
    EXPECT_EQ(seen[0], seen[1]);
    // Guards against both readers agreeing on the same wrong result.
    EXPECT_EQ(seen[0], Observed(FromTreeOf(text)));
  }
}

TEST(UnstructuredText, EditsAfterReadingFromText) {
  struct Case {
    const char* name;
    std::function<void(Unstructured&)> edit;
  };
  // The table also has edits that change nothing, such as setting the same kind or only reading
  // through the mutable view; these must not alter the document either. "view then kind" sets a
  // member of the tree while a view change is pending, and both have to survive.
  const Case cases[] = {
      {"nested setter", [](Unstructured& u) { ASSERT_TRUE(SetNestedString(u, "y", {"spec", "s"})); }},
      {"nested remove", [](Unstructured& u) { RemoveNestedField(u, {"spec", "i"}); }},
      {"mutable content", [](Unstructured& u) { u.MutableContent()["status"] = json{{"ok", true}}; }},
      {"metadata view", [](Unstructured& u) {
         u.GetMetadata().labels["b"] = "2";
         u.GetMetadata().resource_version = "8";
       }},
      {"metadata view read back unchanged", [](Unstructured& u) { (void)u.GetMetadata().name; }},
      {"kind", [](Unstructured& u) { u.SetKind("Other"); }},
      {"same kind", [](Unstructured& u) { u.SetKind("W"); }},
      {"empty api version", [](Unstructured& u) { u.SetAPIVersion(""); }},
      {"group version kind", [](Unstructured& u) { u.SetGroupVersionKind({"g.example", "v2", "Z"}); }},
      {"kind the writer escapes", [](Unstructured& u) { u.SetKind("a<b\n"); }},
      {"view then kind", [](Unstructured& u) {
         u.GetMetadata().name = "renamed";
         u.SetKind("Other");
       }},
      {"reset", [](Unstructured& u) { u.Reset(); }},
  };
  const std::string text = R"({"kind":"W","metadata":{"labels":{"a":"1"},"name":"w"},"spec":{"i":3,"s":"x"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unstructured compact = MustParse(text);
    Unstructured tree = FromTreeOf(text);
    // Makes sure the edit starts from held text; otherwise the comparison below would only set one
    // tree against another.
    ASSERT_TRUE(compact.HoldsTextForTest());
    c.edit(compact);
    c.edit(tree);
    EXPECT_EQ(Observed(compact), Observed(tree));
    EXPECT_TRUE(compact == tree);
    // Editing a copy built before leaves the original text alone.
    Unstructured original = MustParse(text);
    // The copy is taken before the edit, so anything it still shares with the original must be
    // separated when the edit runs.
    Unstructured copy = original;
    c.edit(copy);
    EXPECT_EQ(*original.MarshalJSON(), text);
  }
}

TEST(UnstructuredText, ListPagesHoldItemsAsTexts) {
  // The three items stand for three situations: no kind of its own, its own kind, and whitespace
  // that rules out holding the text.
  const std::string page1 =
      R"({"apiVersion":"v1","items":[{"data":{"k":"v"},"metadata":{"name":"a","namespace":"ns"}},)"
      R"({"apiVersion":"v2","kind":"Other","metadata":{"name":"b"}},{"metadata": {"name": "spaced"}}],)"
      R"("kind":"ConfigMapList","metadata":{"continue":"next","remainingItemCount":3,"resourceVersion":"9"}})";
  const std::string page2 =
      R"({"apiVersion":"v1","items":[{"metadata":{"name":"c"}}],"kind":"ConfigMapList","metadata":{}})";

  UnstructuredList compact;
  ASSERT_TRUE(compact.ReplaceFromJSON(page1));
  UnstructuredList tree;
  // The same page read the tree way serves as the reference for the page read above.
  ASSERT_TRUE(tree.UnmarshalJSON(page1));
  ASSERT_EQ(compact.Len(), 3u);
  EXPECT_TRUE(compact == tree);
  EXPECT_EQ(*compact.MarshalJSON(), *tree.MarshalJSON());
  EXPECT_EQ(compact.GetListMeta(), tree.GetListMeta());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Observed(compact.items[i]), Observed(tree.items[i]));
  // Items take the list's kind and stay texts; a spaced one is a tree.
  EXPECT_EQ(*compact.items[0].MarshalJSON(),
            R"({"apiVersion":"v1","data":{"k":"v"},"kind":"ConfigMap","metadata":{"name":"a","namespace":"ns"}})");
  // The list's apiVersion and kind went in at their sorted places, before and after "data", so the
  // item still has the compact form and can be held as text.
  EXPECT_TRUE(compact.items[0].HoldsTextForTest());
  EXPECT_EQ(compact.items[1].GetKind(), "Other");
  EXPECT_FALSE(compact.items[2].HoldsTextForTest());

  ASSERT_TRUE(compact.AppendPageFromJSON(page2));
  ASSERT_EQ(compact.Len(), 4u);
  EXPECT_EQ(compact.items[3].GroupVersionKind(), (meta::GroupVersionKind{"", "v1", "ConfigMap"}));
  // The continue token and the remaining count follow the newest page: page2 has neither, so both
  // are cleared. The resource version stays at "9" although page2 does not give one.
  EXPECT_EQ(compact.GetListMeta().continue_, "");
  EXPECT_FALSE(compact.GetListMeta().remaining_item_count);
  EXPECT_EQ(compact.GetListMeta().resource_version, "9");

  UnstructuredList dest;
  ASSERT_TRUE(compact.MoveInto(dest));
  EXPECT_EQ(dest.Len(), 4u);

  // Handed over in order, texts kept, the list left empty.
  UnstructuredList handed = dest;
  std::vector<std::shared_ptr<const Object>> taken;
  handed.TakeItems(taken);
  EXPECT_EQ(handed.Len(), 0u);
  ASSERT_EQ(taken.size(), 4u);
  for (size_t i = 0; i < taken.size(); ++i) {
    const auto* u = dynamic_cast<const Unstructured*>(taken[i].get());
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(*u == dest.items[i]);
  }
  EXPECT_TRUE(static_cast<const Unstructured&>(*taken[0]).HoldsTextForTest());

  // Pages the tree path must judge are refused, and leave the list as it was.
  for (const char* bad : {R"({"items":{}})", R"({"items":[1]})", R"({"items":[],"items":[]})",
                          R"({"kind":"A","kind":"B"})", R"([])", R"({"items":[{"a":1,}]})",
                          R"({"items":[]} x)"}) {
    SCOPED_TRACE(bad);
    // The last page is complete before its stray x, so a page may change the list only after the
    // whole text has been checked. Applying items while reading would leave a refused page half
    // added.
    EXPECT_FALSE(dest.ReplaceFromJSON(bad));
    EXPECT_FALSE(dest.AppendPageFromJSON(bad));
    EXPECT_EQ(dest.Len(), 4u);
  }
  UnstructuredList empty;
  // A null "items" is accepted as an empty list and written back as [].
  ASSERT_TRUE(empty.ReplaceFromJSON(R"({"apiVersion":"v1","items":null,"kind":"PodList"})"));
  EXPECT_EQ(*empty.MarshalJSON(), R"({"apiVersion":"v1","items":[],"kind":"PodList"})");
}

}  // namespace
}  // namespace mv::kube
