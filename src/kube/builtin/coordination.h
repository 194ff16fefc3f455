// Lease (coordination.k8s.io/v1) as a typed object: leader election holds
// and renews one. Times are MicroTime ("2026-12-15T03:26:04.123456Z").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/object_meta.h"
#include "apis/meta/time.h"
#include "apis/meta/type_meta.h"
#include "com/json.h"
#include "kube/typed_object.h"

namespace mv::kube::builtin {

// Every member is omitted when absent.
struct LeaseSpec {
  std::optional<std::string> holder_identity;        // holderIdentity
  std::optional<int32_t> lease_duration_seconds;     // leaseDurationSeconds
  std::optional<meta::MicroTime> acquire_time;       // acquireTime
  std::optional<meta::MicroTime> renew_time;         // renewTime
  std::optional<int32_t> lease_transitions;          // leaseTransitions
  std::optional<std::string> strategy;
  std::optional<std::string> preferred_holder;       // preferredHolder
  bool operator==(const LeaseSpec&) const = default;
};
MV_JSON_DECLARE(LeaseSpec)

class Lease : public TypedObject<Lease> {
 public:
  meta::TypeMeta type_meta;
  meta::ObjectMeta metadata;
  LeaseSpec spec;
  bool operator==(const Lease&) const = default;
};
MV_JSON_DECLARE(Lease)

class LeaseList : public TypedList<LeaseList, Lease> {
 public:
  meta::TypeMeta type_meta;
  meta::ListMeta metadata;
  std::optional<std::vector<Lease>> items;
  bool operator==(const LeaseList&) const = default;
};
MV_JSON_DECLARE(LeaseList)

}  // namespace mv::kube::builtin
