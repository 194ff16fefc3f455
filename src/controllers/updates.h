// The object writes that the controllers of both roles share, and the log
// values of what they write.
//
// UpdateKeepingStatus is the whole-object update of a pass that writes its
// status afterwards: what the update returns is what is stored, while the
// status the pass computed is what its status write compares with.
//
// FinalUpdate is the one write that ends a pass of a controller whose status
// travels with the object: the object is written when the pass changed it
// (as its rule compares), or, by default, when it is being deleted and no
// finalizer is left, and "Updated <kind>" is logged with its status.
//
//   if (auto r = FinalUpdate(ctx, client_, log, bundle, kept, {.kind = "MVLogBundle", .redact = dropSecret}); !r) ...
//
// DeleteAsRead deletes the object a pass read, and only that one: a tenant
// who deletes a name and makes it again at once must keep the new object.
//
// Nothing here keeps state; everything runs on the caller's worker.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "com/context.h"
#include "com/error.h"
#include "com/log/logger.h"
#include "kube/object.h"
#include "runtime/equality.h"

namespace mv::controllers {

// Deletes `obj` by its name with its uid as the precondition, so an object
// made under the name since the read is never deleted; one gone, or of
// another uid, counts as done (the new one's own passes look after it).
[[nodiscard]] Result<void> DeleteAsRead(const Context& ctx, runtime::Client& client, kube::Object& obj);

// `obj` for a log line, without Secret payloads or kubectl's last-applied copy.
log::Value ObjectLogValue(const kube::Object& obj);

// The "status" member of `obj`'s JSON alone ("{}" when it has none).
log::Value StatusMemberLogValue(const kube::Object& obj);
// The status of `obj` alone, for the "Updated <kind>" lines.
template <class T>
log::Value StatusLogValue(const T& obj) {
  T copy;
  copy.status = obj.status;
  return StatusMemberLogValue(copy);
}

// Whether the statuses of two objects of one kind are semantically equal.
template <class T>
bool SameStatus(const T& a, const T& b) {
  T x, y;
  x.status = a.status;
  y.status = b.status;
  return runtime::SemanticDeepEqual(x, y);
}

// Updates the whole object, keeping the status in hand (also when the update fails).
template <class T>
[[nodiscard]] Result<void> UpdateKeepingStatus(const Context& ctx, runtime::Client& client, T& obj) {
  const auto status = obj.status;
  auto r = client.Update(ctx, obj);
  obj.status = status;
  return r;
}

// How FinalUpdate compares and shows one kind.
template <class T>
struct FinalUpdateRule {
  std::string_view kind;  // "MVLogBundle": names the log line
  // Applied to copies before they are compared and logged (Secret payloads
  // dropped from the status); unset: the object as it is.
  std::function<void(T&)> redact;
  // An object being deleted with no finalizer left is written even when
  // unchanged, and the line says "deleted"; false: only a change is written.
  bool write_when_gone = true;
};

// The write at the end of a pass (see the head of the file). The update's
// error is returned wrapped as "failed to update: %w".
template <class T>
[[nodiscard]] Result<void> FinalUpdate(const Context& ctx, runtime::Client& client, const log::Logger& log, T& obj,
                                       const T& kept, const FinalUpdateRule<T>& rule) {
  const bool gone =
      rule.write_when_gone && obj.metadata.deletion_timestamp.has_value() && obj.metadata.finalizers.empty();
  if (!gone) {
    if (!rule.redact) {
      if (runtime::SemanticDeepEqual(obj, kept)) return {};
    } else {
      T a = obj;
      T b = kept;
      rule.redact(a);
      rule.redact(b);
      if (runtime::SemanticDeepEqual(a, b)) return {};
    }
  }
  if (auto r = client.Update(ctx, obj); !r) return Err(Wrapf("failed to update: ", r.error()));
  T shown;
  shown.status = obj.status;
  if (rule.redact) rule.redact(shown);
  const std::string line = "Updated " + std::string(rule.kind);
  if (rule.write_when_gone) {
    log.Info(line, "deleted", gone, "status", StatusMemberLogValue(shown));
  } else {
    log.Info(line, "status", StatusMemberLogValue(shown));
  }
  return {};
}

}  // namespace mv::controllers
