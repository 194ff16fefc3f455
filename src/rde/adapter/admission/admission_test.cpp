#include "rde/adapter/admission/admission.h"

#include <gtest/gtest.h>

#include <set>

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
    Split split = DedupEnities({Entity("first", "db1", c.first), Entity("second", "db1", c.second)}, true);
    ASSERT_EQ(split.kept.size(), 1u);
    ASSERT_EQ(split.dups.size(), 1u);
    EXPECT_EQ(split.kept[0].ID, c.keeper);
  }
}

// Ids the caller names first (the entities the operator's cluster objects
// record) win their key before the content's creation timestamp, the
// tenant's to write; of several named, the one being deleted goes first.
TEST(DedupEnities, NamedEntitiesWinBeforeTimestamps) {
  struct Case {
    const char* name;
    std::set<std::string> first;
    bool copy_deleting = false;
    std::string kept, dup;
  };
  // "old" is the holder's entity; "copy" a later namesake whose content
  // claims an earlier creation.
  const std::vector<Case> cases = {
      {"the timestamp alone", {}, false, "copy", "old"},
      {"named against an earlier timestamp", {"old"}, false, "old", "copy"},
      {"both named: the earlier timestamp", {"old", "copy"}, false, "copy", "old"},
      {"both named: one being deleted goes first", {"old", "copy"}, true, "copy", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefinedEntity copy = Entity("copy", "db1", "2020-01-01T00:00:00Z");
    if (c.copy_deleting) copy.Entity.value()["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
    Split split = DedupEnities(
        {Entity("old", "db1", "2026-05-01T00:00:00Z"), Entity("other", "db2", ""), std::move(copy)}, true, c.first);
    ASSERT_EQ(split.kept.size(), 2u);
    EXPECT_EQ(split.kept[0].ID, c.kept);
    EXPECT_EQ(split.kept[1].ID, "other");
    ASSERT_EQ(split.dups.size(), 1u);
    EXPECT_EQ(split.dups[0].ID, c.dup);
  }
}

}  // namespace
}  // namespace mv::rde::adapter::admission
