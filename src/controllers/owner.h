// Whose a tenant object is, by the owner the platform records for it: the
// "tzl-mv-meta/entity-owner-id" the entity store sets on every read from the
// platform's record (never from the object's content). In-cluster, without
// the entity store, no object records an owner.
//
// The two rules differ only for objects that record none:
//   SameOwnerOrBothUnowned: two unowned objects match (the tenant role's
//     rule, which keeps working in-cluster);
//   SameKnownOwner: an unowned object matches nothing (the provider role's
//     rule, where every tenant object comes through the entity store).
#pragma once

#include <string>

#include "kube/object.h"

namespace mv::controllers {

// The owner recorded for `obj`; empty when none.
std::string RecordedOwner(const kube::Object& obj);

// Whether `a` and `b` record the same owner, none on both counting as the same.
bool SameOwnerOrBothUnowned(const kube::Object& a, const kube::Object& b);

// Whether `a` and `b` record the same owner and it is not empty.
bool SameKnownOwner(const kube::Object& a, const kube::Object& b);

}  // namespace mv::controllers
