// Lenient readers of the schemaless objects that status discovery looks at
// (Services, Endpoints, Ingresses, Certificates): a member that is absent or
// of another type reads as empty, since such an object just offers nothing.
// Only status discovery's own sources include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "com/json_value.h"

namespace mv::controllers::legacycontrollers {

// The member as text; "" when absent or not a string.
using ::mv::json::Str;

// The member as an array; an empty array when absent or not an array.
inline const nlohmann::json& JSONArray(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmpty;
}

// The member as an object; an empty object when absent or not an object.
inline const nlohmann::json& JSONObject(const nlohmann::json& obj, std::string_view key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

// The member as an integer; nullopt when absent or not an integer.
inline std::optional<int64_t> JSONInt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace mv::controllers::legacycontrollers
