// Custom resources are checked against their definition's schema as a real
// cluster checks them: 422 Invalid naming each field, nulls the schema does
// not allow dropped, integral floats stored as integers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "apiserver/server.h"
#include "apiserver/test_resources.h"
#include "apiserver/store.h"

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;


// A definition with one served and stored version whose spec has a field for each check the tests
// trigger. Only "name" is required and only "note" is nullable, so a case that sends a good name
// and one bad field gets causes for that field alone.
json GadgetCRD() {
  // In these braces a list made up only of pairs that start with a string becomes a JSON object,
  // and other lists become arrays: {"name"} is the array ["name"], while {{"type", "string"}} is
  // an object.
  json spec = {
      {"type", "object"},
      {"required", {"name"}},
      {"properties",
       {{"name", {{"type", "string"}}},
        {"size", {{"type", "integer"}, {"format", "int32"}}},
        {"ratio", {{"type", "number"}}},
        {"on", {{"type", "boolean"}}},
        {"mode", {{"type", "string"}, {"enum", {"a", "b"}}}},
        {"when", {{"type", "string"}, {"format", "date-time"}}},
        {"every", {{"type", "string"}, {"format", "duration"}}},
        {"data", {{"type", "string"}, {"format", "byte"}}},
        {"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"values", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
        {"note", {{"type", "string"}, {"nullable", true}}},
        {"free", {{"x-kubernetes-preserve-unknown-fields", true}}},
        {"resource",
         {{"type", "object"}, {"x-kubernetes-embedded-resource", true}, {"x-kubernetes-preserve-unknown-fields", true}}},
        {"items",
         {{"type", "array"},
          {"items", {{"type", "object"}, {"required", {"id"}}, {"properties", {{"id", {{"type", "string"}}}}}}}}}}}};
  // A typed status gives writes to the status subresource something to fail on.
  json status = {{"type", "object"}, {"properties", {{"phase", {{"type", "string"}}}}}};
  // The metadata name has to be the plural, a dot and the group, so the three change together. The
  // extra pair of braces under "versions" makes an array that holds one object.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "gadgets.example.com"}}},
          {"spec",
           {{"group", "example.com"},
            {"scope", "Namespaced"},
            {"names", {{"plural", "gadgets"}, {"kind", "Gadget"}}},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"subresources", {{"status", json::object()}}},
               {"schema",
                {{"openAPIV3Schema",
                  {{"type", "object"}, {"properties", {{"spec", spec}, {"status", status}}}}}}}}}}}}};
}

// The spec may be any JSON value, not just an object; one case passes a plain string. The fixed
// name "g" shows up in the expected error messages.
json Gadget(json spec) {
  return {{"apiVersion", "example.com/v1"}, {"kind", "Gadget"}, {"metadata", {{"name", "g"}}}, {"spec", spec}};
}

// Each test gets its own fixture object and so its own store, which means that a Gadget "g" stored
// by one test is not there in the next.
class SchemaValidationTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs against a store that lacks the
  // definition. The namespace is empty because definitions are cluster-scoped.
  void SetUp() override { ASSERT_TRUE(store_.Create(kCRDs, "", GadgetCRD())); }
  Store store_;
};

// Sends each spec through a dry-run create and compares the complete set of causes, so an extra
// cause fails the test just as a missing one does.
TEST_F(SchemaValidationTest, EachFaultIsNamed) {
  struct Case {
    const char* name;
    json spec;
    // Must be listed in ascending order of field, because the causes received are sorted before
    // the comparison. An empty list means that the spec is accepted.
    std::vector<std::pair<std::string, std::string>> causes;  // field, message
  };
  // Type faults show the JSON type that was found ("integer"), while format and enum faults show
  // the value itself. The size 4294967296 is 2^32: still an integer, so it passes the type check,
  // but above the int32 maximum of 2147483647, so only the format check reports it. "free"
  // declares no type and therefore takes an array.
  const std::vector<Case> cases = {
      {"valid",
       {{"name", "x"},
        {"size", 3},
        {"ratio", 1},
        {"on", true},
        {"mode", "a"},
        {"when", "2025-01-02T03:04:05Z"},
        {"every", "1h30m"},
        {"data", "aGk="},
        {"tags", {"t"}},
        {"values", {{"k", "v"}}},
        {"free", {1, "two"}},
        {"resource", {{"apiVersion", "v1"}, {"kind", "Secret"}, {"anything", 1}}},
        {"items", {{{"id", "1"}}}}},
       {}},
      {"wrong scalar types",
       {{"name", 123}, {"size", "3"}, {"on", "yes"}, {"ratio", "x"}},
       {{"spec.name", "Invalid value: \"integer\": spec.name in body must be of type string: \"integer\""},
        {"spec.on", "Invalid value: \"string\": spec.on in body must be of type boolean: \"string\""},
        {"spec.ratio", "Invalid value: \"string\": spec.ratio in body must be of type number: \"string\""},
        {"spec.size", "Invalid value: \"string\": spec.size in body must be of type integer: \"string\""}}},
      {"missing required", {{"size", 1}}, {{"spec.name", "Required value"}}},
      {"spec not an object", "hello",
       {{"spec", "Invalid value: \"string\": spec in body must be of type object: \"string\""}}},
      {"list where a map is", {{"name", "x"}, {"values", {"a"}}},
       {{"spec.values", "Invalid value: \"array\": spec.values in body must be of type object: \"array\""}}},
      {"map where a list is", {{"name", "x"}, {"tags", json::object()}},
       {{"spec.tags", "Invalid value: \"object\": spec.tags in body must be of type array: \"object\""}}},
      {"wrong item and map value", {{"name", "x"}, {"tags", {"a", 1}}, {"values", {{"k", true}}}},
       {{"spec.tags[1]", "Invalid value: \"integer\": spec.tags[1] in body must be of type string: \"integer\""},
        {"spec.values.k", "Invalid value: \"boolean\": spec.values.k in body must be of type string: \"boolean\""}}},
      {"enum", {{"name", "x"}, {"mode", "c"}}, {{"spec.mode", "Unsupported value: \"c\": supported values: \"a\", \"b\""}}},
      {"formats",
       {{"name", "x"}, {"when", "yesterday"}, {"every", "often"}, {"data", "not base64!"}, {"size", 4294967296}},
       {{"spec.data", "Invalid value: \"not base64!\": spec.data in body must be of type byte: \"not base64!\""},
        {"spec.every", "Invalid value: \"often\": spec.every in body must be of type duration: \"often\""},
        {"spec.size", "Invalid value: 4294967296: spec.size in body must be of type int32: \"4294967296\""},
        {"spec.when", "Invalid value: \"yesterday\": spec.when in body must be of type date-time: \"yesterday\""}}},
      {"embedded resource without type", {{"name", "x"}, {"resource", {{"spec", 1}}}},
       {{"spec.resource.apiVersion", "Required value: must not be empty"},
        {"spec.resource.kind", "Required value: must not be empty"}}},
      {"embedded resource not an object", {{"name", "x"}, {"resource", "str"}},
       {{"spec.resource", "Invalid value: \"string\": spec.resource in body must be of type object: \"string\""}}},
      {"list item", {{"name", "x"}, {"items", {{{"id", 1}}, json::object()}}},
       {{"spec.items[0].id", "Invalid value: \"integer\": spec.items[0].id in body must be of type string: \"integer\""},
        {"spec.items[1].id", "Required value"}}},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    // A dry run goes through the checks without storing the object, so all cases can use the name
    // "g" in turn.
    auto r = store_.Create(kGadgets, "default", Gadget(c.spec), {.dry_run = true});
    if (c.causes.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    // The ASSERT forms leave the test here; the lines below read the error and its details, which
    // exist only for a refused create.
    ASSERT_FALSE(r);
    ASSERT_TRUE(IsInvalid(r.error())) << r.error().Message();
    const KubeStatus* st = AsStatus(r.error());
    ASSERT_TRUE(st && st->details);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& cause : st->details->causes) got.emplace_back(cause.field, cause.message);
    // Pairs sort by field first and then by message, which keeps the test independent of the order
    // in which the checks run.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.causes);
    for (const auto& [field, message] : c.causes) {
      // Clients often print only the message, so it has to repeat each cause as "field: message".
      EXPECT_NE(st->message.find(field + ": " + message), std::string::npos) << st->message;
    }
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(st->message.rfind("Gadget.example.com \"g\" is invalid: ", 0), 0u) << st->message;
  }
}

// Covers the step before validation: "tags" and "resource" do not allow null and lose it, "note"
// allows it and keeps it.
TEST_F(SchemaValidationTest, NullsAndIntegralFloatsAreStoredAsTheServerReadsThem) {
  json spec = {{"name", "x"}, {"size", 3.0}, {"tags", nullptr}, {"note", nullptr}, {"resource", nullptr}};
  auto r = store_.Create(kGadgets, "default", Gadget(spec));
  ASSERT_TRUE(r) << r.error().Message();
  // The type needs its own check because the JSON library compares numbers by value: 3.0 == 3
  // holds, so the next line would pass for a float too.
  EXPECT_TRUE((*r)["spec"]["size"].is_number_integer());
  EXPECT_EQ((*r)["spec"]["size"], 3);
  EXPECT_FALSE((*r)["spec"].contains("tags"));
  EXPECT_FALSE((*r)["spec"].contains("resource"));
  EXPECT_TRUE((*r)["spec"]["note"].is_null()) << "nullable members keep null";

  // A required member sent as null is missing.
  auto missing = store_.Create(kGadgets, "default", Gadget({{"name", nullptr}}), {.dry_run = true});
  // The null is dropped first and the required check then finds no name. "g" is already stored at
  // this point, yet the answer has to be the schema fault and not a name conflict.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("spec.name: Required value"), std::string::npos);
}

// Both write paths of an existing object are held to the schema: the status subresource and the
// plain update.
TEST_F(SchemaValidationTest, StatusWritesAreChecked) {
  auto created = store_.Create(kGadgets, "default", Gadget({{"name", "x"}}));
  ASSERT_TRUE(created);
  // Starting from the stored object carries its metadata along, so the phase is the only thing
  // that differs.
  json next = *created;
  next["status"] = {{"phase", 1}};
  auto r = store_.Update(kGadgets, "default", "g", next, {.subresource = "status"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalid(r.error()));
  EXPECT_NE(r.error().Message().find("status.phase: Invalid value: \"integer\""), std::string::npos);

  // An edit that breaks the spec is refused and leaves the object as it was.
  next = *created;
  // The copy was taken afresh from the created object, so the bad phase from above plays no part
  // in this refusal.
  next["spec"]["size"] = "big";
  EXPECT_TRUE(IsInvalid(store_.Update(kGadgets, "default", "g", next).error()));
  // Reads the object back from the store, because an error result alone would not show that
  // nothing was written.
  EXPECT_EQ((*store_.Get(kGadgets, "default", "g"))["spec"], json({{"name", "x"}}));
}

// Checks that the causes survive the trip through the HTTP layer as a Status body. The definition
// goes straight into the server's store, which the handlers share, so the new resource path
// answers at once.
TEST(SchemaValidationHTTP, InvalidStatusCarriesTheCauses) {
  Server server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.store().Create(kCRDs, "", GadgetCRD()));
  // The port is read after Start because Start does the binding.
  httplib::Client c("127.0.0.1", server.port());
  auto r = c.Post("/apis/example.com/v1/namespaces/default/gadgets", Gadget({{"name", 5}}).dump(), "application/json");
  // This is about the transport only: the result is false when no response arrived, and a 422
  // still counts as a response.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  json body = json::parse(r->body);
  EXPECT_EQ(body["reason"], "Invalid");
  // The single bad field yields a single cause, so index 0 does not depend on any order.
  EXPECT_EQ(body["details"]["causes"][0]["field"], "spec.name");
  // The machine-readable reason of a cause is compared only here; the table test looks at field
  // and message.
  EXPECT_EQ(body["details"]["causes"][0]["reason"], "FieldValueTypeInvalid");
  server.Stop();
}

}  // namespace
}  // namespace mv::testing::apiserver
