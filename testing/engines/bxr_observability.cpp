// The BXR's log bundles and metrics targets as the BXR handles them, while
// their kinds are served.
//
// A LogBundle collects the logs of the cluster its spec.targetRef names
// (kind MySQLCluster or PostgresCluster, in its namespace): without that
// cluster it reports "Ready" False, "TargetNotFound"; otherwise it records
// collectionStartedAt and "Ready" False, "Collecting", and after a delay the
// Secret "<name>-logs" (the bundle's download link and token, owned by the
// bundle), collectionCompletedAt, expiresAt (completion plus
// spec.retentionPeriod, 24 hours without one), logSecretRef and "Ready"
// True, "Collected".
//
// A MetricsTarget is "Ready" True, "Configured" while everything it refers to
// is there and usable: the credentials Secret of type
// "kubernetes.io/basic-auth" with "username" and "password", the trust-bundle
// ConfigMap with "tls.crt", the client-certificate Secret with "tls.crt" and
// "tls.key"; otherwise "Ready" False, "InvalidConfiguration", naming what is
// missing. Secrets and ConfigMaps of its namespace bring it back.
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/duration.h"
#include "com/log/log.h"
#include "com/time.h"
#include "engines/engines.h"
#include "engines/objects.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kBxrObservabilityLog = log::Log.WithName("engines").WithName("bxr-observability");
constexpr const char* kBxrObservabilityManager = "bxr-observability-operator";
constexpr auto kDefaultRetention = std::chrono::hours(24);

const apiserver::GroupVersionResource* ClusterOf(const std::string& kind) {
  if (kind == "MySQLCluster") return &kMySQLClusters;
  if (kind == "PostgresCluster") return &kPostgresClusters;
  return nullptr;
}

// Why the MetricsTarget cannot be used; "" when it can.
std::string MetricsTargetProblem(apiserver::Store& store, const json& mt) {
  const std::string ns = Text(mt, {"metadata", "namespace"});
  auto has_keys = [](const json& obj, const char* field, std::initializer_list<const char*> keys) {
    const json* data = At(obj, {field});
    if (!data || !data->is_object()) return false;
    for (const char* k : keys) {
      if (!data->contains(k)) return false;
    }
    return true;
  };
  if (const std::string name = Text(mt, {"spec", "credentials", "name"}); !name.empty()) {
    auto s = store.Get(kSecrets, ns, name);
    if (!s || Text(*s, {"type"}) != "kubernetes.io/basic-auth" || !has_keys(*s, "data", {"username", "password"})) {
      return "credentials secret " + name + " is missing or not of type kubernetes.io/basic-auth";
    }
  }
  if (const std::string name = Text(mt, {"spec", "tls", "trustBundle", "name"}); !name.empty()) {
    std::string where = Text(mt, {"spec", "tls", "trustBundle", "namespace"});
    auto cm = store.Get(kConfigMaps, where.empty() ? ns : where, name);
    if (!cm || !has_keys(*cm, "data", {"tls.crt"})) return "trust bundle configmap " + name + " is missing tls.crt";
  }
  if (const std::string name = Text(mt, {"spec", "tls", "clientCertificate", "name"}); !name.empty()) {
    auto s = store.Get(kSecrets, ns, name);
    if (!s || !has_keys(*s, "data", {"tls.crt", "tls.key"})) {
      return "client certificate secret " + name + " is missing tls.crt or tls.key";
    }
  }
  return "";
}

}  // namespace

void Engines::ReconcileLogBundle(const std::string& ns, const std::string& name) {
  const auto id = std::make_pair(ns, name);
  auto got = store_.Get(kLogBundles, ns, name);
  if (!got) {
    if (IsNotFound(got.error())) log_bundles_.erase(id);
    return;
  }
  const json bundle = std::move(*got);
  if (Deleting(bundle)) return;
  const std::string uid = Text(bundle, {"metadata", "uid"});
  ReadyState& st = log_bundles_[id];
  if (st.uid != uid) st = ReadyState{.uid = uid};

  const std::string kind = Text(bundle, {"spec", "targetRef", "kind"});
  const std::string target = Text(bundle, {"spec", "targetRef", "name"});
  const apiserver::GroupVersionResource* gvr = ClusterOf(kind);
  const bool found = gvr != nullptr && !target.empty() && store_.Get(*gvr, ns, target).has_value();
  const bool done = found && ReadyAfter(st, delays().log_bundle, {kLogBundleKey, ns, name});

  const std::string secret = name + "-logs";
  if (done) {
    json data = {{"url", com::Base64Encode("https://logs.bxr.test/" + ns + "/" + name + ".tar.gz")},
                 {"token", com::Base64Encode("bundle-token-" + uid)}};
    apiserver::WriteOptions wo;
    wo.field_manager = kBxrObservabilityManager;
    auto r = store_.Mutate(
        kSecrets, ns, secret,
        [&](const json* cur) -> Result<json> {
          if (cur) return *cur;
          return json{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", secret}, {"ownerReferences", json::array({ControllerRef(bundle)})}}},
                      {"type", "Opaque"},
                      {"data", data}};
        },
        wo, /*create_missing=*/true);
    if (!r) {
      kBxrObservabilityLog.Error(r.error(), "log secret of bundle", "name", name, "namespace", ns);
      return;
    }
  }
  Duration retention = Duration::From(kDefaultRetention);
  if (const std::string text = Text(bundle, {"spec", "retentionPeriod"}); !text.empty()) {
    if (auto d = ParseDuration(text); d) retention = *d;
  }
  const std::string now = Time::Now().RFC3339();
  auto r = WriteStatus(store_, kLogBundles, ns, name, uid, kBxrObservabilityManager, [&](json& s) {
    json conditions = s.contains("conditions") && s["conditions"].is_array() ? s["conditions"] : json::array();
    if (!found) {
      SetCondition(conditions, {{"type", "Ready"},
                                {"status", "False"},
                                {"reason", "TargetNotFound"},
                                {"message", "cluster " + kind + "/" + target + " not found"}});
      s["conditions"] = conditions;
      return;
    }
    if (!s.contains("collectionStartedAt")) s["collectionStartedAt"] = now;
    if (!done) {
      SetCondition(conditions, {{"type", "Ready"}, {"status", "False"}, {"reason", "Collecting"}, {"message", ""}});
      s["conditions"] = conditions;
      return;
    }
    if (!s.contains("collectionCompletedAt")) {
      s["collectionCompletedAt"] = now;
      auto completed = ParseRFC3339(now);
      s["expiresAt"] = completed ? completed->Add(retention).RFC3339() : now;
    }
    s["logSecretRef"] = {{"name", secret}};
    SetCondition(conditions, {{"type", "Ready"}, {"status", "True"}, {"reason", "Collected"}, {"message", ""}});
    s["conditions"] = conditions;
  });
  if (!r && !IsNotFound(r.error())) kBxrObservabilityLog.Error(r.error(), "write log bundle status", "name", name, "namespace", ns);
}

void Engines::ReconcileMetricsTarget(const std::string& ns, const std::string& name) {
  auto got = store_.Get(kMetricsTargets, ns, name);
  if (!got || Deleting(*got)) return;
  const json mt = std::move(*got);
  const std::string problem = MetricsTargetProblem(store_, mt);
  const int64_t generation = Integer(mt, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, kMetricsTargets, ns, name, Text(mt, {"metadata", "uid"}), kBxrObservabilityManager, [&](json& s) {
    json conditions = s.contains("conditions") && s["conditions"].is_array() ? s["conditions"] : json::array();
    SetCondition(conditions, {{"type", "Ready"},
                              {"status", problem.empty() ? "True" : "False"},
                              {"reason", problem.empty() ? "Configured" : "InvalidConfiguration"},
                              {"message", problem},
                              {"observedGeneration", generation}});
    s["conditions"] = conditions;
  });
  if (!r && !IsNotFound(r.error())) kBxrObservabilityLog.Error(r.error(), "write metrics target status", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
