// Driver is the frame every in-cluster driver shares: it holds the manager's
// client and a copy of the driver settings, answers the constant operations
// from the driver's DriverSpec and its package's InstallationTemplate, and
// renders that template (Manifests) with the six common keys plus the
// driver's own. A driver derives from it and overrides what its engine
// offers; everything else falls through to EmptySolution.
//
//   class mySolution final : public legacy::Driver {
//    public:
//     mySolution(runtime::Client& c, const core::Config& cfg) : Driver(c, cfg, kSpec, Template()) {}
//    protected:
//     Result<void> AddTemplateKeys(const Context&, com::TextTemplate::Data& d) const override { ... }
//   };
//
// Building a driver only stores its arguments; it reads and contacts nothing.
// Operations are const and hold no mutable state, so a driver may be called
// from any controller at any time. Borrows the client and the template,
// which must outlive the driver (the template is process-wide data).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/text_template.h"
#include "maravels/core/config.h"
#include "maravels/legacy/installation_template.h"
#include "maravels/legacy/pod_match.h"
#include "maravels/legacy/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::legacy {

// The template keys every driver fills.
inline constexpr std::string_view kKeyName = "Name";
inline constexpr std::string_view kKeyNamespace = "Namespace";
inline constexpr std::string_view kKeyPackageVersion = "PackageVersion";
inline constexpr std::string_view kKeyPackageInstallServiceAccount = "PackageInstallServiceAccount";
inline constexpr std::string_view kKeyGrafanaNamespace = "GrafanaNamespace";
inline constexpr std::string_view kKeyGrafanaFolderPath = "GrafanaFolderPath";

// The constants of one driver.
struct DriverSpec {
  std::string type;  // the maravel type name, also the template's name
  meta::GroupVersionKind main_gvk;
  std::string system_namespace;  // where the engine operator runs
  std::pair<std::string, int32_t> app_protocol;
  std::pair<std::string, int32_t> app_protocol_secure;
  std::string deletion_propagation = std::string(kForeground);
  PodMatch pod_match;
};

class Driver : public EmptySolution {
 public:
  Driver(runtime::Client& client, const core::Config& config, DriverSpec spec, const InstallationTemplate& tmpl)
      : client_(client), config_(config), spec_(std::move(spec)), template_(tmpl) {}

  // core::Solution
  const kube::builtin::ClusterRole& ClusterRole() const override { return template_.cluster_role(); }
  meta::GroupVersionKind MainGVK() const override { return spec_.main_gvk; }
  // Renders the template for the MVProvisioning ns/name; `values` and the
  // repository image are not used by in-cluster drivers. A failure of
  // AddTemplateKeys or of the template engine is returned unchanged.
  Result<std::vector<std::string>> Manifests(const Context& ctx, std::string_view ns, std::string_view name,
                                             std::string_view version, const std::map<std::string, std::string>& values,
                                             std::string_view repository_image) const override;
  std::string PackageRefName() const override { return template_.package_ref_name(); }
  std::string SystemNamespace() const override { return spec_.system_namespace; }
  std::string Type() const override { return spec_.type; }

  // Solution
  std::pair<std::string, int32_t> AppProtocol() const override { return spec_.app_protocol; }
  std::pair<std::string, int32_t> AppProtocolSecure() const override { return spec_.app_protocol_secure; }
  std::string DeletionPropagation() const override { return spec_.deletion_propagation; }
  // The template's dashboards, whatever the resource.
  Result<std::vector<core::GrafanaDashboard>> GrafanaDashboards(const kube::Unstructured& current) const override;
  std::pair<bool, std::string> IsPodMatched(const std::map<std::string, std::string>& labels) const override {
    return MatchPod(spec_.pod_match, labels);
  }

 protected:
  // Adds the driver's own template keys to the six common ones.
  [[nodiscard]] virtual Result<void> AddTemplateKeys(const Context& /*ctx*/, com::TextTemplate::Data& /*data*/) const {
    return {};
  }
  // The six common keys for the provisioning ns/name and `version`.
  com::TextTemplate::Data CommonTemplateKeys(std::string_view ns, std::string_view name,
                                             std::string_view version) const;

  // Every object of `kind` in every namespace (through the manager's client).
  // Fails with "failed to list provisioned versions of <what>: <cause>".
  [[nodiscard]] Result<std::vector<kube::Unstructured>> ListEngineObjects(const Context& ctx,
                                                                          const meta::GroupVersionKind& kind,
                                                                          std::string_view what) const;
  // Whether an object of the main kind exists in any namespace; a kind the
  // cluster does not serve counts as none. Fails as ListEngineObjects does,
  // naming the main kind.
  [[nodiscard]] Result<bool> AnyMainResource(const Context& ctx) const;
  // Keeps the Secret `name` of the workloads namespace that an organisation's
  // configuration gives the engine. With `entries`: created, or updated so
  // that it holds them (its other entries stay); "failed to CreateOrUpdate:
  // <cause>". Without: deleted, unless it is absent or a main resource still
  // exists; "failed to get Secret: <cause>", "failed to delete Secret:
  // <cause>", or AnyMainResource's failure as it came.
  [[nodiscard]] Result<void> SyncOrgSecret(const Context& ctx, std::string_view name,
                                           const std::map<std::string, std::vector<uint8_t>>& entries) const;

  runtime::Client& client() const { return client_; }
  const core::Config& config() const { return config_; }
  const InstallationTemplate& installation_template() const { return template_; }

 private:
  runtime::Client& client_;                // borrowed; constant after construction
  const core::Config config_;              // a copy of the settings built at start
  const DriverSpec spec_;
  const InstallationTemplate& template_;  // process-wide, read-only
};

}  // namespace mv::maravels::legacy
