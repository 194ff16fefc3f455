// Reference names a platform object (user, organisation, site, task owner,
// task result object) by id and name.
#pragma once

#include <string>

#include "com/json.h"

namespace mv::tzlclient {

struct Reference {
  std::string ID;    // "id", left out when empty
  std::string Name;  // "name", left out when empty
  bool operator==(const Reference&) const = default;
};
MV_JSON_DECLARE(Reference)

}  // namespace mv::tzlclient
