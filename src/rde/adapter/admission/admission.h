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
#include <utility>
#include <vector>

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

// What decides, among namesakes (the entities of one key), who holds the
// name before their creation timestamps do. Unset members decide nothing.
struct Precedence {
  // Asked once per key that several entities share, with its name (the
  // content's metadata.name) and the namesakes in list order: the ids of
  // those that the operator's cluster objects of the name record as their
  // controller. A failure leaves the key undecided.
  std::function<Result<std::set<std::string>>(const std::string& name, const std::vector<const DefinedEntity*>&)>
      recorded;
  // The entity holds its name already: an earlier list or push gave it out.
  std::function<bool(const DefinedEntity&)> held;
};

// What DedupEnities made of a list.
struct Split {
  // One per key, in the order of the keys' first entities.
  std::vector<DefinedEntity> kept;
  // The others, in list order.
  std::vector<DefinedEntity> dups;
  // The ids, of kept and dups alike, that cluster objects record as their
  // controller.
  std::set<std::string> recorded;
  // Keys whose cluster objects could not be read, with the failure. A
  // failed read says nothing of who holds the name: of such a key only an
  // entity that holds it already is kept, and no entity is a duplicate.
  std::vector<std::pair<std::string, Error>> undecided;
};

// Splits `entities` (in list order) by key: the content's metadata.name and,
// unless `fixed_namespace`, the organisation namespace of the entity's
// organisation. Per key the keeper is, in this order: one that the cluster
// objects record as their controller (of several, one being deleted), one
// that holds the name already, the one with the earliest creation timestamp
// (one with a timestamp beats one without), the first listed.
Split DedupEnities(std::vector<DefinedEntity> entities, bool fixed_namespace, const Precedence& precedence = {});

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

}  // namespace mv::rde::adapter::admission
