/*
 * Implements the MongoDB driver as a set of overrides on Driver, which receives the fixed Spec and
 * the parsed Template. A tenant's resource passes through ValidateResource and Mutate, and its
 * spec and status are read back by the const readers, which take everything from the object they
 * are given. Organisation settings take another path: DataConfig filters them, then
 * handleConfigMap and handleSecret bring the stored objects into line, with an empty set meaning
 * removal. AddTemplateKeys supplies the values the installation template is rendered with. The
 * driver adds no fields of its own, so each call works from its arguments, the settings and the
 * cluster.
 */
#include "maravels/legacy/mongodb/mongodb.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "com/base64.h"
#include "com/utf8.h"
#include "kube/builtin/core.h"
#include "maravels/legacy/driver.h"
#include "maravels/legacy/fields.h"
#include "maravels/legacy/host_port.h"
#include "maravels/legacy/mutations.h"
#include "maravels/legacy/phase_conditions.h"
#include "runtime/create_or_update.h"

namespace mv::maravels::legacy::mongodb {

using nlohmann::json;

namespace {

constexpr std::string_view kInstanceLabel = "Cluster";
constexpr std::string_view kCAEntry = "ca.crt";
constexpr std::string_view kStandalone = "Standalone";

using Data = std::map<std::string, std::string>;

// A function-local static is initialised under the language's own guard, so concurrent first calls
// still parse once, and the returned reference stays valid afterwards.
const InstallationTemplate& Template() {
  static const InstallationTemplate t = InstallationTemplate::MustLoad({.name = std::string(kType),
                                                                        .raw = provisioningTemplateRaw,
                                                                        .instance_label = kInstanceLabel,
                                                                        .left_delim = kAngleLeftDelim,
                                                                        .right_delim = kAngleRightDelim});
  return t;
}

// The pod rule reads the instance name from the "app" label less one of the listed suffixes:
// "db1-svc" belongs to the instance "db1".
DriverSpec Spec() {
  return {
      .type = std::string(kType),
      .main_gvk = gvkMongodb(),
      .system_namespace = std::string(kSystemNamespace),
      .app_protocol = {"mongodb", 27017},
      .app_protocol_secure = {"mongodb", 27017},
      .deletion_propagation = "Background",
      .pod_match = {.label = "controller",
                    .value = "mongodb-enterprise-operator",
                    .instance_label = "app",
                    .instance_suffixes = {"-svc", "-sh", "-cs"}},
  };
}

// Makes a missing setting an empty text, so that writing it replaces an older value instead of
// leaving that value in place.
std::string ValueOrEmpty(const Data& d, std::string_view key) {
  auto it = d.find(std::string(key));
  return it == d.end() ? std::string() : it->second;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The stored object into `obj`: true when found, false when absent.
Result<bool> Read(const Context& ctx, runtime::Client& client, kube::Object& obj) {
  // The lookup key comes from the object itself, so namespace and name must be filled in before
  // the call, as Named does.
  const meta::ObjectMeta& md = obj.GetMetadata();
  if (auto r = client.Get(ctx, {md.namespace_, md.name}, obj); !r) {
    if (IsNotFound(r.error())) return false;
    return Err(r.error());
  }
  return true;
}

// Deletes `obj`; one already gone counts as deleted.
Result<void> Remove(const Context& ctx, runtime::Client& client, kube::Object& obj) {
  if (auto r = client.Delete(ctx, obj); !r && !IsNotFound(r.error())) return Err(r.error());
  return {};
}

// Gives an object that carries nothing but its key, ready to be read, deleted or filled by
// CreateOrUpdate.
template <class T>
T Named(std::string_view ns, std::string_view name) {
  T obj;
  obj.metadata.namespace_ = std::string(ns);
  obj.metadata.name = std::string(name);
  return obj;
}

class mongoSolution final : public Driver {
 public:
  mongoSolution(runtime::Client& client, const core::Config& config) : Driver(client, config, Spec(), Template()) {}

  // core::Solution
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured& current) const override {
    return mongodbConditions(current);
  }

  Result<std::optional<core::EngineVersion>> EngineVersion(const Context& /*ctx*/,
                                                           const kube::Unstructured& current) const override {
    return EngineVersionAt(current.Content(), {"status", "version"});
  }

  // Solution
  std::vector<kube::Unstructured> DataObjects() const override {
    // These are the three objects that handleConfigMap and handleSecret maintain, given by kind,
    // namespace and name without content. An object added there has to be added here too.
    const std::string& ns = config().workloads_namespace;
    std::vector<kube::Unstructured> out;
    for (const auto& [kind, name] : {std::pair{"ConfigMap", kProjectConfigMap}, std::pair{"ConfigMap", kOpsManagerCAConfigMap},
                                     std::pair{"Secret", kAPIKeySecret}}) {
      kube::Unstructured u(meta::GroupVersionKind{"", "v1", kind});
      u.GetMetadata().namespace_ = ns;
      u.GetMetadata().name = std::string(name);
      out.push_back(std::move(u));
    }
    return out;
  }

  Result<void> DataConfig(const Context& ctx, const Data& data) const override {
    // What counts below is whether kept is empty, not data: settings that hold just "LicenseKey"
    // lead to removal. The ConfigMaps go first, so a certificate that does not decode ends the
    // call before the Secret is written.
    Data kept;
    for (const auto& [key, value] : data) {
      if (key.starts_with(kOpsManagerPrefix)) kept.emplace(key, value);
    }
    if (auto r = handleConfigMap(ctx, kept); !r) return r;
    return handleSecret(ctx, kept);
  }

  Result<std::vector<std::string>> ExternalDomains(const kube::Unstructured& current) const override {
    // The full path names the list in errors about its shape, the shorter label is for errors in
    // its values. An item {"ext": "db1-0.example.com:27017"} gives "db1-0.example.com".
    return HorizonHosts(current.Content(), {"spec", "connectivity", "replicaSetHorizons"},
                        "spec.connectivity.replicaSetHorizons", "spec.replicaSetHorizons");
  }

  // A standalone deployment has no replica set to show.
  Result<std::vector<core::GrafanaDashboard>> GrafanaDashboards(const kube::Unstructured& current) const override {
    // Two layers are unwrapped: the Result fails when spec.type is not a text, and the optional
    // inside it is empty when the field is absent.
    auto type = deploymentType(current);
    if (!type) return Err(type.error());
    if (!*type) return Err("spec.type format error");
    if (**type == kStandalone) return std::vector<core::GrafanaDashboard>{};
    return installation_template().dashboards();
  }

  Result<ManagementEndpoint> Management(const Context& /*ctx*/, const kube::Unstructured& current) const override {
    // A resource that reports no link yet gives an empty url, not an error.
    return ManagementEndpoint{.url = StringOrEmpty(current.Content(), {"status", "link"})};
  }

  Result<void> Mutate(const NamespacedName& /*nn*/, kube::Unstructured& object) const override {
    // Objects of other kinds are passed in as well and must come out unchanged.
    if (object.GroupVersionKind() != gvkMongodb()) return {};
    json& tree = object.MutableContent();
    // A non-empty prefix is the sign that TLS is in use. The cluster's CA is then set without
    // looking for a value of the tenant's, unlike the two defaults below.
    if (!StringOrEmpty(tree, {"spec", "security", "certsSecretPrefix"}).empty()) {
      if (auto r = kube::SetNestedString(tree, kCAConfigMap, {"spec", "security", "tls", "ca"}); !r) {
        return Err(Wrap(r.error(), "failed to set customCa of MongoDB"));
      }
    }
    // Yields a pointer into tree, so the assignments below change the object itself. A missing
    // spec and a spec of another type give different errors.
    auto spec = RequireMap(tree, {"spec"}, "spec", "spec field not found");
    if (!spec) return Err(spec.error());
    // What the tenant gave stays, whatever it holds.
    if (!(*spec)->contains("opsManager")) {
      (**spec)["opsManager"] = {{"configMapRef", {{"name", std::string(kProjectConfigMap)}}}};
    }
    if (!(*spec)->contains("credentials")) (**spec)["credentials"] = std::string(kAPIKeySecret);
    // Here the tenant's value does not stay: the metrics credentials are replaced, so that they
    // match the password Secret the template installs.
    return SetMetricsCredentials(tree, config().prometheus_username, kPrometheusPasswordSecret);
  }

  // Every status pass reads spec.type for the dashboards: a resource without
  // one is refused before anything is applied.
  Result<void> ValidateResource(const kube::Unstructured& resource) const override {
    auto type = deploymentType(resource);
    if (!type) return Err(type.error());
    if (!*type) return Err("spec.type of the MongoDB resource is required (Standalone, ReplicaSet or ShardedCluster)");
    return {};
  }

 protected:
  // The CA text goes in as it is: rendering escapes every value for its
  // double-quoted YAML string, line feeds included.
  Result<void> AddTemplateKeys(const Context& ctx, com::TextTemplate::Data& data) const override {
    auto secret = Named<kube::builtin::Secret>(config().workloads_namespace, config().ca_secret);
    if (auto r = client().Get(ctx, {secret.metadata.namespace_, secret.metadata.name}, secret); !r) {
      return Err(Wrap(r.error(), "unable to get secret of " + config().ca_secret));
    }
    auto ca = secret.data.find(std::string(kCAEntry));
    // An empty entry is treated like a missing one; otherwise the installation would go ahead with
    // a CA ConfigMap that holds no certificate.
    if (ca == secret.data.end() || ca->second.empty()) {
      return Err("unable to get ca.crt from secret " + config().ca_secret);
    }
    data["ImagePullSecret"] = config().image_pull_secret;
    data["WorkloadsNamespace"] = config().workloads_namespace;
    // The typed Secret holds the entry already decoded from base64, so what is checked and passed
    // on is the certificate text itself.
    auto ca_text = com::Text(ca->second, "ca.crt of secret " + config().ca_secret);
    if (!ca_text) return Err(ca_text.error());
    data["CustomCA"] = std::move(*ca_text);
    data["PrometheusPassword"] = config().prometheus_password;
    return {};
  }

 private:
  // spec.type, nullopt when absent; "failed to get spec.type: ..." when it
  // is not a text.
  static Result<std::optional<std::string>> deploymentType(const kube::Unstructured& resource) {
    auto type = kube::NestedString(resource.Content(), {"spec", "type"});
    if (!type) return Err(Wrap(type.error(), "failed to get spec.type"));
    return std::move(*type);
  }

  // The project ConfigMap and the Ops Manager CA ConfigMap.
  Result<void> handleConfigMap(const Context& ctx, const Data& d) const {
    // Both objects are read before either is changed, so a failed read leaves them as they were.
    // The two found flags then decide what there is to delete.
    const std::string& ns = config().workloads_namespace;
    auto project = Named<kube::builtin::ConfigMap>(ns, kProjectConfigMap);
    auto project_found = Read(ctx, client(), project);
    if (!project_found) return Err(Wrap(project_found.error(), "failed to get ConfigMap"));
    auto ca_map = Named<kube::builtin::ConfigMap>(ns, kOpsManagerCAConfigMap);
    auto ca_found = Read(ctx, client(), ca_map);
    if (!ca_found) return Err(Wrap(ca_found.error(), "failed to get ConfigMap"));

    if (d.empty()) {
      // The check covers all namespaces, not just the workloads one: a single MongoDB resource
      // anywhere keeps the ConfigMaps in place.
      auto exists = AnyMainResource(ctx);
      if (!exists) return Err(exists.error());
      if (*exists) return {};  // the engine still uses them
      // Should the object vanish between Read and this step, Remove still reports success.
      if (*ca_found) {
        if (auto r = Remove(ctx, client(), ca_map); !r) return Err(Wrap(r.error(), "failed to delete CA ConfigMap"));
      }
      if (*project_found) {
        if (auto r = Remove(ctx, client(), project); !r) return Err(Wrap(r.error(), "failed to delete ConfigMap"));
      }
      return {};
    }

    // Stays empty when no certificate is given, and that emptiness later decides whether the
    // project keeps its two SSL entries.
    std::string ca;
    if (auto it = d.find(std::string(kKeySslMMSCA)); it != d.end()) {
      // Decoding and the text check come before the first write, so a bad certificate changes
      // neither ConfigMap.
      auto decoded = com::Base64Decode(it->second);
      if (!decoded) return Err(Wrap(decoded.error(), "invalid certificate format"));
      auto text = com::Text(*decoded, kKeySslMMSCA);
      if (!text) return Err(Wrap(text.error(), "invalid certificate format"));
      ca = std::move(*text);
      // The CA map is written before the project that names it, so the project does not point at a
      // map still to be created. Setting one key leaves other entries of an existing map alone.
      auto r = runtime::CreateOrUpdate(ctx, client(), ca_map, [&]() -> Result<void> {
        ca_map.data["mms-ca.crt"] = ca;
        return {};
      });
      if (!r) return Err(Wrap(r.error(), "failed to create CA ConfigMap"));
    }
    auto r = runtime::CreateOrUpdate(ctx, client(), project, [&]() -> Result<void> {
      // With OpsManager_BaseUrl given and no OpsManager_OrgId, orgId is written as "", even over
      // an earlier value.
      project.data["baseUrl"] = ValueOrEmpty(d, kKeyBaseUrl);
      project.data["orgId"] = ValueOrEmpty(d, kKeyOrgId);
      if (!ca.empty()) {
        project.data["sslMMSCAConfigMap"] = std::string(kOpsManagerCAConfigMap);
        project.data["sslRequireValidMMSServerCertificates"] = "true";
      } else {
        // The callback edits the stored data, so entries from an earlier certificate would remain
        // without this. The CA map itself is left in place.
        project.data.erase("sslMMSCAConfigMap");
        project.data.erase("sslRequireValidMMSServerCertificates");
      }
      return {};
    });
    if (!r) return Err(Wrap(r.error(), "failed to CreateOrUpdate"));
    return {};
  }

  // The Ops Manager API-key Secret.
  Result<void> handleSecret(const Context& ctx, const Data& d) const {
    std::map<std::string, std::vector<uint8_t>> entries;
    // With any setting present both entries are written, an absent key as zero bytes. With none,
    // entries stays empty, which asks SyncOrgSecret for the removal; the Secret too stays while a
    // MongoDB resource exists.
    if (!d.empty()) {
      entries = {{"publicKey", Bytes(ValueOrEmpty(d, kKeyPublicKey))},
                 {"privateKey", Bytes(ValueOrEmpty(d, kKeyPrivateKey))}};
    }
    return SyncOrgSecret(ctx, kAPIKeySecret, entries);
  }
};

}  // namespace

meta::GroupVersionKind gvkMongodb() { return {"mongodb.com", "v1", "MongoDB"}; }

std::unique_ptr<legacy::Solution> New(runtime::Client& client, const core::Config& config) {
  return std::make_unique<mongoSolution>(client, config);
}

std::vector<meta::Condition> mongodbConditions(const kube::Unstructured& mongodb) {
  // The phase must match exactly: "Running" gives "True" with MongoDBAvailable, while "running" or
  // "Failed" gives "False" with MongoDBUnavailable.
  static constexpr PhaseRule kPhases{
      .running = "Running", .available_reason = "MongoDBAvailable", .unavailable_reason = "MongoDBUnavailable"};
  return ReadyFromStatusPhase(kPhases, mongodb.Content());
}

}  // namespace mv::maravels::legacy::mongodb
