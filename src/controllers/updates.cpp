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
  if (!value || !value->contains("status")) return log::RawJson{"{}"};
  return log::RawJson{(*value)["status"].dump()};
}

}  // namespace mv::controllers
