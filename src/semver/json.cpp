// The JSON form of Version, through the codec of com/json.h.
#include <string>
#include <utility>

#include "com/json.h"
#include "semver/version.h"

namespace mv::semver {

void EncodeJSON(json::Writer& w, const Version& v) { w.String(v.String()); }

Result<void> DecodeJSON(const json::Node& n, Version& v) {
  // null decodes as the empty string, which then fails to parse: a version
  // member that is null is an error, not a silent zero.
  if (!n.IsNull() && !n.IsString()) return Err(n.TypeError("string"));
  auto parsed = Parse(n.IsNull() ? std::string_view() : std::string_view(n.GetString()));
  if (!parsed) {
    v = Version{};
    return Err(parsed.error());
  }
  v = std::move(*parsed);
  return {};
}

Result<std::string> Version::MarshalJSON() const { return json::Marshal(*this); }

Result<void> Version::UnmarshalJSON(std::string_view data) { return json::Unmarshal(data, *this); }

}  // namespace mv::semver
