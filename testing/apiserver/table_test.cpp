/*
 * Checks the age format, the choice of Table version and the finished Table, using fixed inputs
 * and a fixed clock so that results do not depend on when the tests run. The Table test builds its
 * columns through PrinterColumnsOf, then reuses one object with changed columns and options.
 */
#include "apiserver/table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiserver/discovery.h"

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Table, AgesAsTheServerWritesThem) {
  struct Case {
    std::chrono::seconds age;
    const char* text;
  };
  // The values sit on different branches of HumanDuration: 119s is the last age in plain seconds,
  // 125 minutes stay below the 3-hour switch, and 76h is 3 * 24 + 4.
  const Case cases[] = {{-5s, "<invalid>"}, {-1s, "0s"}, {45s, "45s"}, {119s, "119s"}, {200s, "3m20s"},
                        {240s, "4m"},       {15min, "15m"}, {2h + 5min, "125m"}, {4h + 5min, "4h5m"}, {3h, "3h"}, {30h, "30h"},
                        {76h, "3d4h"},      {24h * 30, "30d"}, {24h * 365 * 3 + 24h * 2, "3y2d"}};
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.age), c.text) << c.age.count();
}

TEST(Table, TheAcceptHeaderAsksForAVersion) {
  EXPECT_EQ(TableVersion("application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;"
                         "g=meta.k8s.io,application/json"),
            "v1");
  // The space after the comma and the lack of a v1 entry make this the fallback case.
  EXPECT_EQ(TableVersion("application/json;as=Table;v=v1beta1;g=meta.k8s.io, application/json"), "v1beta1");
  EXPECT_EQ(TableVersion("application/json"), std::nullopt);
  EXPECT_EQ(TableVersion("application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList"), std::nullopt);
}

TEST(Table, RowsCarryTheObjectAsAskedAndCellsTheirType) {
  ResourceInfo info;
  info.group = "example.com";
  info.version = "v1";
  info.kind = "Widget";
  info.printer_columns = PrinterColumnsOf(json::parse(R"({"additionalPrinterColumns": [
      {"name": "Members", "type": "integer", "jsonPath": ".spec.members"},
      {"name": "Paused", "type": "boolean", "jsonPath": ".spec.paused"},
      {"name": "First", "type": "string", "jsonPath": ".spec.hosts[0]"},
      {"name": "Hosts", "type": "string", "jsonPath": ".spec.hosts"},
      {"name": "Missing", "type": "string", "jsonPath": ".status.phase"}]})"));
  // The object says v0 while info serves v1, so the later check can tell a rewritten apiVersion
  // from a copied one.
  const json obj = json::parse(R"({"apiVersion": "example.com/v0", "kind": "Widget",
      "metadata": {"name": "w", "creationTimestamp": "2024-01-01T00:00:00Z"},
      "spec": {"members": 3, "paused": false, "hosts": ["a", "b"]}})");
  // 1704067200 is 2024-01-01T00:00:00Z, the object's creation time, so its age is 90 seconds. That
  // is under two minutes and prints as "90s".
  TableOptions opts{.now = std::chrono::system_clock::from_time_t(1704067200 + 90), .resource_version = "7"};
  json t = TableOf(info, {&obj}, opts);
  EXPECT_EQ(t["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(t["metadata"]["resourceVersion"], "7");
  // Five declared columns plus the leading Name.
  ASSERT_EQ(t["columnDefinitions"].size(), 6u);
  EXPECT_EQ(t["columnDefinitions"][0]["format"], "name");
  // Numbers and booleans keep their JSON type, the array becomes text, and the path not found
  // gives null.
  EXPECT_EQ(t["rows"][0]["cells"], json::parse(R"(["w", 3, false, "a", "[\"a\",\"b\"]", null])"));
  EXPECT_EQ(t["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(t["rows"][0]["object"]["metadata"]["name"], "w");

  // With no declared columns, TableOf falls back to Age.
  info.printer_columns.clear();
  opts.include = "Object";
  t = TableOf(info, {&obj}, opts);
  EXPECT_EQ(t["columnDefinitions"][1]["name"], "Age");
  EXPECT_EQ(t["rows"][0]["cells"], json::parse(R"(["w", "90s"])"));
  EXPECT_EQ(t["rows"][0]["object"]["apiVersion"], "example.com/v1") << "at the version asked for";
  opts.include = "None";
  EXPECT_FALSE(TableOf(info, {&obj}, opts)["rows"][0].contains("object"));
}

}  // namespace
}  // namespace mv::testing::apiserver
