// Start-up's part of the entity store: the TZL session from the tzl section
// and the environment, and the manager's cache and client factories, which
// route the operator's API group to the entity store when a session exists
// and everything else (always everything, without a session) to the API
// server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apis/pellix/v1alpha1/operator_config.h"
#include "com/context.h"
#include "com/error.h"
#include "maravels/core/registry.h"
#include "rde/adapter/shape/holder_records.h"
#include "rde/adapter/shape/holders.h"
#include "rde/adapter/shape/leadership.h"
#include "rde/client/client.h"
#include "runtime/manager.h"

namespace mv::tzlclient {
class Client;
class Session;
}  // namespace mv::tzlclient

namespace mv::infra {
class Infrastructure;
}

namespace mv::main {

// The open session with what it was opened from. Lives as long as the
// process's manager.
struct TZLSession {
  std::unique_ptr<tzlclient::Client> client;
  std::unique_ptr<tzlclient::Session> session;
  std::unique_ptr<rde::client::Client> entities;  // over `session`
  // The tenant organisation: the session's own after a tenant login, the
  // one named by `org` (and set as tenant context) after a login to the
  // system organisation in the tenant role; empty in the provider role.
  std::string tenant_org_id;
};

// Reads an environment variable ("" when unset).
using Getenv = std::function<std::string(const char*)>;
std::string RealGetenv(const char* name);

// Opens the session: a token login (TZL_API_TOKEN, else `apiToken`) to
// `org`, or in the provider role to "system", with one fallback to "system"
// for a refused tenant login; else basic credentials from TZL_BASIC_AUTH
// (base64 of "user@org:password"); "env TZL_API_TOKEN or TZL_BASIC_AUTH is
// required" without either.
[[nodiscard]] Result<TZLSession> CreateTZLSession(const Context& ctx, const pellix::v1alpha1::TZLConfig& tzl,
                                                  const Getenv& getenv = RealGetenv);

struct CacheAndClient {
  runtime::NewCacheFunc new_cache;
  runtime::NewClientFunc new_client;
  // The adapters' reader of the cluster objects' controller records, which
  // seed who holds a name several entities share; bound to the manager's
  // API reader once the manager exists. Null without a session or drivers.
  std::shared_ptr<rde::adapter::shape::ClusterRecords> cluster_records;
  // The records of who holds each name, in the system namespace; bound to
  // the manager's cache and API reader once the manager exists. Null
  // without a session.
  std::shared_ptr<rde::adapter::shape::HolderRecords> holder_records;
  // Whether this process writes what the adapters' lists decide: with
  // leader election it is a standby until made to follow the manager's
  // IsLeader (once the manager exists), without it always leads.
  std::shared_ptr<rde::adapter::shape::Leadership> leadership;
  // The adapters' upkeep, a runnable that needs leadership: as it starts
  // each list that held a name back decides it at once, and the leftover
  // sweep and the look-ups of holders gone from the lists run beside the
  // polls (shape::Base::Sweep), until the context ends. Null without a
  // session.
  std::function<Result<void>(const Context&)> upkeep;
};

// The factories. With `session` (borrowed, outliving the manager) the kinds
// of "pellix.zorvane.com" are read from an informer cache over their entity
// adapters and written through them; the adapters are built here, once.
// Without, every request goes to the API server. The entity-store informers
// resync every `syncPeriod` (required with a session).
// `infrastructure`, the provider role's tracker (null in the tenant role),
// scopes and stamps the provider's kinds; it must outlive the manager.
// `drivers`, the role's driver registry (filled before the manager starts,
// outliving it), names the cluster objects of each kind whose controller
// records decide who holds a shared name; null: none decide.
// `leader_election`: the process writes nothing its lists decide until
// CacheAndClient::leadership follows the manager's leadership.
CacheAndClient NewCacheAndClientFunc(const pellix::v1alpha1::OperatorConfig& config, const std::string& cluster_name,
                                     const std::string& tenant_org_id, rde::client::Client* session,
                                     infra::Infrastructure* infrastructure = nullptr,
                                     const maravels::core::Registry* drivers = nullptr, bool leader_election = false);

}  // namespace mv::main
