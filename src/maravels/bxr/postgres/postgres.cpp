/*
 * Builds the Postgres driver: the shared ClusterDriver with the Postgres names and two readings of
 * its own, for the archived spec and the published Secrets. Both overrides start from what the
 * base class reads.
 */
#include "maravels/bxr/postgres/postgres.h"

#include <nlohmann/json.hpp>

#include "maravels/bxr/cluster_driver.h"

namespace mv::maravels::bxr::postgres {

namespace {

class pgSolution final : public ClusterDriver {
 public:
  explicit pgSolution(runtime::Client& client)
      : ClusterDriver(client, {.type = std::string(kType),
                               .main_kind = "PostgresCluster",
                               .archived_kind = "ArchivedPostgresCluster",
                               .main_resource = "postgresclusters",
                               .archived_spec = "postgresClusterSpec",
                               .service_type = "zorvane-sql-postgres",
                               .app_protocol = "postgresql",
                               .unavailable_reason = "PostgresClusterUnavailable",
                               .available_reason = "PostgresClusterAvailable"}) {}

  // Passes the base reading on as it is, so an absent spec stays nullopt and only a status that
  // cannot be walked is an error.
  Result<std::optional<nlohmann::json>> ArchivedClusterSpec(const kube::Unstructured& archived) const override {
    return ReadArchivedSpec(archived);
  }

  std::vector<std::string> SecretRefs(const kube::Unstructured& main) const override {
    std::vector<std::string> out = ClusterDriver::SecretRefs(main);
    auto slots = kube::NestedSlice(main.Content(), {"status", "requestedReplicationSlots"});
    // The return type cannot carry an error, so slots that are absent or of the wrong type leave
    // just the password Secret.
    if (!slots || !*slots) return out;
    for (const nlohmann::json& slot : **slots) {
      if (!slot.is_object()) continue;
      auto it = slot.find("credentialsRef");
      // The type is checked before get, which throws on a value that is no string.
      if (it != slot.end() && it->is_string() && !it->get<std::string>().empty()) out.push_back(it->get<std::string>());
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<Solution> New(runtime::Client& client) { return std::make_unique<pgSolution>(client); }

}  // namespace mv::maravels::bxr::postgres
