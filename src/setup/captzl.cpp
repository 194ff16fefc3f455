/*
 * Filters labelled manifests out of a cluster entity's list and writes the rest back under
 * optimistic locking. ConfigCAPTZLCluster drives the retries, and each pass through
 * CleanUpManifests reads the entity anew, so a retry filters current content and sends a current
 * ETag. A pass that drops nothing ends without a write, so a repeated run costs one read.
 */
#include <nlohmann/json.hpp>

#include "com/log/log.h"
#include "com/timer.h"
#include "com/yaml.h"
#include "setup/setup.h"
#include "tzlclient/error.h"

namespace mv::setup {

namespace {

// Counts the first try too, so ten tries have at most nine pauses between them.
constexpr int kMaxTries = 10;

// Looks at the label's key alone, so an empty value counts as well. A manifest with another shape,
// such as a list under "labels", is taken as unlabelled.
bool Labelled(const nlohmann::json& doc) {
  const auto md = doc.find("metadata");
  if (md == doc.end() || !md->is_object()) return false;
  const auto labels = md->find("labels");
  return labels != md->end() && labels->is_object() && labels->contains(std::string(kInstallationManifestLabel));
}

// One read, clean-up and write.
Result<void> CleanUpManifests(const Context& ctx, const std::string& id, rde::client::Client& entities,
                              const log::Logger& logger) {
  auto cluster = entities.GetDefinedEntity(ctx, id);
  if (!cluster) return Err(cluster.error());
  static const nlohmann::json::json_pointer kPath("/spec/yamlSet");
  nlohmann::json content = cluster->Entity.has_value() ? cluster->Entity.value() : nlohmann::json();
  // The path must be known to exist before content[kPath] is used, because on a non-const value
  // that operator creates missing levels.
  const bool found = content.is_object() && content.contains(kPath);
  const bool texts = found && content[kPath].is_array() &&
                     std::all_of(content[kPath].begin(), content[kPath].end(), [](const auto& t) { return t.is_string(); });
  if (!texts) {
    logger.Info("Couldn't find yamlSet field in CAPTZLCluster", "found", found, "error",
                found ? "yamlSet is not a list of texts" : "<nil>");
    return {};
  }
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& text : content[kPath]) {
    auto doc = com::ParseYaml(text.get<std::string>());
    if (!doc) {
      logger.Info("Ignore malformed yaml", "error", doc.error());
    } else if (doc->is_object() && Labelled(*doc)) {
      continue;
    }
    // The original text is kept, not the parsed form, so surviving manifests go back unchanged.
    kept.push_back(text);
  }
  const size_t before = content[kPath].size();
  if (kept.size() == before) return {};
  content[kPath] = kept;
  logger.Info("Updating CAPTZLCluster", "yamlSetBefore", before, "yamlSetAfter", kept.size(), "etag", cluster->ETag());
  rde::client::DefinedEntity update = *cluster;  // with the read's ETag: a change since is refused (412)
  update.Entity = tzlclient::JSONObject(std::move(content));
  if (auto u = entities.UpdateDefinedEntity(ctx, update); !u) return Err(u.error());
  return {};
}

}  // namespace

Result<void> ConfigCAPTZLCluster(const Context& ctx, const pellix::v1alpha1::OperatorConfig& config,
                                 rde::client::Client& entities, Duration pause) {
  const log::Logger logger = log::Log.WithName("setup");
  const std::string& id = config.cluster_id;
  if (!std::string_view(id).starts_with(kCAPTZLClusterPrefix)) {
    logger.Info("Not a CAPTZLCluster, skip yamlSet setup", "id", id);
    return {};
  }
  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    auto r = CleanUpManifests(ctx, id, entities, logger);
    if (r) return {};
    // Just a 412 from the platform is worth another read; other errors are returned at once.
    const tzlclient::Error* platform = tzlclient::AsPlatformError(r.error());
    if (platform == nullptr || platform->MajorErrorCode != 412) return r;
    if (attempt < kMaxTries && !com::Sleep(ctx, pause.chrono())) return Err(*ctx.Err());
  }
  return Err("failed to update CAPTZLCluster, max " + std::to_string(kMaxTries) + " times retried");
}

}  // namespace mv::setup
