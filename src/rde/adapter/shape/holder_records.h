// Who holds a name that several entities share, or a thing that several
// configurations want (an artifact's repository, an organisation's settings
// of one maravel type), is one durable record the operator writes when it
// first gives an entity out for it. An entity's content, its creation
// timestamp included, is its tenant's to write; the record is the
// operator's alone, so it decides across restarts what content cannot.
//
// HolderStore is the contract the adapters use; HolderRecords keeps each
// record in a ConfigMap of its own in the operator's system namespace,
// which only the operator writes: named "tzl-mv-holder-" and a SHA-256
// digest of its table (a kind's names: "mvinstance"; a kind's things:
// "mvconfig-artifacts", tables.h) and key, labelled with its table, the
// full key and the holder in its data. A claim creates the object, so of
// two writers only one wins a key (the other meets AlreadyExists and reads
// the winner's live); a release deletes it under its resourceVersion. No
// object is shared by two keys: one tenant's names fill nothing that
// another's need, and a claim writes one small object whatever else is
// held. Reads come from the manager's cache (no request per list); only
// writes and the re-reads after a lost race reach the API server.
//
// The earlier form of the records, a table spread over the ConfigMaps
// "tzl-mv-holders-<table>-<shard>", is moved once (MoveEarlierForm, before
// any other write of the table): each entry becomes a record of its own
// with its holder (a record of the key written already stands), and each
// earlier ConfigMap is deleted once all of its entries are. A stop in the
// middle leaves the rest for the next move; until a table is moved its
// earlier form is read as records too, so no key changes hands. Each table
// moves on its own: a long move holds up no other table's reads or writes.
//
//   auto records = std::make_shared<shape::HolderRecords>("tzl-mv-system");
//   instances->SetHolders(records);                 // before the first list
//   records->Bind(manager->GetCache(), manager->GetAPIReader());
//
// Every method may be called from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/cache.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/builtin/core.h"

namespace mv::rde::adapter::shape {

// One record's key within its table: for names, the namespace that makes
// two entities namesakes ("" where a name is shared across organisations,
// else the organisation namespace) and the name; for things, what kind of
// thing and its name.
struct HolderKey {
  std::string space;
  std::string name;
  auto operator<=>(const HolderKey&) const = default;
  std::string String() const { return space + "/" + name; }
};

// Key -> the id of the entity that holds it.
using Holders = std::map<HolderKey, std::string>;

class HolderStore {
 public:
  virtual ~HolderStore() = default;

  // Every record of `table`. Fails when the records cannot be read (never
  // an empty answer in their place: no record would give every name away).
  [[nodiscard]] virtual Result<Holders> Read(const Context& ctx, std::string_view table) = 0;

  // What Claim made of each wanted key.
  struct Claimed {
    Holders holders;                                  // the key's holder now: recorded before, or the wanted one
    std::vector<std::pair<HolderKey, Error>> failed;  // keys no record could be read or written for
  };
  // Records wanted[k] as the holder of each key k that has no record; a key
  // recorded already keeps its holder.
  [[nodiscard]] virtual Claimed Claim(const Context& ctx, std::string_view table, const Holders& wanted) = 0;

  // Removes the records of `table` that name `id` (only the one of `only`
  // when given); a record of another holder stays. Whether any record went:
  // a release that finds none (freed already) frees nothing.
  [[nodiscard]] virtual Result<bool> Release(const Context& ctx, std::string_view table, const std::string& id,
                                             const HolderKey* only = nullptr) = 0;

  // Moves the earlier form's entries of `table` to records of their own,
  // then deletes its ConfigMaps: the entries moved (0 once moved). A write
  // of the store moves its table first.
  [[nodiscard]] virtual Result<size_t> MoveEarlierForm(const Context& ctx, std::string_view table) = 0;

  // Hands the record of `key` from `from` to `to` in one write (a key
  // without a record is claimed for `to`); the key's holder afterwards, `to`
  // or another that holds it. Never a Release and a Claim: a list between
  // the two would give the key away.
  [[nodiscard]] virtual Result<std::string> Hand(const Context& ctx, std::string_view table, const HolderKey& key,
                                                 const std::string& from, const std::string& to) = 0;
};

class HolderRecords final : public HolderStore {
 public:
  // The records live in `ns`, the operator's system namespace.
  explicit HolderRecords(std::string ns) : namespace_(std::move(ns)) {}

  // Reads go through `cache` (the manager's), writes and the re-reads after
  // a lost race through `live` (the API reader); both must outlive this.
  // Called once at start-up, before the first list of an adapter that
  // shares this; until then every read and write fails.
  void Bind(runtime::Cache& cache, runtime::Client& live);

  // HolderStore
  Result<Holders> Read(const Context& ctx, std::string_view table) override;
  Claimed Claim(const Context& ctx, std::string_view table, const Holders& wanted) override;
  Result<bool> Release(const Context& ctx, std::string_view table, const std::string& id,
                       const HolderKey* only = nullptr) override;
  Result<std::string> Hand(const Context& ctx, std::string_view table, const HolderKey& key, const std::string& from,
                           const std::string& to) override;
  Result<size_t> MoveEarlierForm(const Context& ctx, std::string_view table) override;

  // The ConfigMap that holds `key`'s record in `table`.
  static std::string ObjectName(std::string_view table, const HolderKey& key);

 private:
  // The cache's first read of the kind waits for its first list; before
  // the manager's cache runs it would find nothing, which reads as "no
  // record". Waits until the ConfigMap informer has synced (or ctx ends).
  [[nodiscard]] Result<void> WaitSynced(const Context& ctx);
  // Whether `table`'s earlier form is moved (by this process).
  bool IsMoved(std::string_view table);
  // Moves the entries of one earlier ConfigMap, then deletes it under the
  // resourceVersion they were read at (a change in between: read again and
  // moved again). The entries moved.
  [[nodiscard]] Result<size_t> MoveShard(const Context& ctx, std::string_view table, kube::builtin::ConfigMap cm);
  // Claims one key: the holder afterwards.
  [[nodiscard]] Result<std::string> ClaimOne(const Context& ctx, std::string_view table, const HolderKey& key,
                                             const std::string& id);
  // Creates the record of `key` for `id`: the holder afterwards.
  [[nodiscard]] Result<std::string> CreateRecord(const Context& ctx, std::string_view table, const HolderKey& key,
                                                 const std::string& id);
  // Deletes the record object `name` when it names `id`: read live,
  // deleted under the read's resourceVersion. Whether this deleted it.
  [[nodiscard]] Result<bool> DeleteIfHeld(const Context& ctx, const std::string& name, const std::string& id);

  const std::string namespace_;
  std::atomic<runtime::Cache*> cache_{nullptr};
  std::atomic<runtime::Client*> live_{nullptr};
  std::atomic<bool> synced_{false};
  // The lock held through a move of `table`'s earlier form: one move of a
  // table at a time and no write of it before it is moved, while the other
  // tables go on.
  std::shared_ptr<std::mutex> MoveLock(std::string_view table);

  std::mutex mu_;  // guards moved_ and move_locks_
  std::set<std::string, std::less<>> moved_;  // tables whose earlier form this process moved
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> move_locks_;
};

}  // namespace mv::rde::adapter::shape
