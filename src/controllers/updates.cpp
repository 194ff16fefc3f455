/*
 * Renders objects through their JSON for the log, and deletes an object on condition that its uid
 * is still the one read.
 */
#include "controllers/updates.h"

#include <nlohmann/json.hpp>

#include "com/log/redact.h"

namespace mv::controllers {

log::Value ObjectLogValue(const kube::Object& obj) {
  auto value = obj.ToValue();
  return log::ObjectJSON(value ? value->dump() : std::string("{}"));
}

log::Value StatusMemberLogValue(const kube::Object& obj) {
  auto value = obj.ToValue();
  // A failed conversion and an absent status both give an empty JSON object, so the log line keeps
  // its shape.
  if (!value || !value->contains("status")) return log::RawJson{"{}"};
  return log::RawJson{(*value)["status"].dump()};
}

Result<void> DeleteAsRead(const Context& ctx, runtime::Client& client, kube::Object& obj) {
  runtime::DeleteOptions opts;
  opts.preconditions.uid = obj.GetMetadata().uid;
  auto r = client.Delete(ctx, obj, opts);
  if (!r && !IsNotFound(r.error()) && !IsConflict(r.error())) return Err(r.error());
  return {};
}

}  // namespace mv::controllers
