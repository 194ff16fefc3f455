// The PostgreSQL engine operator double: versions, the service and status of
// Postgres resources.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "engines/engines.h"
#include "engines/objects.h"
#include "semver/version.h"

namespace mv::testing::engines {

using nlohmann::json;

namespace {

const log::Logger kPostgresLog = log::Log.WithName("engines").WithName("postgres");
constexpr int kPostgresMaxInstances = 16;

// The service, its selector and the pods all take their labels from here, so a change to app or
// postgres-instance reaches the three together.
json PostgresLabels(const std::string& instance) {
  return {{"app", "postgres"}, {"postgres-instance", instance}, {"app.kubernetes.io/managed-by", kPostgresManager}};
}

// The newest of the offered versions ("14.5": major and minor).
std::string Newest(const std::vector<std::string>& offered) {
  std::string newest;
  std::optional<semver::Version> best;
  for (const auto& v : offered) {
    auto parsed = semver::Parse(v + ".0");
    // Versions compare by number, not as text: of "14.5" and "14.10", parsed as 14.5.0 and
    // 14.10.0, the second wins. An entry that does not parse is skipped, and the result is empty
    // when none does.
    if (parsed && (!best || parsed->GT(*best))) {
      best = *parsed;
      newest = v;
    }
  }
  return newest;
}

}  // namespace

void Engines::ReconcilePostgresVersions() {
  std::vector<EngineVersionOffer> versions;
  {
    // Copied under mu_, which is released at the closing brace, so ReconcileVersions does not run
    // with the lock held.
    std::lock_guard l(mu_);
    versions = postgres_versions_;
  }
  ReconcileVersions({kPostgresVersions, std::string(kPostgresGroup) + "/v1", "PostgresVersion", kPostgresManager}, versions);
}

// Works in the order service, pods, status. A failure in either of the first two returns early, so
// the status keeps its former value and a ready delay not yet begun stays that way.
void Engines::ReconcilePostgres(const std::string& ns, const std::string& name) {
  const auto key = std::make_pair(ns, name);
  auto got = store_.Get(kPostgreses, ns, name);
  if (!got) {
    if (IsNotFound(got.error())) postgreses_.erase(key);
    return;
  }
  const json pg = std::move(*got);
  if (Deleting(pg)) return;
  const std::string uid = Text(pg, {"metadata", "uid"});
  ReadyState& st = postgreses_[key];
  // A resource deleted and created again under the same name has a new uid; the reset makes it
  // wait out the delay from the start.
  if (st.uid != uid) st = ReadyState{.uid = uid};

  json selector = PostgresLabels(name);
  selector.erase("app.kubernetes.io/managed-by");
  const json port = {{"name", "postgres"}, {"appProtocol", "postgresql"}, {"port", 5432}, {"targetPort", 5432},
                     {"protocol", "TCP"}};
  ServiceShape svc{.name = name,
                   .labels = PostgresLabels(name),
                   .selector = selector,
                   .ports = json::array({port}),
                   .hostnames = {name + "-0"},
                   .endpoint_ports = json::array({{{"name", "postgres"}, {"port", 5432}, {"protocol", "TCP"}}})};
  if (auto r = EnsureService(pg, svc, kPostgresManager); !r) {
    kPostgresLog.Error(r.error(), "service of Postgres", "name", name, "namespace", ns);
    return;
  }
  // One pod an instance, its database asking for spec.resources.data.
  std::vector<PodShape> pods;
  const json containers =
      json::array({PodContainer("postgres", "registry.local/postgres/server", At(pg, {"spec", "resources", "data"}))});
  // A count of 0 becomes 1 and 40 becomes 16. Pods are numbered from 0, so 3 instances give name-0
  // to name-2.
  const int64_t instances = std::clamp<int64_t>(Integer(pg, {"spec", "instances"}, 1), 1, kPostgresMaxInstances);
  for (int64_t i = 0; i < instances; ++i) pods.push_back({name + "-" + std::to_string(i), PostgresLabels(name), containers});
  if (auto r = EnsurePods(pg, pods, kPostgresManager); !r) {
    kPostgresLog.Error(r.error(), "pods of Postgres", "name", name, "namespace", ns);
    return;
  }

  std::vector<std::string> offered;
  if (auto list = store_.List(kPostgresVersions, ""); list) {
    for (const auto& item : list->items) offered.push_back(Text(*item, {"spec", "dbVersion"}));
  }
  std::string wanted = Text(pg, {"spec", "version"});
  if (wanted.empty()) wanted = Newest(offered);
  // Without the empty check, a listed version with a blank dbVersion would match a blank wanted
  // version.
  const bool offers = std::find(offered.begin(), offered.end(), wanted) != offered.end() && !wanted.empty();

  // Read before AddAfter reads the clock itself, so ready_at is no later than the timer and the
  // pass it queues finds the delay over.
  const auto now = reactor_.Now();
  if (!st.ready_at) {
    const auto delay = delays().postgres_ready;
    reactor_.AddAfter({kPostgresKey, ns, name}, delay);
    st.ready_at = now + std::chrono::duration_cast<com::Clock::Duration>(delay);
  }
  std::string state = "Running";
  std::string message;
  // A version that is not offered outranks the delay and fails at once. The delay still runs, so
  // once the version is offered a later pass can go straight to Running.
  if (!offers) {
    state = "Failed";
    message = "PostgreSQL version \"" + wanted + "\" is not offered";
  } else if (now < *st.ready_at) {
    state = "Pending";
  }
  const int64_t generation = Integer(pg, {"metadata", "generation"}, 1);
  auto r = WriteStatus(store_, kPostgreses, ns, name, uid, kPostgresManager, [&](json& s) {
    s["observedGeneration"] = generation;
    s["currentState"] = state;
    if (message.empty()) {
      s.erase("message");
    } else {
      s["message"] = message;
    }
    // In Pending and Failed an earlier dbVersion is left as it was.
    if (state == "Running") s["dbVersion"] = wanted;
  });
  if (!r && !IsNotFound(r.error())) kPostgresLog.Error(r.error(), "write Postgres status", "name", name, "namespace", ns);
}

}  // namespace mv::testing::engines
