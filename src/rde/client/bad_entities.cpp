#include "rde/client/bad_entities.h"

#include <string>

#include <nlohmann/json.hpp>

#include "com/log/shown.h"

namespace mv::rde::client {

using log::Shown;

namespace {

size_t Combine(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

size_t ContentHash(const tzlclient::DefinedEntity& e, bool without_conditions) {
  if (!e.Entity.has_value()) return 0;
  const nlohmann::json& content = e.Entity.value();
  if (!without_conditions || !content.is_object()) return std::hash<nlohmann::json>{}(content);
  size_t seed = 0;
  for (auto it = content.begin(); it != content.end(); ++it) {
    if (it.key() != "status" || !it->is_object()) {
      seed = Combine(Combine(seed, std::hash<std::string>{}(it.key())), std::hash<nlohmann::json>{}(*it));
      continue;
    }
    size_t status = 0;
    bool rest = false;
    for (auto s = it->begin(); s != it->end(); ++s) {
      if (s.key() == "conditions") continue;
      rest = true;
      status = Combine(Combine(status, std::hash<std::string>{}(s.key())), std::hash<nlohmann::json>{}(*s));
    }
    if (rest) seed = Combine(Combine(seed, std::hash<std::string>{}(it.key())), status);
  }
  return seed;
}

void BadEntities::Bad(const tzlclient::DefinedEntity& e, const Error& err, std::string_view message) {
  // The conditions of its status are the operator's to write (one saying
  // why it is not served, ConditionWriter): a fault is the rest.
  if (!faults_.Remember(e.ID, ContentHash(e, /*without_conditions=*/true))) return;
  logger_.ErrorWithoutStack(err, message, "id", e.ID, "name", Shown(e.Name));
}

void BadEntities::Good(const tzlclient::DefinedEntity& e) {
  faults_.Cleared(logger_, e.ID, "Entity converts again", "id", e.ID, "name", Shown(e.Name));
}

}  // namespace mv::rde::client
