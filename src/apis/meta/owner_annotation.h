// The operator's record of who owns an object it made: the annotation
// "tzl-mv-meta/owner-references", a JSON array of owner references, in place
// of metadata.ownerReferences (which the platform's garbage collector would
// act on). Only the operator writes it, so it is what decides who an object
// belongs to; controllers/eventhandler writes and tests it, readers below
// the controllers (the entity store) read it here. Pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "apis/meta/object_meta.h"

namespace mv::meta {

inline constexpr std::string_view kAnnotationOwnerReferences = "tzl-mv-meta/owner-references";

// The references of the annotation, in order; empty when it is absent.
// Undecodable text gives whatever decoded before the fault (nothing for text
// that is not JSON).
std::vector<OwnerReference> AnnotatedOwnerReferences(const ObjectMeta& md);

// The first reference of `refs` whose "controller" is true; null when none.
const OwnerReference* ControllerIn(const std::vector<OwnerReference>& refs);

// The controller reference of the annotation, or nullopt.
std::optional<OwnerReference> AnnotatedController(const ObjectMeta& md);

}  // namespace mv::meta
