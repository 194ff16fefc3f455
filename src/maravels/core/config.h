// Config is the settings record every driver is built with and keeps a copy
// of. Start-up fills it once: the three fixed names below and the rest from
// the operator's configuration file. A plain value.
//
// prometheus_password is a secret: never log a Config as a whole.
#pragma once

#include <string>
#include <string_view>

namespace mv::maravels::core {

// The fixed names start-up puts into Config.
inline constexpr std::string_view kImagePullSecret = "tzl-mv-image-creds";
inline constexpr std::string_view kCASecret = "tzl-mv-ca-key-pair";
inline constexpr std::string_view kPackageInstallServiceAccount = "tzl-mv-package-install";

struct Config {
  bool provider = false;                        // the process runs in the provider role
  std::string image_pull_secret;                // the image-pull secret the templates reference
  std::string registry_creds_secret_export;     // the exported registry-credentials secret
  std::string ca_secret;                        // the secret holding the CA key pair
  std::string package_install_service_account;  // service account of package installs
  std::string grafana_namespace;                // namespace of the dashboards' config maps
  std::string grafana_folder_path;              // dashboard folder
  std::string workloads_namespace;              // namespace of the tenants' workloads
  std::string prometheus_username;              // user of the metrics endpoint
  std::string prometheus_password;              // password of the metrics endpoint (secret)
  bool operator==(const Config&) const = default;
};

}  // namespace mv::maravels::core
