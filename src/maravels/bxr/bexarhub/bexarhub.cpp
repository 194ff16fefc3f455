#include "maravels/bxr/bexarhub/bexarhub.h"

#include <string>

#include "maravels/core/installation_template.h"

namespace mv::maravels::bxr::bexarhub {

namespace {

const core::InstallationTemplate& Template() {
  static const core::InstallationTemplate t =
      core::InstallationTemplate::MustLoad({.name = std::string(kType), .raw = provisioningTemplateRaw});
  return t;
}

// The value of `key` ("" when missing) with Windows line ends made plain
// line feeds.
std::string Value(const std::map<std::string, std::string>& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return "";
  std::string v = it->second;
  for (size_t at = v.find("\r\n"); at != std::string::npos; at = v.find("\r\n", at)) v.erase(at, 1);
  return v;
}

class bxrSolution final : public EmptySolution {
 public:
  bxrSolution(runtime::Client& client, const core::Config& config) : client_(client), config_(config) {}

  // core::Solution
  // Every value reaches "values.yml" inside a double-quoted YAML string with
  // its line breaks, quotes and backslashes escaped (the template's quoting),
  // so a multi-line root certificate stays one line and reads back whole,
  // and no value can add keys or documents.
  Result<std::vector<std::string>> Manifests(const Context&, std::string_view ns, std::string_view name,
                                             std::string_view version, const std::map<std::string, std::string>& values,
                                             std::string_view repository_image) const override {
    const std::string image = ImageName(repository_image);
    return Template().Render({
        {"Name", std::string(name)},
        {"Namespace", std::string(ns)},
        {"PackageVersion", std::string(version)},
        {"PackageInstallServiceAccount", config_.package_install_service_account},
        {"DockerRegistrySecretName", config_.registry_creds_secret_export},
        {"ImageName", image},
        {"ImageTag", ImageTag(version)},
        {"ValueBXRUser", Value(values, kValueUser)},
        {"ValueBXRPassword", Value(values, kValuePassword)},
        {"ValueBXREndpoint", Value(values, kValueEndpoint)},
        {"ValueRootCA", Value(values, kValueRootCA)},
    });
  }
  std::string PackageRefName() const override { return Template().package_ref_name(); }
  std::string SystemNamespace() const override { return std::string(kSystemNamespace); }
  std::string Type() const override { return std::string(kType); }

 private:
  runtime::Client& client_;  // borrowed; kept as every driver keeps it
  const core::Config config_;
};

}  // namespace

std::string ImageName(std::string_view repository_image) {
  const size_t slash = repository_image.rfind('/');
  const std::string_view head = slash == std::string_view::npos ? "" : repository_image.substr(0, slash + 1);
  return std::string(head) + "consumption-operator";
}

std::string ImageTag(std::string_view version) {
  static constexpr std::string_view kMarker = "+zorvane";
  std::string tag(version);
  for (size_t at = tag.find(kMarker); at != std::string::npos; at = tag.find(kMarker, at)) tag.erase(at, kMarker.size());
  return tag;
}

std::unique_ptr<Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<bxrSolution>(client, config);
}

}  // namespace mv::maravels::bxr::bexarhub
