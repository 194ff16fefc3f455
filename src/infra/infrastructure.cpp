#include "infra/infrastructure.h"

#include <chrono>

#include "bxr-apis/api/system/v1alpha1/bxr_system_config.h"
#include "com/log/log.h"
#include "com/timer.h"
#include "infra/bxr/client/utils/session.h"
#include "packaging/packaging/v1alpha1/package_install.h"
#include "client/client.h"
#include "client/errors.h"

namespace mv::infra {

namespace sys = bxrapis::api::system::v1alpha1;

Infrastructure::Infrastructure(Options opts)
    : system_namespace_(std::move(opts.system_namespace)),
      cluster_id_(std::move(opts.cluster_id)),
      logger_(log::Log.WithName("infrastructure")) {}

Result<std::unique_ptr<Infrastructure>> Infrastructure::New(const Context& ctx, Options opts,
                                                           runtime::Client& api_reader) {
  const std::string fixed = opts.infra_id;
  std::unique_ptr<Infrastructure> infra(new Infrastructure(std::move(opts)));
  if (!fixed.empty()) {
    infra->logger_.Info("use fixed infra id", "id", fixed);
    infra->id_ = fixed;
    infra->fixed_id_ = true;
    return infra;
  }
  if (auto r = infra->syncID(ctx, api_reader); !r) return Err(Wrap(r.error(), "unable to sync infra id"));
  if (infra->ID().empty()) infra->logger_.Info("infra id is empty, infra provisioning is not available for now");
  return infra;
}

std::string Infrastructure::ID() const {
  std::lock_guard l(lock_);
  return id_;
}

Result<void> Infrastructure::syncID(const Context& ctx, runtime::Client& c) {
  packaging::packaging::v1alpha1::PackageInstall pkgi;
  if (auto r = c.Get(ctx, {.namespace_ = system_namespace_, .name = std::string(kBXRInstallName)}, pkgi); !r) {
    if (IsNotFound(r.error())) return {};
    return Err(Wrap(r.error(), "failed to get BXR CO pkgi"));
  }
  if (!pkgi.status.generic_status.HasTrueCondition(kInstalledCondition)) {
    logger_.Info("BXR CO is not ready, waiting for BXR CO installed");
    return {};
  }
  sys::BxrSystemConfigList configs;
  if (auto r = c.List(ctx, configs); !r) {
    // Installed a moment ago: the client may not map the operator's kinds
    // yet, or maps them from a discovery older than the server's (a list
    // of a kind the server does not serve is a 404).
    if (runtime::IsNoMatchError(r.error()) || IsNotFound(r.error())) {
      logger_.Info("BxrSystemConfig is not served yet, waiting for BXR CO installed");
      return {};
    }
    return Err(Wrap(r.error(), "failed to list BxrSystemConfig"));
  }
  if (!configs.items || configs.items->empty()) {
    logger_.Info("there is no BxrSystemConfig resource found, waiting for BXR CO configued and syncing configs");
    return {};
  }
  const std::string id = configs.items->front().spec.bxr_provider_id;
  std::lock_guard l(lock_);
  if (id.empty()) {
    // An empty id would empty every infrastructure-scoped list at once, and
    // what follows those lists (deletions) with them.
    if (!id_.empty()) logger_.Info("Warning: the BXR reports an empty infrastructure id, keeping the current one", "id", id_);
    return {};
  }
  if (id != id_) logger_.Info("Infrastructure id is changing", "old", id_, "new", id);
  id_ = id;
  return {};
}

void Infrastructure::Pass(const Context& ctx, runtime::Client& client, rde::client::Client* session) {
  const auto step = [this, &ctx](const Result<void>& r, std::string_view message) {
    if (r) return;
    // A step cut short by the stop failed for no fault of its own.
    if (ctx.Err()) {
      logger_.V(1).Info(message, "reason", r.error().Message());
      return;
    }
    if (Is(r.error(), ErrBXRNotProvisioned) || Is(r.error(), bxr::client::utils::ErrBXRCONotInstalled)) {
      logger_.Info(message, "reason", r.error().Message());
      return;
    }
    logger_.Error(r.error(), message);
  };
  if (!fixed_id_) step(syncID(ctx, client), "Failed to sync infrastructure id");
  step(syncInfrastructurePolicy(ctx, client), "Failed to sync infrastructure policy");
  step(syncStorageLocation(ctx, client), "Failed to sync backup storage");
  step(triggerBexarHubVersionSync(ctx, client), "Failed to sync data service version");
  step(ensureBexarHubPolicyOnGateway(ctx, client), "Failed to ensure bexarhubpolicy on gateway");
  step(syncSMTPSettingStatus(ctx, client), "Failed to sync SMTP setting status");
  if (session != nullptr) step(cleanupStaleRDEs(ctx, *session), "Failed to cleanup stale RDEs");
}

Result<void> Infrastructure::RunSyncer(const Context& ctx, runtime::Client& client, rde::client::Client* session) {
  com::Ticker ticker(ctx, sync_interval_.chrono());
  // A pass is not cut short between its steps; requests in flight end with
  // the context.
  do {
    Pass(ctx, client, session);
  } while (ticker.Next(ctx));
  logger_.Info("Stopped infrastructure syncer");
  return {};
}

}  // namespace mv::infra
