#include "rde/client/bad_entities.h"

#include <functional>

#include <nlohmann/json.hpp>

namespace mv::rde::client {

namespace {

size_t Revision(const tzlclient::DefinedEntity& e) {
  return std::hash<std::string>{}(e.Entity.has_value() ? e.Entity.value().dump() : std::string());
}

}  // namespace

void BadEntities::Bad(const tzlclient::DefinedEntity& e, const Error& err, std::string_view message) {
  const size_t revision = Revision(e);
  {
    std::lock_guard l(mu_);
    auto it = revision_.find(e.ID);
    if (it != revision_.end() && it->second == revision) return;
    if (it == revision_.end() && revision_.size() >= kCapacity) revision_.clear();
    revision_[e.ID] = revision;
  }
  logger_.ErrorWithoutStack(err, message, "id", e.ID, "name", e.Name);
}

void BadEntities::Good(const tzlclient::DefinedEntity& e) {
  {
    std::lock_guard l(mu_);
    if (revision_.empty() || revision_.erase(e.ID) == 0) return;
  }
  logger_.Info("Entity converts again", "id", e.ID, "name", e.Name);
}

}  // namespace mv::rde::client
