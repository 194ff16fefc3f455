/*
 * Checks redaction from text to text: a nested instance is dumped, passed through ObjectJSON and
 * parsed again, so that searches cover the raw output and comparisons its structure. A plain
 * ConfigMap and a text that is no JSON cover the cases with nothing to remove and nothing to
 * parse.
 */
#include "com/log/redact.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mv::log {
namespace {

using nlohmann::json;

// An instance as kubectl applies it: the annotation copies the whole
// object, and Secrets travel inside it.
TEST(Redact, ObjectDropsLastAppliedAndSecretPayloadsAtEveryDepth) {
  const json secret = {{"apiVersion", "v1"},
                       {"kind", "Secret"},
                       {"metadata", {{"name", "creds"}}},
                       {"data", {{"password", "czNjcmV0"}}},
                       {"stringData", {{"password", "s3cret"}}}};
  json instance = {
      {"kind", "MVInstance"},
      {"metadata",
       {{"name", "db1"},
        {"annotations", {{std::string(kLastAppliedAnnotation), "{\"password\":\"s3cret\"}"}, {"keep", "me"}}}}},
      {"spec",
       {{"resource", {{"kind", "MySQL"}, {"metadata", {{"annotations", {{std::string(kLastAppliedAnnotation), "x"}}}}}}},
        {"additionalResources", json::array({secret, {{"kind", "ConfigMap"}, {"data", {{"k", "v"}}}}})}}}};

  const std::string out = ObjectJSON(instance.dump()).text;
  // Searching the whole text finds a copy left anywhere, even inside an escaped annotation string.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("czNjcmV0"), std::string::npos) << out;
  const json got = json::parse(out);
  EXPECT_EQ(got["metadata"]["annotations"], json({{"keep", "me"}}));
  // Removing the only annotation leaves an empty object, not a missing key.
  EXPECT_EQ(got["spec"]["resource"]["metadata"]["annotations"], json::object());
  EXPECT_EQ(got["spec"]["additionalResources"][0], json({{"apiVersion", "v1"}, {"kind", "Secret"},
                                                          {"metadata", {{"name", "creds"}}}}));
  // Only Secrets lose their data.
  EXPECT_EQ(got["spec"]["additionalResources"][1]["data"], json({{"k", "v"}}));

  json clean = {{"kind", "ConfigMap"}, {"data", {{"k", "v"}}}};
  // Having "data" isn't enough: the kind isn't Secret, so nothing is removed and the result is
  // false.
  EXPECT_FALSE(DropSecrets(clean));
  EXPECT_EQ(ObjectJSON("not json").text, "{}");
}

}  // namespace
}  // namespace mv::log
