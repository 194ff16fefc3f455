// Leadership says whether this process is the one that writes what the
// lists of the entity store decide: holder records, the notes told to
// entities left alone, duplicate marks and deletions. A process that is not
// the leader may still list: one that lost its lease polls on until it has
// stopped, and a standby whose caches run. Such a list gives out only what
// the records already say (a key without a record is held back: neither
// given out nor refused) and writes nothing; once the process leads, its
// next list decides and writes the rest.
//
//   auto leadership = std::make_shared<shape::Leadership>();
//   leadership->Follow([] { return false; });          // elects: a standby until bound
//   adapter->SetLeadership(leadership);                // before lists
//   auto store = std::make_shared<shape::LeaderOnlyStore>(records, leadership);
//   ... once the manager exists: leadership->Follow([m] { return m->IsLeader(); });
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "com/error.h"
#include "rde/adapter/shape/holder_records.h"

namespace mv::rde::adapter::shape {

class Leadership {
 public:
  // Leads until told to Follow: a process that elects nothing.
  Leadership() = default;
  // From now on leads while `leads` says so.
  void Follow(std::function<bool()> leads) {
    std::lock_guard l(mu_);
    leads_ = std::move(leads);
  }
  bool Leads() const {
    std::lock_guard l(mu_);
    return !leads_ || leads_();
  }

 private:
  mutable std::mutex mu_;  // guards leads_
  std::function<bool()> leads_;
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

// Reads through `store`; claims, releases, hand-overs and the earlier
// form's move reach it only while `leadership` leads, else every wanted key
// fails with StandbyRefusal (so a list holds it back) and the others fail
// with it, having written nothing.
class LeaderOnlyStore final : public HolderStore {
 public:
  LeaderOnlyStore(std::shared_ptr<HolderStore> store, std::shared_ptr<const Leadership> leadership)
      : store_(std::move(store)), leadership_(std::move(leadership)) {}

  Result<Holders> Read(const Context& ctx, std::string_view table) override { return store_->Read(ctx, table); }
  Claimed Claim(const Context& ctx, std::string_view table, const Holders& wanted) override;
  Result<bool> Release(const Context& ctx, std::string_view table, const std::string& id,
                       const HolderKey* only = nullptr) override;
  Result<std::string> Hand(const Context& ctx, std::string_view table, const HolderKey& key, const std::string& from,
                           const std::string& to) override;
  Result<size_t> MoveEarlierForm(const Context& ctx, std::string_view table) override;

 private:
  const std::shared_ptr<HolderStore> store_;
  const std::shared_ptr<const Leadership> leadership_;
};

}  // namespace mv::rde::adapter::shape
