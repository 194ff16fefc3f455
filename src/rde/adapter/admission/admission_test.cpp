#include "rde/adapter/admission/admission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mv::rde::adapter::admission {
namespace {

DefinedEntity Entity(const std::string& id, const std::string& name, const std::string& created) {
  nlohmann::json md = {{"name", name}};
  if (!created.empty()) md["creationTimestamp"] = created;
  DefinedEntity e;
  e.ID = id;
  e.Name = name;
  e.Entity = tzlclient::JSONObject(nlohmann::json{{"metadata", md}});
  return e;
}

// Of two same-named entities the earlier created stays, whatever the form of
// their timestamps: compared as times, not as text.
TEST(DedupEnities, TheEarliestCreatedIsKeptComparedAsTimes) {
  struct Case {
    const char* name;
    std::string first, second;  // creation timestamps, in list order
    std::string keeper;         // "first" or "second"
  };
  const std::vector<Case> cases = {
      {"whole seconds in UTC", "2026-01-01T10:00:01Z", "2026-01-01T10:00:00Z", "second"},
      // As text "09:30:00+00:00" < "10:00:00+01:00"; as times 09:00 UTC is earlier.
      {"offsets", "2026-01-01T09:30:00+00:00", "2026-01-01T10:00:00+01:00", "second"},
      // As text ".5Z" > "Z"... and "10:00:00.5Z" > "10:00:00Z" both ways; but
      // "10:00:00Z" > "10:00:00.250Z" as text ('Z' after '.').
      {"fractions", "2026-01-01T10:00:00Z", "2026-01-01T10:00:00.250Z", "first"},
      {"the same instant in two forms", "2026-01-01T10:00:00Z", "2026-01-01T11:00:00+01:00", "first"},
      {"a timestamp beats none", "", "2026-01-01T10:00:00Z", "second"},
      {"a timestamp beats one that is no time", "yesterday", "2026-01-01T10:00:00Z", "second"},
      {"none at all: the first listed", "", "", "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kept, dups] = DedupEnities({Entity("first", "db1", c.first), Entity("second", "db1", c.second)}, true);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(kept[0].ID, c.keeper);
  }
}

}  // namespace
}  // namespace mv::rde::adapter::admission
