#include "rde/client/bad_entities.h"

#include <string>

#include <nlohmann/json.hpp>

namespace mv::rde::client {

void BadEntities::Bad(const tzlclient::DefinedEntity& e, const Error& err, std::string_view message) {
  const std::string content = e.Entity.has_value() ? e.Entity.value().dump() : std::string();
  faults_.Failed(logger_, e.ID, content, err, message, "id", e.ID, "name", e.Name);
}

void BadEntities::Good(const tzlclient::DefinedEntity& e) {
  faults_.Cleared(logger_, e.ID, "Entity converts again", "id", e.ID, "name", e.Name);
}

}  // namespace mv::rde::client
