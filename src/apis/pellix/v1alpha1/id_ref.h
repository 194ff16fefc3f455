// IDRef names another object of the group (an instance, a backup location, a
// backup) by UID, or by name when the UID is empty. It resolves to the first
// object of the kind, in any namespace, whose UID equals `id`; when `id` is
// empty, to the first whose name equals `name`; otherwise to nothing (an `id`
// that matches nothing never falls back to the name).
#pragma once

#include <string>

#include "com/json.h"

namespace mv::pellix::v1alpha1 {

struct IDRef {
  std::string id;    // written
  std::string name;  // omitted; used only when id is empty
  bool operator==(const IDRef&) const = default;
};
MV_JSON_DECLARE(IDRef)

}  // namespace mv::pellix::v1alpha1
