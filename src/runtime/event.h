// The typed events a source delivers to handlers and predicates. Objects are
// immutable snapshots shared with the cache: copy before changing. Deletions
// can be missed (a watch that reconnects sees only the final state, with
// delete_state_unknown set): clean-up that must happen belongs behind a
// finalizer.
#pragma once

#include <memory>

#include "kube/object.h"

namespace mv::runtime {

using kube::ObjectPtr;

struct CreateEvent {
  ObjectPtr object;
};

struct UpdateEvent {
  ObjectPtr object_old;
  ObjectPtr object_new;
};

struct DeleteEvent {
  ObjectPtr object;  // the last state known
  // The deletion was inferred from a relist; `object` may be stale.
  bool delete_state_unknown = false;
};

// An event from outside the cluster (a timer, another system).
struct GenericEvent {
  ObjectPtr object;
};

}  // namespace mv::runtime
