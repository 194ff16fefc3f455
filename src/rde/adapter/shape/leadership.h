// Leadership says whether this process is the one that writes what the
// lists of the entity store decide: holder records, the notes told to
// entities left alone, duplicate marks and deletions. Caches start before a
// process is elected, so a standby lists every kind as the leader does; it
// gives out only what the records already say (a key without a record is
// held back: neither given out nor refused) and writes nothing. Once
// elected, the next list decides and writes the rest.
//
//   auto leadership = std::make_shared<shape::Leadership>();   // standby
//   adapter->SetLeadership(leadership);                        // before lists
//   auto store = std::make_shared<shape::LeaderOnlyStore>(records, leadership);
//   ... in a runnable that needs leadership: leadership->Lead();
//
// A process without leader election leads from its start. Safe for
// concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "com/error.h"
#include "rde/adapter/shape/holder_records.h"

namespace mv::rde::adapter::shape {

class Leadership {
 public:
  // `leads`: whether it leads from the start (no leader election).
  explicit Leadership(bool leads = false) : leads_(leads) {}
  bool Leads() const { return leads_.load(); }
  // Elected: from now on this process writes. It leads until it ends: a
  // process that loses its lease stops.
  void Lead() { leads_.store(true); }

 private:
  std::atomic<bool> leads_;
};

// Whether `leadership` (null: a process of its own, which always leads)
// leads.
inline bool Leads(const std::shared_ptr<const Leadership>& leadership) {
  return leadership == nullptr || leadership->Leads();
}

// The refusal of a write while this process stands by: no failure, and
// nothing to log.
[[nodiscard]] Error StandbyRefusal();
[[nodiscard]] bool IsStandbyRefusal(const Error& err);

// Reads through `store`; claims and releases reach it only while
// `leadership` leads, else every wanted key fails with StandbyRefusal (so a
// list holds it back) and a release does nothing.
class LeaderOnlyStore final : public HolderStore {
 public:
  LeaderOnlyStore(std::shared_ptr<HolderStore> store, std::shared_ptr<const Leadership> leadership)
      : store_(std::move(store)), leadership_(std::move(leadership)) {}

  Result<Holders> Read(const Context& ctx, std::string_view table) override { return store_->Read(ctx, table); }
  Claimed Claim(const Context& ctx, std::string_view table, const Holders& wanted) override;
  Result<void> Release(const Context& ctx, std::string_view table, const std::string& id,
                       const HolderKey* only = nullptr) override;

 private:
  const std::shared_ptr<HolderStore> store_;
  const std::shared_ptr<const Leadership> leadership_;
};

}  // namespace mv::rde::adapter::shape
