/*
 * Folds the result of a read into a verdict on whose the object is, and asks a second reader only
 * when the first verdict leaves room for doubt.
 */
#include "controllers/eventhandler/standing.h"

#include "controllers/eventhandler/owner_references.h"

namespace mv::controllers::eventhandler {
namespace {

// The standing of what one read gave.
Result<Standing> StandingAfter(const Result<void>& got, const kube::Object& obj, const kube::Object& owner) {
  if (!got) {
    // Not-found is an answer, while any other error ends the call, so a failed read is not taken
    // for a free name.
    if (IsNotFound(got.error())) return Standing::kAbsent;
    return Err(got.error());
  }
  return StandingOf(obj, owner);
}

}  // namespace

Standing StandingOf(const kube::Object& obj, const kube::Object& owner) {
  if (IsControlledBy(obj, owner)) return Standing::kOwn;
  return GetControllerOf(obj) ? Standing::kOther : Standing::kUnclaimed;
}

Result<Standing> ReadStanding(const Context& ctx, runtime::Reader& reader, runtime::Reader* live,
                              const runtime::ObjectKey& key, kube::Object& obj, const kube::Object& owner,
                              bool confirm_absence) {
  auto standing = StandingAfter(reader.Get(ctx, key, obj), obj, owner);
  if (!standing || *standing == Standing::kOwn || live == nullptr) return standing;
  if (*standing == Standing::kAbsent && !confirm_absence) return standing;
  // This answer replaces the first one whole: kOther followed by a failing live read gives the
  // error, not kOther.
  return StandingAfter(live->Get(ctx, key, obj), obj, owner);
}

}  // namespace mv::controllers::eventhandler
