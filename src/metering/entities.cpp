// Metering entities: the newest figures of each maravel type as event
// envelopes for the platform's usage-metering service, and the permission
// probe that metering runs once at start.
#include <uuid/uuid.h>

#include <map>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/time.h"
#include "metering/manager.h"

namespace mv::metering {

namespace v1alpha1 = pellix::v1alpha1;
using nlohmann::json;

namespace {

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

json Envelope(const std::string& source, const std::string& time, json data) {
  return {{"id", NewUUID()},
          {"datacontenttype", "application/json"},
          {"dataschema", kMeteringDataSchema},
          {"source", source},
          {"specversion", "1.0"},
          {"time", time},
          {"type", "urn:pellix:type:zorvane:meteringtag:1.0.0"},
          {"data", std::move(data)}};
}

// The text at "data" then `key` of a metering entity's content.
std::string DataText(const rde::client::DefinedEntity& e, const char* key) {
  if (!e.Entity.has_value()) return "";
  const json& c = e.Entity.value();
  if (!c.contains("data") || !c["data"].is_object()) return "";
  const json& t = c["data"].value(key, json());
  return t.is_string() ? t.get<std::string>() : "";
}

// The provider role's entities carry the infrastructure id of the provider
// that writes them, so that two providers serving one organisation (one
// source) keep apart.
constexpr const char* kDataInfraID = "infraId";

}  // namespace

Result<void> Manager::ReportMeteringEntity(const Context& ctx, const v1alpha1::MVMetering& m) {
  rde::client::Client& cli = *config_.rde_client;
  const std::string source = config_.provider ? Annotation(m, "tzl-mv-meta/tenant-org-id") : cluster_.id;
  const std::string infra = config_.provider ? Annotation(m, meta::kAnnotationInfraID) : "";
  if (config_.provider && infra.empty()) return Err("the mvMetering record " + m.metadata.name + " has no infra id");
  auto listed = cli.ListDefinedEntities(ctx, std::string(kMeteringEntityType),
                                        {{"entity.dataschema", std::string(kMeteringDataSchema)},
                                         {"entity.source", source}});
  if (!listed) return Err(listed.error());
  std::map<std::string, rde::client::DefinedEntity> index;
  for (auto& e : *listed) {
    // Found by its content (schema, source, type), which whoever may create
    // an entity of the type can write: only an entity whose owner, as the
    // platform records it, is the session's user is this operator's to
    // update or delete. Another user's look-alike, of this organisation or
    // another, is left alone, so that no tenant's entity is taken over as a
    // usage record (which its owner could then rewrite) or deleted.
    if (!rde::client::OwnedBySession(cli, e)) continue;
    // Another provider's entity is its own to update or delete. One without
    // an id was written before entities carried it: this provider takes it
    // over (the next write stamps its id), so that none stays behind.
    const std::string owner = DataText(e, kDataInfraID);
    if (config_.provider && !owner.empty() && owner != infra) continue;
    std::string type = DataText(e, "solutionType");
    if (!type.empty()) index[type] = std::move(e);
  }
  if (!m.status.data.empty()) {
    const v1alpha1::MVMetricsAggregation& sample = m.status.data.front();
    for (const auto& entry : sample.solutions) {
      std::string name;
      json data = {{"solutionType", entry.type}};
      if (config_.provider) {
        name = Annotation(m, "tzl-mv-meta/tenant-org-name") + "." + entry.type;
        data["orgId"] = source;
        data["siteId"] = cli.Site().ID;
        data[kDataInfraID] = infra;
      } else {
        name = cluster_.org_name + "." + cluster_.name + "." + entry.type;
        if (!cluster_.id.empty()) data["clusterId"] = cluster_.id;
        if (!cluster_.ovdc_id.empty()) data["ovdcId"] = cluster_.ovdc_id;
        data["orgId"] = cluster_.org_id;
        data["siteId"] = cluster_.site_id;
      }
      data["cpu"] = entry.metrics.cpu;
      data["memory"] = entry.metrics.memory;
      data["storage"] = entry.metrics.storage;
      logger_.V(1).Info("metering data for ZQV", "data", data.dump(), "name", name);
      json content = Envelope(source, sample.timestamp.RFC3339(), std::move(data));
      if (auto it = index.find(entry.type); it != index.end()) {
        rde::client::DefinedEntity de = it->second;  // its id, name and type kept
        de.Entity = tzlclient::JSONObject(std::move(content));
        auto updated = cli.UpdateDefinedEntity(ctx, de);
        if (!updated) return Err(updated.error());
        logger_.V(1).Info("Updated meteringentity of solution", "id", de.ID, "name", de.Name);
        index.erase(it);
        continue;
      }
      rde::client::DefinedEntity de;
      de.Name = name;
      de.Entity = tzlclient::JSONObject(std::move(content));
      auto created = rde::client::CreateAndResolveDefinedEntity(ctx, cli, std::string(kMeteringEntityType), de);
      if (!created) return Err(Wrap(created.error(), "failed to create meteringentity entity"));
      logger_.V(1).Info("Created meteringentity of solution", "id", created->ID, "name", created->Name);
    }
  }
  for (const auto& [type, e] : index) {
    if (auto r = cli.DeleteDefinedEntity(ctx, e.ID); !r) return Err(Wrap(r.error(), "failed to delete entity"));
    logger_.Info("Deleted meteringentity of solution", "id", e.ID, "name", e.Name);
  }
  return {};
}

Result<void> Manager::TestMeteringEntity(const Context& ctx) {
  rde::client::Client& cli = *config_.rde_client;
  const std::string probe = ProbeName();
  auto listed = cli.ListDefinedEntities(ctx, std::string(kMeteringEntityType),
                                        {{"entity.dataschema", std::string(kMeteringDataSchema)},
                                         {"name", probe},
                                         {"entity.source", probe}});
  if (!listed) return Err(listed.error());
  // Only the session user's probe: a look-alike of another's is no leftover of this one.
  std::erase_if(*listed, [&](const rde::client::DefinedEntity& e) { return !rde::client::OwnedBySession(cli, e); });
  if (listed->size() > 1) return Err("found more than one test meteringentity");
  std::string id;
  if (listed->size() == 1) {
    id = listed->front().ID;
  } else {
    json data = {{"solutionType", ""}, {"orgId", ""}, {"siteId", ""}, {"cpu", 0}, {"memory", 0}, {"storage", 0}};
    rde::client::DefinedEntity de;
    de.Name = probe;
    de.Entity = tzlclient::JSONObject(Envelope(probe, Time::Now().RFC3339(), std::move(data)));
    auto created = cli.CreateDefinedEntity(ctx, std::string(kMeteringEntityType), de);
    if (!created) return Err(Wrap(created.error(), "failed to create test meteringentity entity"));
    id = *created;
    logger_.V(1).Info("Created testing meteringentity", "id", id);
  }
  if (auto r = cli.ResolveDefinedEntity(ctx, id); !r) return Err(Wrap(r.error(), "failed to resolve entity"));
  if (auto r = cli.DeleteDefinedEntity(ctx, id); !r) return Err(Wrap(r.error(), "failed to delete entity"));
  return {};
}

}  // namespace mv::metering
