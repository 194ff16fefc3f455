#include "kube/builtin/coordination.h"

namespace mv::kube::builtin {

using json::Field;
using json::Inline;
using json::kOmitEmpty;

MV_JSON_DEFINE(LeaseSpec,
               Field("holderIdentity", &LeaseSpec::holder_identity, kOmitEmpty),
               Field("leaseDurationSeconds", &LeaseSpec::lease_duration_seconds, kOmitEmpty),
               Field("acquireTime", &LeaseSpec::acquire_time, kOmitEmpty),
               Field("renewTime", &LeaseSpec::renew_time, kOmitEmpty),
               Field("leaseTransitions", &LeaseSpec::lease_transitions, kOmitEmpty),
               Field("strategy", &LeaseSpec::strategy, kOmitEmpty),
               Field("preferredHolder", &LeaseSpec::preferred_holder, kOmitEmpty))

MV_JSON_DEFINE(Lease,
               Inline(&Lease::type_meta),
               Field("metadata", &Lease::metadata),
               Field("spec", &Lease::spec))

MV_JSON_DEFINE(LeaseList,
               Inline(&LeaseList::type_meta),
               Field("metadata", &LeaseList::metadata),
               Field("items", &LeaseList::items))

}  // namespace mv::kube::builtin
