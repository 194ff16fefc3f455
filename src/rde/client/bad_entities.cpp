#include "rde/client/bad_entities.h"

#include <string>

#include <nlohmann/json.hpp>

namespace mv::rde::client {

namespace {

// A name is the tenant's to choose, of any length: a line shows its start.
std::string Shown(const std::string& name) {
  constexpr size_t kShown = 253;
  return name.size() > kShown ? name.substr(0, kShown) + "..." : name;
}

}  // namespace

void BadEntities::Bad(const tzlclient::DefinedEntity& e, const Error& err, std::string_view message) {
  // The conditions of its status are the operator's to write (one saying
  // why it is not served, ConditionWriter): a fault is the rest.
  std::string content;
  if (e.Entity.has_value()) {
    nlohmann::json rest = e.Entity.value();
    if (rest.is_object() && rest.contains("status") && rest["status"].is_object()) {
      rest["status"].erase("conditions");
      if (rest["status"].empty()) rest.erase("status");
    }
    content = rest.dump();
  }
  faults_.Failed(logger_, e.ID, content, err, message, "id", e.ID, "name", Shown(e.Name));
}

void BadEntities::Good(const tzlclient::DefinedEntity& e) {
  faults_.Cleared(logger_, e.ID, "Entity converts again", "id", e.ID, "name", Shown(e.Name));
}

}  // namespace mv::rde::client
