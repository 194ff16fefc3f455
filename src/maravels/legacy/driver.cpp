#include "maravels/legacy/driver.h"

namespace mv::maravels::legacy {

com::TextTemplate::Data Driver::CommonTemplateKeys(std::string_view ns, std::string_view name,
                                                   std::string_view version) const {
  return {
      {std::string(kKeyName), std::string(name)},
      {std::string(kKeyNamespace), std::string(ns)},
      {std::string(kKeyPackageVersion), std::string(version)},
      {std::string(kKeyPackageInstallServiceAccount), config_.package_install_service_account},
      {std::string(kKeyGrafanaNamespace), config_.grafana_namespace},
      {std::string(kKeyGrafanaFolderPath), config_.grafana_folder_path},
  };
}

Result<std::vector<std::string>> Driver::Manifests(const Context& ctx, std::string_view ns, std::string_view name,
                                                   std::string_view version,
                                                   const std::map<std::string, std::string>& /*values*/,
                                                   std::string_view /*repository_image*/) const {
  com::TextTemplate::Data data = CommonTemplateKeys(ns, name, version);
  if (auto r = AddTemplateKeys(ctx, data); !r) return Err(r.error());
  return template_.Render(data);
}

Result<std::vector<core::GrafanaDashboard>> Driver::GrafanaDashboards(const kube::Unstructured& /*current*/) const {
  return template_.dashboards();
}

}  // namespace mv::maravels::legacy
