#include "runtime/create_or_update.h"

#include "runtime/equality.h"

namespace mv::runtime {

std::string_view OperationResultName(OperationResult r) {
  switch (r) {
    case OperationResult::kNone:
      return "unchanged";
    case OperationResult::kCreated:
      return "created";
    case OperationResult::kUpdated:
      return "updated";
  }
  return "unchanged";
}

namespace {
Result<void> MutateKeepingKey(const MutateFn& mutate, const kube::Object& obj, const ObjectKey& key) {
  if (mutate) {
    if (auto r = mutate(); !r) return r;
  }
  if (ObjectKeyFromObject(obj) != key) return Err("MutateFn cannot mutate object name and/or object namespace");
  return {};
}
}  // namespace

Result<OperationResult> CreateOrUpdate(const Context& ctx, Client& client, kube::Object& obj, const MutateFn& mutate) {
  const ObjectKey key = ObjectKeyFromObject(obj);
  // A failed read leaves `obj` as it was (the Reader contract), so on
  // NotFound mutate works on what the caller built.
  if (auto r = client.Get(ctx, key, obj); !r) {
    if (!IsNotFound(r.error())) return Err(r.error());
    if (auto m = MutateKeepingKey(mutate, obj, key); !m) return Err(m.error());
    if (auto c = client.Create(ctx, obj); !c) {
      // Made since the read (or the read's cache is behind): someone wrote
      // in between, as a conflict says, and the retry reads it.
      if (IsAlreadyExists(c.error())) {
        const KubeStatus* status = AsStatus(c.error());
        std::string resource, name = key.name;
        if (status != nullptr && status->details) {
          resource = status->details->kind;
          if (!status->details->group.empty()) resource += "." + status->details->group;
        }
        return Err(NewConflict(resource, name, "it was made since it was read"));
      }
      return Err(c.error());
    }
    return OperationResult::kCreated;
  }
  const auto existing = obj.Clone();
  if (auto m = MutateKeepingKey(mutate, obj, key); !m) return Err(m.error());
  if (SemanticDeepEqual(*existing, obj)) return OperationResult::kNone;
  if (auto u = client.Update(ctx, obj); !u) return Err(u.error());
  return OperationResult::kUpdated;
}

}  // namespace mv::runtime
