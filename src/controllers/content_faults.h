// What a tenant's content causes, once per content (log::ContentFaults), for
// the controllers: an object is known by its uid (an entity's id with the
// entity store) and its content is its spec, which its tenant writes; its
// status and metadata change with the operator's own writes.
//
//   if (auto r = validateRequest(obj); !r) {
//     faults_.Failed(log, obj.metadata.uid, SpecText(obj), r.error(), "invalid request");
//     return done;
//   }
#pragma once

#include <string>

#include "com/json.h"
#include "com/log/content_faults.h"

namespace mv::controllers {

// The JSON of `obj.spec`; empty when it does not encode.
template <class T>
std::string SpecText(const T& obj) {
  auto text = json::Marshal(obj.spec);
  return text ? std::move(*text) : std::string();
}

}  // namespace mv::controllers
