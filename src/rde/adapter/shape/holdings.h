// Holdings decides, for the entities of one list, which of them hold what
// they want: a kind's names (two namesakes cannot both be the operator's
// object of that name), or the things configurations steer (an artifact's
// package repository, an organisation's settings of one maravel type). The
// decision is a durable record per key (HolderStore), written when an
// entity is first given out for the key and read through the cache after:
//
// - A key with a record belongs to its holder. Another entity that wants it
//   is refused (a namesake is a duplicate) for as long as the record
//   stands, whatever its content says of its creation.
// - A key without a record goes to the first entity that wants it in this
//   order: one the operator's cluster objects of the name record as their
//   controller (the seed, read once per name for a cluster that ran before
//   records existed or whose records were lost: the objects of the name,
//   else those each one's content names; of several, one being deleted),
//   then the earliest
//   creation timestamp, then the first listed. An entity that wants several
//   keys takes them only together. The record is written before the entity
//   is given out; a record another writer won meanwhile decides instead.
// - A record goes at the end of its holder's deletion flow (Released), when
//   its holder no longer wants the key (a changed spec), or when its holder,
//   gone from the lists, is gone from the platform without that flow or no
//   longer within the lists' scope (its content names another cluster):
//   CheckGone, off the lists, reads one such holder's platform record at a
//   time, each at most once per check interval.
// - The operator's own create claims its name before the platform's
//   create, under its create key (ClaimForCreate): the record is bound to
//   the entity once it is made (CreateEnded, or the first list that shows
//   it) and released when the create fails for good, or when no create of
//   the key is under way and no entity of it is listed for a check
//   interval (a restart between the claim and a create never retried).
//
// The leader's upkeep (MoveEarlierForm, off the lists) moves the table's
// records of the earlier form to records of their own
// (HolderStore::MoveEarlierForm), once; the lists meanwhile read the earlier
// form as records, and no other table's list waits on the move.
//
// A key whose seed or record cannot be read or written is undecided: its
// entities are neither given out nor refused, and that is logged once as it
// starts and once as it ends. Without a store (a test of an adapter alone)
// every list decides anew, by the same order.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "com/log/outage.h"
#include "rde/adapter/shape/holder_records.h"
#include "rde/adapter/shape/holders.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::shape {

class Holdings {
 public:
  // The keys an entity wants; none: it wants nothing and is always held.
  using WantsFunc = std::function<std::vector<HolderKey>(const client::DefinedEntity&)>;

  // `table` names the records ("mvinstance"); `rdecli` reads the platform's
  // record of a holder gone from the lists, and must outlive this.
  Holdings(std::string table, client::Client& rdecli, log::Logger logger);

  // Set once, before the first list.
  void SetStore(std::shared_ptr<HolderStore> store) { store_ = std::move(store); }
  // The cluster objects an entity's own content names (an instance's
  // additional resources).
  using ContentObjectsFunc = std::function<std::vector<kube::Unstructured>(const client::DefinedEntity&)>;
  // The cluster objects the operator keeps for `key`, of the organisation
  // `org_id` (a thing's kind tells them apart: a repository or a type's
  // packages).
  using KeyObjectsFunc = std::function<std::vector<kube::Unstructured>(const HolderKey& key, const std::string& org_id)>;
  // The seed: `objects` are the cluster objects of a key, `content` those
  // an entity's own content names, `records` reads their controller records
  // of kind `owner`.
  void SetSeed(std::shared_ptr<const ClusterRecords> records, meta::GroupKind owner, KeyObjectsFunc objects,
               ContentObjectsFunc content = nullptr);
  // The same, for the objects that a key's name alone gives (a kind's names).
  void SetSeed(std::shared_ptr<const ClusterRecords> records, meta::GroupKind owner, NamedObjectsFunc objects,
               ContentObjectsFunc content = nullptr);
  // How often a holder gone from the lists is looked up on the platform.
  void SetCheckInterval(std::chrono::steady_clock::duration every);
  bool stored() const { return store_ != nullptr; }

  struct Outcome {
    // Hold all they want, in list order.
    std::vector<client::DefinedEntity> held;
    // Something they want is another's (the first such key), in list order.
    std::vector<std::pair<client::DefinedEntity, HolderKey>> refused;
  };
  // The entities of one list. Fails only when the records cannot be read:
  // a list then hands out nothing new and takes nothing back.
  [[nodiscard]] Result<Outcome> Decide(const Context& ctx, std::vector<client::DefinedEntity> entities,
                                       const WantsFunc& wants);

  // Records `created` (just made by the operator) as the holder of `keys`;
  // true when it holds them all now, false when another holds one of them.
  [[nodiscard]] Result<bool> ClaimFor(const Context& ctx, const client::DefinedEntity& created,
                                      const std::vector<HolderKey>& keys);

  // The create of the operator's with create key `token` claims `key`
  // before the platform's create, under the token: a namesake posted while
  // the create is under way finds the key held. True when the key is this
  // create's now (its record, or the entity an earlier try of it made);
  // false when another holds it. Each true is ended by CreateEnded.
  [[nodiscard]] Result<bool> ClaimForCreate(const Context& ctx, const HolderKey& key, const std::string& token);
  // The end of a create ClaimForCreate let go on. `created`: the entity it
  // made, to which the record is bound (true when it holds the key, false
  // when another came to); else the create failed, and `for_good` releases
  // the claim (a failure that may have made the entity keeps it for the
  // retry, and a list binds it to the entity once it is seen).
  [[nodiscard]] Result<bool> CreateEnded(const Context& ctx, const HolderKey& key, const std::string& token,
                                         const client::DefinedEntity* created, bool for_good);
  // The holder a create's record names before its entity is made.
  static std::string PendingHolder(const std::string& token) { return "create:" + token; }
  // The ids the records hold; none without a store. Fails when the
  // records cannot be read.
  [[nodiscard]] Result<std::set<std::string>> Recorded(const Context& ctx) const;

  // The end of `id`'s deletion flow: its records go. A failure is logged
  // once; the record then goes once the entity is seen gone.
  void Released(const Context& ctx, const std::string& id);

  // Moves the earlier form of the table (HolderStore::MoveEarlierForm),
  // until it is moved; a failure is logged as it starts and as it ends, and
  // a standby moves nothing.
  void MoveEarlierForm(const Context& ctx);

  // Whether an entity read from the platform is still one the lists take.
  using ScopeFunc = std::function<bool(const client::DefinedEntity&)>;
  // Reads the platform's record of one holder gone from the lists (the one
  // checked longest ago, each at most once per check interval) and releases
  // its records when the platform has it no longer, or has it outside
  // `in_scope`. A read that fails releases nothing. One request at most: a
  // caller spreads these over time.
  void CheckGone(const Context& ctx, const ScopeFunc& in_scope);

  // Whether the cluster objects of `e`'s name (and `extra`) record `e` as
  // their controller; an unreadable object counts as one that does.
  [[nodiscard]] bool NamedByObjects(const Context& ctx, const client::DefinedEntity& e,
                                    const std::vector<kube::Unstructured>& extra = {}) const;

 private:
  // The seed of `key` among `namesakes`: those the cluster objects of the
  // name record, else those that the objects their own content names
  // record (an instance whose engine resource is gone, its DatabaseConfig
  // not yet).
  [[nodiscard]] Result<std::set<std::string>> Seed(const Context& ctx, const HolderKey& key,
                                                   const std::vector<const client::DefinedEntity*>& namesakes) const;
  // Binds the records of creates to the listed entities those creates made
  // (the create key in their content, and the session's user as their
  // owner by the platform's record); `records` follows.
  void BindListed(const Context& ctx, Holders& records, const std::vector<client::DefinedEntity>& entities,
                  const std::vector<std::vector<HolderKey>>& want, std::map<HolderKey, Error>& undecided);
  // Releases the records whose holders are listed but no longer want their
  // key, and the records of creates that are not under way and that no
  // entity took within a check interval; notes the holders gone from the
  // lists for CheckGone.
  void Tidy(const Context& ctx, const Holders& records, const std::map<std::string, std::set<HolderKey>>& listed);
  // One line as a key's failures start, one as they end; nothing for a
  // failure that a stop caused.
  void Report(const Context& ctx, const std::map<HolderKey, Error>& undecided);

  const std::string table_;
  client::Client& rdecli_;
  const log::Logger logger_;
  std::shared_ptr<HolderStore> store_;             // set once, before lists
  std::shared_ptr<const ClusterRecords> records_;  // set once, before lists
  meta::GroupKind owner_;
  KeyObjectsFunc key_objects_;
  ContentObjectsFunc content_objects_;

  std::mutex mu_;  // guards the fields below
  std::chrono::steady_clock::duration check_interval_;
  std::map<std::string, std::chrono::steady_clock::time_point> checked_;  // absent holders, by id: last read
  std::map<std::string, std::set<HolderKey>> gone_;  // holders absent from the last list, with their keys
  std::map<std::string, int> creating_;  // creates under way in this process, by pending holder
  std::map<std::string, std::chrono::steady_clock::time_point> pending_;  // records of creates not under way: first seen
  std::map<HolderKey, log::Outage> undecided_;
  log::Outage moving_;  // the earlier form's move
};

}  // namespace mv::rde::adapter::shape
