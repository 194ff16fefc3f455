/*
 * Ties the members of the Lease types to their JSON keys, one table per type, for the conversions
 * declared in the header. A Lease is its kind rows followed by spec.
 */
#include "kube/builtin/coordination.h"

namespace mv::kube::builtin {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

// Each member is an optional, so kOmitEmpty drops only unset ones: a leaseTransitions of 0 is
// still written.
MV_JSON_DEFINE(LeaseSpec,
               Field("holderIdentity", &LeaseSpec::holder_identity, kOmitEmpty),
               Field("leaseDurationSeconds", &LeaseSpec::lease_duration_seconds, kOmitEmpty),
               Field("acquireTime", &LeaseSpec::acquire_time, kOmitEmpty),
               Field("renewTime", &LeaseSpec::renew_time, kOmitEmpty),
               Field("leaseTransitions", &LeaseSpec::lease_transitions, kOmitEmpty),
               Field("strategy", &LeaseSpec::strategy, kOmitEmpty),
               Field("preferredHolder", &LeaseSpec::preferred_holder, kOmitEmpty))

MV_JSON_DEFINE(Lease, MV_JSON_KIND_ROWS(Lease),
               Field("spec", &Lease::spec))

MV_JSON_DEFINE_KIND_LIST(LeaseList)

}  // namespace mv::kube::builtin
