#include "rde/client/bad_entities.h"

#include <string>

#include <nlohmann/json.hpp>

#include "com/log/shown.h"

namespace mv::rde::client {

using log::Shown;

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
