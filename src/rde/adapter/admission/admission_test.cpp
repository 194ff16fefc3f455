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

// A name's holder rests first on what only the operator writes (the cluster
// objects' controller records), then on what this process gave out, and on
// the content's creation timestamp (the tenant's to write) only where
// neither decides. A failed read of the records decides nothing.
TEST(DedupEnities, RecordsThenWhatIsHeldThenTimestampsDecideTheHolder) {
  struct Case {
    const char* name;
    std::set<std::string> recorded;  // ids the cluster objects name
    std::set<std::string> held;
    bool unreadable = false;
    std::vector<std::string> kept, dups;
    bool copy_deleting = false;
  };
  // "old" is the holder's entity; "copy" a later namesake whose content
  // claims an earlier creation.
  const std::vector<Case> cases = {
      {"the timestamp alone", {}, {}, false, {"copy"}, {"old"}},
      {"held against an earlier timestamp", {}, {"old"}, false, {"old"}, {"copy"}},
      {"recorded against an earlier timestamp", {"old"}, {}, false, {"old"}, {"copy"}},
      {"recorded against held", {"old"}, {"copy"}, false, {"old"}, {"copy"}},
      {"both recorded: held decides", {"old", "copy"}, {"old"}, false, {"old"}, {"copy"}},
      // Its own deletion flow removes its objects; deleting its entity as a
      // duplicate would leave them for good.
      {"both recorded: one being deleted goes first", {"old", "copy"}, {"old"}, false, {"copy"}, {"old"}, true},
      {"unreadable: the held one stays, nobody is a duplicate", {}, {"old"}, true, {"old"}, {}},
      {"unreadable and nobody held: nobody", {}, {}, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    Precedence precedence{
        .recorded = [&](const std::string& name,
                        const std::vector<const DefinedEntity*>& namesakes) -> Result<std::set<std::string>> {
          ++asked;
          EXPECT_EQ(name, "db1");
          EXPECT_EQ(namesakes.size(), 2u);
          if (c.unreadable) return Err("refused");
          return c.recorded;
        },
        .held = [&](const DefinedEntity& e) { return c.held.contains(e.ID); },
    };
    DefinedEntity copy = Entity("copy", "db1", "2020-01-01T00:00:00Z");
    if (c.copy_deleting) copy.Entity.value()["metadata"]["deletionTimestamp"] = "2026-06-01T00:00:00Z";
    Split split =
        DedupEnities({Entity("old", "db1", "2026-05-01T00:00:00Z"), Entity("other", "db2", ""), std::move(copy)}, true,
                     precedence);
    EXPECT_EQ(asked, 1) << "asked for the shared name only";
    std::vector<std::string> kept, dups;
    for (const auto& e : split.kept) {
      if (e.ID != "other") kept.push_back(e.ID);
    }
    for (const auto& e : split.dups) dups.push_back(e.ID);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(dups, c.dups);
    EXPECT_EQ(split.undecided.size(), c.unreadable ? 1u : 0u);
    for (const auto& d : split.dups) EXPECT_EQ(split.recorded.contains(d.ID), c.recorded.contains(d.ID));
  }
}

}  // namespace
}  // namespace mv::rde::adapter::admission
