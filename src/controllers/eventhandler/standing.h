// How a cluster object found by name stands to the resource a controller
// acts for. The operator's cluster objects take their names from entities,
// and with the entity store a name is a tenant's choice, shared by every
// owner of a namespace: only the object's controller record (the
// "tzl-mv-meta/owner-references" annotation, which only the operator writes)
// says whose it is. A controller joins by name only once the record names the
// resource it acts for.
//
//   kube::Unstructured cluster(driver.MainGVK());
//   auto standing = ReadStanding(ctx, client, live, {ns, instance.metadata.name}, cluster, instance);
//   if (!standing) return Err(standing.error());
//   if (*standing != Standing::kOwn) { /* copy nothing, write nothing */ }
//
// No state, no locks.
#pragma once

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "kube/object.h"

namespace mv::controllers::eventhandler {

enum class Standing {
  kAbsent,     // no object of that name
  kUnclaimed,  // the object has no controller record (yet)
  kOwn,        // its controller record names the resource by UID
  kOther,      // its controller record names another object
};

// How `obj` stands to `owner`, by its controller record alone.
Standing StandingOf(const kube::Object& obj, const kube::Object& owner);

// Reads the object named `key` into `obj` (its kind set by the caller)
// through `reader` and tells how it stands to `owner`. Any standing but kOwn
// is read once more through `live` when given (the API server's reader): a
// cache may not show yet an object or a controller record written a moment
// ago, and the callers' refusals are lasting. An absence is read again only
// with `confirm_absence`: a caller that goes on to the guarded apply
// (resourcemanager::ResourceManager::Apply, which creates what its read
// finds absent, so takes nothing it has not seen) leaves it, so that a new
// object costs no read. A
// failed read other than not-found is returned as it came. `obj` holds the
// object read, if any.
[[nodiscard]] Result<Standing> ReadStanding(const Context& ctx, runtime::Reader& reader, runtime::Reader* live,
                                            const runtime::ObjectKey& key, kube::Object& obj,
                                            const kube::Object& owner, bool confirm_absence = true);

}  // namespace mv::controllers::eventhandler
