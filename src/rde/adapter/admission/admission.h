// The read road every kind adapter shares, from listed entities to the
// operator's objects: splitting same-named duplicates (DedupEnities), the
// object's identity and the platform's facts as annotations
// (ApplyDefaults), read-only views of the entity's grants
// (ApplyPublishedOrgs, ApplyFullControlUsers), and the full form of an
// object whose secure fields a list returns masked (DecryptFunc).
//
// Free functions without state; they change only the object they are given.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/duration.h"
#include "com/error.h"
#include "rde/adapter/watcher/watcher.h"
#include "rde/client/client.h"

namespace mv::rde::adapter::admission {

using client::AccessControl;
using client::DefinedEntity;

// The behavior that reads an entity with its secure fields, and how it is
// polled.
inline constexpr std::string_view kFullEntityBehavior =
    "urn:pellix:behavior-interface:getFullEntity:zorvane:mvObject:0.1.1";
inline constexpr Duration invokeBehaviorInterval = Duration::Seconds(3);
inline constexpr Duration invokeBehaviorTimeout = Duration::Seconds(300);

// The key by which entities are namesakes: the namespace part is empty
// when `fixed_namespace`, else the organisation namespace of the entity's
// organisation; the name is the content's metadata.name (empty when absent).
std::pair<std::string, std::string> NameKey(const DefinedEntity& e, bool fixed_namespace);
// The content's metadata.name where it lies (empty when absent): a name of
// any length is looked at without a copy. Valid while `e` is unchanged.
std::string_view ContentName(const DefinedEntity& e);
// Whether the content says the entity is being deleted.
bool Deleting(const DefinedEntity& e);
// The order in which entities that want one name take it, lower first: one
// whose id is in `first` (being deleted before not), then one with the
// earlier creation timestamp (compared as instants), then one with any.
std::tuple<int, bool, int64_t> Rank(const DefinedEntity& e, const std::set<std::string>& first);

// What DedupEnities made of a list.
struct Split {
  // One per key, in the order of the keys' first entities.
  std::vector<DefinedEntity> kept;
  // The others, in list order.
  std::vector<DefinedEntity> dups;
};

// Splits `entities` (in list order) by NameKey. Per key the keeper is the
// lowest Rank, of equals the first listed: one whose id is in `first` (of
// several, one being deleted: its deletion reaches its controller, which
// removes what it made), the one with the earliest creation timestamp (one
// with a timestamp beats one without).
Split DedupEnities(std::vector<DefinedEntity> entities, bool fixed_namespace, const std::set<std::string>& first = {});

// UID = the entity id; the owner's and organisation's id and name as
// annotations when the entity has them; "tzl-mv-meta/object-hash" of the
// content; "tzl-mv-meta/conflict" removed; the namespace when `ns` is not
// empty.
void ApplyDefaults(kube::Object& obj, const DefinedEntity& entity, std::string_view ns);
// Gives `to` (a form of the same entity read another way, such as its full
// form) the owner and organisation annotations `from` has from the entity's
// record, in place of whatever its content says of them.
void CopyRecordedOwner(const kube::Object& from, kube::Object& to);

// "tzl-mv-meta-internal/published-orgs": the organisations with a read-only
// membership grant whose tenant has a name other than "System". Left alone
// when no grant qualifies.
void ApplyPublishedOrgs(kube::Object& obj, const std::vector<AccessControl>& grants);
// "tzl-mv-meta-internal/fc-users": the users with a full-control membership
// grant. Left alone when no grant qualifies.
void ApplyFullControlUsers(kube::Object& obj, const std::vector<AccessControl>& grants);

// Runs kFullEntityBehavior on the entity of an object, its task read every
// `interval`: the finished task's result, or an error (a fetch still under
// way answers watcher::PendingError).
using FullEntityTask = std::function<Result<client::TaskResult>(const Context&, const kube::Object&, Duration interval)>;

// The watcher's decrypt step over `task` (every invokeBehaviorInterval): an
// object without "tzl-mv-meta/secure" passes unchanged and without a
// request; otherwise the full content from the behavior, with the object's
// own metadata, as a fresh object of the same kind. The task's errors are
// wrapped, a pending one keeping its mark.
watcher::DecryptFunc DecryptFunc(FullEntityTask task);
// The entity content of a finished full-entity task's result (of entity
// `id`, which errors name).
[[nodiscard]] Result<nlohmann::json> EntityOfResult(const std::string& result, const std::string& id);
// The content of entity `id` with its secure fields in clear, as the
// platform's full-entity behavior gives it, waiting for its task.
[[nodiscard]] Result<nlohmann::json> FullContent(const Context& ctx, client::Client& cli, const std::string& id);

}  // namespace mv::rde::adapter::admission
