// Telemetry reports, at a fixed interval, one record per maravel instance to
// the collector (POST <scAPIURL>/sc/api/collectors/tzl-maravels.v0/batch):
// what the instance is, its state, age, owner and what it requests. Tenant
// role: the instances of this cluster; provider role: the BXR instances of
// this infrastructure. Instances are read from the TZL platform directly,
// not from the operator's cache.
//
// It runs only when the platform gives the session a customer-programme id
// (UXTP); without one it ends at once. One task of the manager; its state is
// its own but for the VM-class map of telemetry/utils (shared under its lock).
//
// Every exchange with the collector is bounded: `collector_timeout` for the
// whole exchange and kCollectorBodyCap for the body read of a failed reply,
// so a silent or babbling collector holds a pass for seconds, never for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "com/context.h"
#include "com/duration.h"
#include "com/error.h"
#include "rde/client/client.h"

namespace mv::telemetry {

inline constexpr std::string_view kCollectorPath = "/sc/api/collectors/tzl-maravels.v0/batch";
// Time limits of one exchange with the collector: setting up the connection,
// and the whole exchange.
inline constexpr std::chrono::milliseconds kCollectorConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kCollectorTimeout{10000};
// The most of a reply's body that is read (and logged, for a failed reply).
inline constexpr size_t kCollectorBodyCap = 16 * 1024;

// Borrows the entity client, which must outlive Run.
struct Config {
  std::string tzl_host;                   // the platform's URL; its host name is the "domain"
  std::string cluster_id;
  rde::client::Client* client = nullptr;  // the entity client (the TZL session)
  Duration interval;                      // positive
  std::string sc_api_url;                 // the collector's base URL
  bool provider = false;
  std::string version;                    // the operator's build version
  std::string org_name;                   // the configured organisation (not sent)
  std::string org_id;                     // the tenant organisation id (not sent)
  // Provider role: the current infrastructure id; instances and policies of
  // other infrastructures are left out. Unset or empty: a pass waits for it.
  std::function<std::string()> infra_id;
  // Time limit of one exchange with the collector; 0: kCollectorTimeout.
  std::chrono::milliseconds collector_timeout{0};
};

// Reads the customer-programme id and reports until the context ends.
// Returns an error only when the id cannot be read ("unable to get uxtp from
// tzl: ..."); without an id it logs and ends without error.
[[nodiscard]] Result<void> Run(const Context& ctx, Config config);

}  // namespace mv::telemetry
