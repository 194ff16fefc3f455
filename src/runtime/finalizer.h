// Finalizers on an object's metadata, changed in memory only: the caller
// writes the object afterwards (Update or a patch). Each returns whether it
// changed anything, so a reconcile writes only when needed.
//
//   if (AddFinalizer(instance, "finalizers.mvinstances.pellix.zorvane.com/deletion")) {
//     if (auto r = client.Update(ctx, instance); !r) return Err(Wrap(r.error(), "failed to add finalizer"));
//   }
#pragma once

#include <string_view>

#include "kube/object.h"

namespace mv::runtime {

// Appends the finalizer unless present.
bool AddFinalizer(kube::Object& obj, std::string_view finalizer);
// Removes every occurrence.
bool RemoveFinalizer(kube::Object& obj, std::string_view finalizer);
bool ContainsFinalizer(const kube::Object& obj, std::string_view finalizer);

}  // namespace mv::runtime
