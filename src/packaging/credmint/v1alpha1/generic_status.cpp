/*
 * Maps the status records that the secret kinds share to their JSON keys.
 */
#include "packaging/credmint/v1alpha1/generic_status.h"

namespace mv::packaging::credmint::v1alpha1 {

// Keys come out in the order listed here, which the byte-for-byte fixtures rely on. A condition
// without reason and message is written as {"type":"ReconcileSucceeded","status":"True"}.
MV_JSON_DEFINE(Condition,
               json::Field("type", &Condition::type),
               json::Field("status", &Condition::status),
               json::Field("reason", &Condition::reason, json::kOmitEmpty),
               json::Field("message", &Condition::message, json::kOmitEmpty))

MV_JSON_DEFINE(GenericStatus,
               json::Field("observedGeneration", &GenericStatus::observed_generation),
               json::Field("conditions", &GenericStatus::conditions),
               json::Field("friendlyDescription", &GenericStatus::friendly_description))

MV_JSON_DEFINE(LocalObjectReference,
               json::Field("name", &LocalObjectReference::name, json::kOmitEmpty))

}  // namespace mv::packaging::credmint::v1alpha1
