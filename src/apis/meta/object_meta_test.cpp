/*
 * Checks the JSON form of the metadata records by decoding a fixture, encoding the result and
 * comparing the text byte for byte. The fixtures therefore pin key order, omission and escaping as
 * well as values. A second test covers input of the wrong type.
 */
#include "apis/meta/object_meta.h"

#include <gtest/gtest.h>

#include "apis/meta/condition.h"
#include "apis/meta/label_selector.h"
#include "apis/meta/type_meta.h"

namespace mv::meta {
namespace {

// Fixtures must be compact and list their keys in table order, or the final comparison fails even
// when the values are right.
template <class T>
void ExpectRoundTrip(std::string_view fixture) {
  T v{};
  auto r = json::Unmarshal(fixture, v);
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next fixture.
  ASSERT_TRUE(r) << r.error().Message() << " in " << fixture;
  auto out = json::Marshal(v);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, fixture);
}

TEST(ObjectMeta, RoundTrips) {
  // Empty metadata still writes creationTimestamp (null), as the platform does.
  ExpectRoundTrip<ObjectMeta>(R"({"creationTimestamp":null})");
  // Includes values that are easily lost: a grace period of 0, a label with an empty value, and
  // blockOwnerDeletion false beside a second owner that leaves both flags out.
  ExpectRoundTrip<ObjectMeta>(
      R"({"name":"db","generateName":"db-","namespace":"tenant","selfLink":"/x","uid":"u-1","resourceVersion":"42",)"
      R"("generation":3,"creationTimestamp":"2026-12-15T03:26:04Z","deletionTimestamp":"2026-12-15T04:00:00Z",)"
      R"("deletionGracePeriodSeconds":0,"labels":{"a":"1","b":""},"annotations":{"x":"y"},)"
      R"("ownerReferences":[{"apiVersion":"v1","kind":"Secret","name":"s","uid":"u-2","controller":true,)"
      R"("blockOwnerDeletion":false},{"apiVersion":"v1","kind":"ConfigMap","name":"c","uid":"u-3"}],)"
      R"("finalizers":["pellix.zorvane.com/finalizer"],)"
      R"("managedFields":[{"manager":"mv","operation":"Apply","apiVersion":"v1","time":"2026-12-15T03:26:04Z",)"
      R"("fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:labels":{}}}}]})");
  ExpectRoundTrip<ListMeta>(R"({})");
  // The count is an optional, so a set 0 is kept where an unset one is omitted.
  ExpectRoundTrip<ListMeta>(R"({"resourceVersion":"7","continue":"tok","remainingItemCount":0})");
  ExpectRoundTrip<Condition>(R"({"type":"Ready","status":"","lastTransitionTime":null,"reason":"","message":""})");
  ExpectRoundTrip<Condition>(
      R"({"type":"Ready","status":"True","observedGeneration":2,"lastTransitionTime":"2026-12-15T03:26:04Z",)"
      R"("reason":"UpToDate","message":"a \u003cb\u003e"})");
  ExpectRoundTrip<LabelSelector>(R"({})");
  ExpectRoundTrip<LabelSelector>(
      R"({"matchLabels":{"app":"db"},"matchExpressions":[{"key":"tier","operator":"In","values":["a","b"]},)"
      R"({"key":"x","operator":"Exists"}]})");
  ExpectRoundTrip<TypeMeta>(R"({})");
  ExpectRoundTrip<TypeMeta>(R"({"apiVersion":"v1","kind":"Secret"})");
}

TEST(ObjectMeta, WrongTypesNameTheField) {
  ObjectMeta m;
  // A quoted number must be refused for an integer member, not converted.
  auto r = json::Unmarshal(R"({"generation":"3"})", m);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("generation"), std::string::npos) << r.error().Message();
  auto t = json::Unmarshal(R"({"creationTimestamp":"yesterday"})", m);
  EXPECT_FALSE(t);
}

}  // namespace
}  // namespace mv::meta
