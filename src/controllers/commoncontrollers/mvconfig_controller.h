// MVConfigReconciler keeps what an MVConfig (one per maravel type, and
// "Essentials" for the operator itself) asks of the cluster: the registry
// credentials Secret in step with its dockerConfig, the SecretExport of that
// Secret reaching the namespace of the type's engine operator, one
// PackageRepository per "PackageRepository" artifact (under a version cap per
// type), one Package per chart version a "ChartRepository" artifact's index
// lists, and no PackageRepository of this configuration that it no longer
// names. Each PackageRepository and Package it writes records the
// configuration as its controller ("tzl-mv-meta/owner-references", its uid
// the entity's id in the entity store), which is what seeds who holds an
// artifact when no holder record says. It writes nothing into the
// MVConfig, and deleting one removes nothing.
//
//   commoncontrollers::MVConfigReconciler r(mgr.GetClient(), drivers, config.system_namespace,
//                                           config.registry_creds_secret);
//   if (auto s = r.SetupWithManager(mgr); !s) ...   // r must outlive the manager
//
// Reconcile never asks for a timed requeue; an error is retried with
// back-off, and the steps done before it stay done. Drivers come from the
// process-wide registry. Called by the controller's one worker only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apis/meta/owner_annotation.h"
#include "apis/pellix/v1alpha1/config.h"
#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/http/client.h"
#include "com/log/logger.h"
#include "controllers/commoncontrollers/chart_index.h"
#include "controllers/labels.h"
#include "maravels/core/registry.h"
#include "maravels/core/solution.h"
#include "runtime/manager.h"
#include "runtime/reconcile.h"

namespace mv::packaging::datapackaging::v1alpha1 {
class Package;
}

namespace mv::controllers::commoncontrollers {

// The solution type of the configuration that belongs to no driver.
inline constexpr std::string_view kEssentials = "Essentials";
// On every PackageRepository and Package the configuration controller writes.
inline constexpr std::string_view kAnnotationMVConfigRef = "tzl-mv-meta/mvconfig-ref";
using controllers::kCreatedByValue;
using controllers::kLabelCreatedBy;

class MVConfigReconciler final : public runtime::Reconciler {
 public:
  // Borrows `client` (the manager's), which must outlive this.
  MVConfigReconciler(runtime::Client& client, const maravels::core::Registry& drivers, std::string system_namespace,
                     std::string registry_sec_name);

  [[nodiscard]] Result<runtime::ReconcileResult> Reconcile(const Context& ctx, const runtime::Request& req) override;

  // The controller of MVConfig ("mvconfig", one worker, panic recovery, the
  // default rate limiter), also woken by PackageRepositories that carry
  // "tzl-mv-meta/mvconfig-ref" (the annotation names the configuration).
  [[nodiscard]] Result<void> SetupWithManager(runtime::Manager& mgr);

  // The index fetch's limits (30 s, 16 MiB unless changed here).
  void SetChartIndexLimitsForTest(ChartIndexLimits limits);

 private:
  Result<void> reconcileMVConfig(const Context& ctx, const log::Logger& log, const pellix::v1alpha1::MVConfig& cfg,
                                 const maravels::core::Solution* driver);
  Result<void> syncPackageRepo(const Context& ctx, const log::Logger& log, const meta::OwnerReference& cfg,
                               const pellix::v1alpha1::Artifact& artifact);
  Result<void> syncChartRepo(const Context& ctx, const log::Logger& log, const meta::OwnerReference& cfg,
                             const std::string& pkg_ref_name, const pellix::v1alpha1::Artifact& artifact);
  Result<void> removePackageRepos(const Context& ctx, const log::Logger& log, const std::set<std::string>& wanted,
                                  const std::string& cfg_name);
  void buildPackageFromChart(packaging::datapackaging::v1alpha1::Package& pkg, const std::string& pkg_ref_name,
                             const meta::OwnerReference& cfg, const std::string& repo_url,
                             const ChartEntry& entry) const;

  runtime::Client& client_;  // borrowed; constant after construction
  const std::string system_namespace_;
  const std::string registry_sec_name_;
  std::unique_ptr<com::http::Client> http_;  // null when it could not be built (the error is kept)
  std::optional<Error> http_error_;
  log::Logger logger_;  // set by SetupWithManager, before the worker starts
  const maravels::core::Registry& drivers_;  // borrowed; the drivers by type
};

// Whether a "PackageRepository" artifact's image tag is within the version
// cap of the solution type ("MySQL" 1.10.1, "Postgres" 1.14.0; other types
// and other artifact types have none). The tag must be the second of
// exactly two ":"-separated parts and a lenient version ("v1.10" is 1.10.0).
[[nodiscard]] Result<bool> VerifyArtifactPkgrVersion(std::string_view solution_type,
                                                     const pellix::v1alpha1::Artifact& artifact);
// Whether the tag of `image` is at most `cap`; "failed to get the pkgr
// version from url <image>" unless the image splits into two parts at ":".
[[nodiscard]] Result<bool> PkgrVersionValid(std::string_view image, std::string_view cap);

// A copy for logs: every registry entry of dockerConfig.auths blanked (the
// hosts stay), the HttpHeaders values blanked, as they can carry tokens, and
// the passwords of chart repository addresses masked.
pellix::v1alpha1::MVConfig RedactMVConfig(const pellix::v1alpha1::MVConfig& cfg);

}  // namespace mv::controllers::commoncontrollers
