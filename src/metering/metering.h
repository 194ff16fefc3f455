// Metering records how much CPU, memory and storage the maravels use, as
// MVMetering entities of the TZL platform, and hands the newest figures of
// each maravel type on as metering entities (one per source and type).
//
// - Tenant role: the pod metrics of the workloads namespace, each pod
//   attributed to its instance by the in-cluster drivers; one record
//   "<cluster>-metering" labelled "real-time".
// - Provider role: the requested resources of this infrastructure's Ready
//   BXR instances; one record "<org>-bxr-metering" per tenant organisation,
//   labelled "requested".
//
// Each pass puts one sample at the front of a record's history and keeps at
// most `retention_limit` samples. One task of the manager; all its state is
// its own (the VM-class map of telemetry/utils is shared under its lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "kube/client/rest_config.h"
#include "rde/client/client.h"

namespace mv::runtime {
class Client;
}

namespace mv::metering {

inline constexpr std::string_view kMVMeteringType = "urn:pellix:type:zorvane:mvMetering:0.1.1";
inline constexpr std::string_view kMeteringEntityType = "urn:pellix:type:zorvane:meteringentity:1.0.0";
inline constexpr std::string_view kMeteringDataSchema = "zorvane-tzl-mvq-1.0.0";

// Borrows both clients, which must outlive Run.
struct Config {
  std::string cluster_id;                     // tenant role: the id of the cluster's entity
  runtime::Client* k8s_client = nullptr;      // the manager's client
  rde::client::Client* rde_client = nullptr;  // the entity client
  kube::client::RESTConfig kube_config;       // for the metrics API
  std::string target_ns;                      // the workloads namespace
  Duration interval;                          // positive
  int64_t retention_limit = 0;                // at least 1
  bool provider = false;
  // Provider role: the current infrastructure id; records and policies of
  // other infrastructures are left alone. Unset or empty: nothing is metered
  // in that pass.
  std::function<std::string()> infra_id;
};

// Runs until the context ends. Returns an error only for what must stop the
// manager: the metrics client cannot be built; the cluster entity, its
// virtual data centre or its name cannot be found; the cluster's record
// cannot be set up ("failed to setup mvMetering: ...") or its content no
// longer converts. A refusal with code 403 at setup, or any failure of the
// permission probe, logs and switches metering off without error.
[[nodiscard]] Result<void> Run(const Context& ctx, Config config);

}  // namespace mv::metering
