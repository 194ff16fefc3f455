/*
 * Implements the work in-cluster drivers share: rendering the installation template and keeping a
 * Secret that comes from an organisation's configuration. Manifests gathers the common keys, lets
 * the driver add its own through AddTemplateKeys, then renders. SyncOrgSecret writes the Secret
 * while there are entries; without them it asks AnyMainResource, which lists through
 * ListEngineObjects, whether the engine still needs it.
 */
#include "maravels/legacy/driver.h"

#include "client/client.h"
#include "client/errors.h"
#include "kube/builtin/core.h"
#include "kube/unstructured.h"
#include "runtime/create_or_update.h"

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
  // Runs after the common keys are filled, so a driver can also replace one of them.
  if (auto r = AddTemplateKeys(ctx, data); !r) return Err(r.error());
  return template_.Render(data);
}

Result<std::vector<core::GrafanaDashboard>> Driver::GrafanaDashboards(const kube::Unstructured& /*current*/) const {
  return template_.dashboards();
}

Result<std::vector<kube::Unstructured>> Driver::ListEngineObjects(const Context& ctx,
                                                                   const meta::GroupVersionKind& kind,
                                                                   std::string_view what) const {
  meta::GroupVersionKind list_kind = kind;
  // Lists are requested under their own kind: Kafka becomes KafkaList.
  list_kind.kind += "List";
  kube::UnstructuredList list(list_kind);
  if (auto r = client_.List(ctx, list); !r) {
    return Err(Wrap(r.error(), "failed to list provisioned versions of " + std::string(what)));
  }
  return std::move(list.items);
}

Result<bool> Driver::AnyMainResource(const Context& ctx) const {
  auto items = ListEngineObjects(ctx, spec_.main_gvk, spec_.main_gvk.kind);
  if (!items) {
    // The kind is missing while its operator is not installed, and then no resource of it can
    // exist. Other failures are passed on, so an unreachable server is not read as "none".
    if (runtime::IsNoMatchError(items.error())) return false;
    return Err(items.error());
  }
  return !items->empty();
}

Result<void> Driver::SyncOrgSecret(const Context& ctx, std::string_view name,
                                   const std::map<std::string, std::vector<uint8_t>>& entries) const {
  kube::builtin::Secret secret;
  secret.metadata.namespace_ = config_.workloads_namespace;
  secret.metadata.name = std::string(name);
  if (!entries.empty()) {
    auto r = runtime::CreateOrUpdate(ctx, client_, secret, [&]() -> Result<void> {
      // Sets the given keys one by one instead of assigning the map, which would drop entries
      // stored under other keys.
      for (const auto& [key, value] : entries) secret.data[key] = value;
      return {};
    });
    if (!r) return Err(Wrap(r.error(), "failed to CreateOrUpdate"));
    return {};
  }
  // Looking up the Secret first spares the search across namespaces when there is nothing to
  // delete.
  if (auto r = client_.Get(ctx, {secret.metadata.namespace_, secret.metadata.name}, secret); !r) {
    if (IsNotFound(r.error())) return {};
    return Err(Wrap(r.error(), "failed to get Secret"));
  }
  auto exists = AnyMainResource(ctx);
  // When the search fails, the Secret stays, as the engine may still be using it.
  if (!exists) return Err(exists.error());
  if (*exists) return {};  // the engine still uses it
  // Not found is a success here: the Secret may have been deleted since the Get above.
  if (auto r = client_.Delete(ctx, secret); !r && !IsNotFound(r.error())) {
    return Err(Wrap(r.error(), "failed to delete Secret"));
  }
  return {};
}

}  // namespace mv::maravels::legacy
