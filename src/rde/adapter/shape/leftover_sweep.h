// LeftoverSweep removes the leftovers of late creates. A create that times
// out is tried again under the same create key; when the first try lands
// after all, the platform holds a RESOLVED entity and, beside it, a
// PRE_CREATED one of the same name, organisation and key that nobody will
// resolve. The lists of a kind offer what they resolved (Offer: no request),
// and the leader's upkeep, off the polls, looks at most once per interval
// with one more query for the session's own keyed tries and deletes those
// beside a resolved one, once each (Look). A try beside none is the
// leftover of a create given up (its object deleted while the create was
// held, or the process stopped): deleted once it has stayed unresolved for
// twice the client's limit since a look first saw it.
//
// Kept apart from the lists it rides on: its state (when it last looked,
// what it removed, what failed) is its own, under its own lock, which is
// never held across a request nor while another lock is taken.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/context.h"
#include "com/duration.h"
#include "com/log/logger.h"
#include "rde/client/client.h"
#include "tzlclient/paging.h"

namespace mv::rde::adapter::shape {

// How often a kind's lists look for the leftovers of late creates: a late
// create is rare, and the look is one more query of its own.
inline constexpr Duration kLeftoverInterval = Duration::Minutes(5);

class LeftoverSweep {
 public:
  // `list_type` is the kind's list type, `kind` the kind its errors name.
  // Borrows `rdecli`, which must outlive it.
  LeftoverSweep(std::string list_type, meta::GroupKind kind, client::Client& rdecli, log::Logger logger);

  // How often it looks (kLeftoverInterval by default); zero: on every list.
  void SetInterval(std::chrono::steady_clock::duration every);

  // What a list within `scope` resolved: the scope of the next look, and
  // the creates whose tries beside them are leftovers. No request.
  void Offer(tzlclient::FilterMap scope, const std::vector<client::DefinedEntity>& resolved);
  // When the interval has passed since the last look, and a list has
  // offered: the PRE_CREATED entities of the session's user within the
  // offered scope that carry a create key, and Remove. Looks side by side
  // look once. A failed query is logged once, and once when it works again,
  // and tried again at the next look.
  void Look(const Context& ctx);

 private:
  // A resolved create: its name, organisation and create key.
  using Create = std::tuple<std::string, std::string, std::string>;
  // A PRE_CREATED entity of the session's user beside a RESOLVED one of the
  // same name, organisation and create key is a late try of a create that
  // succeeded since: deleted, once. Beside none, it is deleted once first
  // seen twice the client's limit ago.
  void Remove(const Context& ctx, const std::set<Create>& resolved, const std::vector<client::DefinedEntity>& pending);

  // Constant after construction.
  const std::string list_type_;
  const meta::GroupKind kind_;
  client::Client& rdecli_;
  const log::Logger logger_;

  std::mutex mu_;  // guards the fields below
  std::set<std::string> removed_;  // ids deleted, or being deleted
  std::set<std::string> failed_;   // ids whose deletion failed (logged once)
  // The session's tries beside no resolved entity, by id: when first seen.
  std::map<std::string, std::chrono::steady_clock::time_point> unresolved_;
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> looked_;  // none: never
  bool query_failed_ = false;
  std::optional<tzlclient::FilterMap> scope_;  // of the last list; none: no list yet
  std::set<Create> resolved_;                  // of the last list
};

}  // namespace mv::rde::adapter::shape
