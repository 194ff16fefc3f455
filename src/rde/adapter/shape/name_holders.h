// NameHolders decides which of a kind's listed entities the operator serves
// as the holders of their names, and of the things they want besides
// (Holdings), and cleans up after the namesakes it leaves out. It is the one
// place that knows whether and how the kind splits namesakes, so the list,
// the create (ClaimForCreate, CreateEnded) and the delete (Released) of a kind decide
// alike; a kind adapter holds one, and Base lends its list and create steps
// to it.
//
// Its settings (SplitNamesakes, AddHoldings, SetStore, SetSeed) are made
// before the first list; after that it has no state of its own, and each of
// its Holdings does its own locking, so it takes no lock itself and may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apis/meta/condition.h"
#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "kube/unstructured.h"
#include "rde/adapter/shape/condition_writer.h"
#include "rde/adapter/shape/holders.h"
#include "rde/adapter/shape/holdings.h"
#include "rde/adapter/shape/leadership.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::shape {

// What a namesake left alone, or a configuration of what another one holds,
// is told in its status (LeftAlone).
inline constexpr std::string_view kReasonNameHeld = "NameHeldByAnotherEntity";
inline constexpr std::string_view kReasonHeldByAnother = "HeldByAnotherConfiguration";
// Another user's entity of a kind only the operator creates.
inline constexpr std::string_view kReasonNotOurs = "NotCreatedByTheOperator";
meta::Condition NameHeldNote(const std::string& kind, const std::string& name);
// The reasons of the notes above. An entity given out holds what it wants:
// none of them is true of it any more.
const std::set<std::string_view>& LeftAloneReasons();
// Removes the notes (and the duplicate's mark, "tzl-mv-meta/conflict") from
// an entity's content, and the refusal the adapter told with its mark
// ("tzl-mv-meta/refused": that reason's conditions, and the mark); false
// when it had none of them.
bool DropNotes(nlohmann::json& content);

// Why `name` is no name for the cluster objects that take their names from
// an entity (a DNS-1123 subdomain: at most 253 lower case alphanumerics,
// '-' or '.', starting and ending with an alphanumeric); "" when it is one.
std::string ObjectNameProblem(std::string_view name);

// The longest maravel type a key takes ("BXR Postgres").
inline constexpr size_t kMaravelTypeLength = 63;
// Why `type` is no maravel type (at most kMaravelTypeLength letters, digits,
// spaces, '-', '_', '.' or '+'); "" when it is one.
std::string MaravelTypeProblem(std::string_view type);

// What a kind's entities want besides their names (NameHolders::HoldThings):
// the keys in `holdings` that each wants, why a key is no value for what it
// names ("" when it is one; unset: any is), and what one refused for a key
// is told.
struct Things {
  Holdings* holdings = nullptr;
  Holdings::WantsFunc wants;
  std::function<std::string(const HolderKey&)> problem;
  std::function<meta::Condition(const client::DefinedEntity&, const HolderKey&)> note;
};

// The longest part (space or name) of a key a record takes.
inline constexpr size_t kKeyLength = 253;
// Why no record takes `key`, wanted through `things`: its problem, or a part
// longer than kKeyLength; "" when a record takes it.
std::string KeyProblem(const HolderKey& key, const Things& things);

class NameHolders {
 public:
  // The cluster objects an entity names in its own content that may record
  // it as their controller.
  using ContentObjectsFunc = std::function<std::vector<kube::Unstructured>(const client::DefinedEntity&)>;

  // Tells an entity whose name is no name for cluster objects, or whose key
  // no record takes, why it is left out (a content fault, logged as `msg`).
  using RefuseFunc =
      std::function<void(const Context&, const client::DefinedEntity&, const Error&, std::string_view msg)>;

  // `table` names the names' records ("mvinstance", tables.h), `kind` is
  // the kind's (the owner of the seed's controller records, and the kind
  // its notes name). Borrows `rdecli` and `conditions`, which must outlive
  // it.
  NameHolders(std::string table, meta::GroupKind kind, client::Client& rdecli, log::Logger logger,
              ConditionWriter& conditions, ContentObjectsFunc content_objects, RefuseFunc refuse);

  // The kind splits namesakes (KeepHolders): by name alone when
  // `fixed_namespace`, else by name within each organisation. Called once,
  // in the kind's constructor.
  void SplitNamesakes(bool fixed_namespace) {
    splits_ = true;
    fixed_namespace_ = fixed_namespace;
  }
  bool splits() const { return splits_; }
  // Whether the kind's names are recorded (it splits namesakes, with a
  // store): a create's claim then holds its name (ClaimForCreate).
  bool Records() const { return splits_ && names_.stored(); }
  // The key `e` is a namesake by.
  HolderKey NameKeyOf(const client::DefinedEntity& e) const;
  // The key of an entity named `name` in the organisation of `org_id`.
  HolderKey NameKeyFor(const std::string& name, const std::string& org_id) const;
  // Holdings of things the kind's entities want besides their names,
  // recorded in `table`; they share the store and check interval of the
  // names. Made in the kind's constructor.
  Holdings& AddHoldings(std::string table);

  // The durable records of the names and the things; set once, before the
  // first list.
  void SetStore(const std::shared_ptr<HolderStore>& store);
  // The seed of the names (Holdings::SetSeed); set once, before the first
  // list.
  void SetSeed(std::shared_ptr<const ClusterRecords> records, NamedObjectsFunc objects);
  // How often a holder gone from the lists is looked up on the platform.
  void SetCheckInterval(std::chrono::steady_clock::duration every);
  // Who writes the duplicate clean-up's deletions (Leadership); set once,
  // before the first list. None: this process.
  void SetLeadership(std::shared_ptr<const Leadership> leadership) { leadership_ = std::move(leadership); }
  // Holdings::CheckGone of the names and of each holding.
  void CheckGone(const Context& ctx, const Holdings::ScopeFunc& in_scope);
  // Holdings::MoveEarlierForm of the names and of each holding.
  void MoveEarlierForm(const Context& ctx);

  // The holders of `entities`' names (one key per entity, in list order),
  // and the duplicate clean-up of the others. An entity whose name is no
  // name for the kind's cluster objects (ObjectNameProblem) is refused
  // before anything is claimed, and left out. Of namesakes the holder is the
  // one the name's record names (SetStore); a name without a record goes to
  // the one its cluster objects record (SetSeed), else the earliest created,
  // and is recorded before it is given out. Fails only when the records
  // cannot be read.
  [[nodiscard]] Result<std::vector<client::DefinedEntity>> KeepHolders(const Context& ctx,
                                                                       std::vector<client::DefinedEntity> entities);
  // The entities that hold what they want of `things` (all of them when it
  // has no holdings); the others are left out and told
  // (ConditionWriter::TellOne). One that wants a key no record takes
  // (KeyProblem) is refused before anything is claimed. Fails only when the
  // records cannot be read.
  [[nodiscard]] Result<std::vector<client::DefinedEntity>> HoldThings(const Context& ctx,
                                                                      std::vector<client::DefinedEntity> entities,
                                                                      const Things& things);
  // The operator's create of `key` (its create key's token `token`) claims
  // the name before the platform's create (Holdings::ClaimForCreate); true
  // when the create may go on (always, for a kind that does not split
  // namesakes). Each true is ended by CreateEnded.
  [[nodiscard]] Result<bool> ClaimForCreate(const Context& ctx, const HolderKey& key, const std::string& token);
  // The end of that create: `created` the entity it made (true when it
  // holds its name now), or none, with `for_good` when no retry will make it.
  [[nodiscard]] Result<bool> CreateEnded(const Context& ctx, const HolderKey& key, const std::string& token,
                                         const client::DefinedEntity* created, bool for_good);
  // The ids of the entities the records of names hold (none without a
  // store): the operator gave each out as its own. Fails when the records
  // cannot be read.
  [[nodiscard]] Result<std::set<std::string>> NameRecords(const Context& ctx) const { return names_.Recorded(ctx); }
  // The end of `id`'s deletion flow: what it held is free, its name and
  // every thing it held.
  void Released(const Context& ctx, const std::string& id);

 private:
  // At most one action per list: the first duplicate not yet marked and
  // told (NameHeldNote), or marked and being deleted, is deleted when it has
  // a deletion timestamp, else marked "tzl-mv-meta/conflict" and told in
  // the same write. One being deleted that cluster objects record as their
  // controller is passed over: its deletion is its controller's, which
  // removes those objects. Failures are logged.
  void CleanUpDuplicates(const Context& ctx, const std::vector<client::DefinedEntity>& dups);

  // Constant after construction (the settings before the first list).
  const meta::GroupKind kind_;
  client::Client& rdecli_;
  const log::Logger logger_;
  ConditionWriter& conditions_;  // does its own locking
  const ContentObjectsFunc content_objects_;
  const RefuseFunc refuse_;
  bool splits_ = false;
  bool fixed_namespace_ = true;
  std::shared_ptr<const Leadership> leadership_;

  // Each does its own locking.
  Holdings names_;
  std::vector<std::unique_ptr<Holdings>> things_;
};

}  // namespace mv::rde::adapter::shape
