#include "rde/adapter/mvconfig/mvconfig.h"

#include <nlohmann/json.hpp>

#include "apis/pellix/v1alpha1/config.h"

namespace mv::rde::adapter::mvconfig {

namespace v1alpha1 = pellix::v1alpha1;

namespace {

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Client::Client(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name)
    : Base(shape::KindOf<v1alpha1::MVConfig>(v1alpha1::MVConfigGVK, "mvConfig", ""), rdecli, watch_interval),
      repository_name_(std::move(repository_name)),
      artifacts_(holders_.AddHoldings(std::string(shape::tables::kMVConfigArtifacts))) {
  holders_.SplitNamesakes(/*fixed_namespace=*/true);
}

std::shared_ptr<Client> New(client::Client& rdecli, Duration watch_interval, RepositoryNameFunc repository_name) {
  return std::make_shared<Client>(rdecli, watch_interval, std::move(repository_name));
}

std::vector<shape::HolderKey> Client::artifacts(const shape::DefinedEntity& e) const {
  std::vector<shape::HolderKey> out;
  if (!e.Entity.has_value() || !e.Entity.value().is_object()) return out;
  const nlohmann::json& content = e.Entity.value();
  auto spec = content.find("spec");
  if (spec == content.end() || !spec->is_object()) return out;
  auto list = spec->find("artifacts");
  if (list == spec->end() || !list->is_array()) return out;
  bool charts = false;
  for (const nlohmann::json& a : *list) {
    if (!a.is_object()) continue;
    const std::string type = Text(a, "type");
    if (type == v1alpha1::kArtifactPackageRepository) {
      const std::string name = Text(a, "name");
      out.push_back({"repository", repository_name_ ? repository_name_(name) : name});
    } else if (type == v1alpha1::kArtifactChartRepository && !charts) {
      // Its packages are named by the type's package, whatever the chart.
      out.push_back({"charts", Text(*spec, "solutionType")});
      charts = true;
    }
  }
  return out;
}

Result<std::unique_ptr<informer::cache::List>> Client::ListObjects(const Context& ctx) {
  return ListConverted(
      ctx, {.things = {.holdings = &artifacts_,
                       .wants = [this](const shape::DefinedEntity& e) { return artifacts(e); },
                       .note = [](const shape::DefinedEntity&, const shape::HolderKey& k) {
                         return shape::LeftAlone(shape::kReasonHeldByAnother,
                                                 (k.space == "charts" ? "the chart packages of maravel type " + k.name + " are"
                                                                      : "the package repository " + k.name + " is") +
                                                     " steered by another MVConfig; this one is left alone");
                       }}});
}

Result<std::unique_ptr<informer::cache::WatchInterface>> Client::Watch(const Context& ctx,
                                                                        const informer::cache::ListOptions&) {
  return StartWatch(ctx);
}

}  // namespace mv::rde::adapter::mvconfig
