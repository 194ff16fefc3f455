// Typed values to and from JSON trees (the schemaless form), through the text
// form so that the tree is exactly what Marshal writes. Includes the whole
// JSON library: include it only where trees are handled.
#pragma once

#include <nlohmann/json.hpp>

#include "com/json.h"

namespace mv::json {

// Typed value <-> JSON tree (through the text form, so the tree is exactly
// what Marshal writes).
Result<nlohmann::json> ParseToValue(std::string_view text);
template <class T>
[[nodiscard]] Result<nlohmann::json> ToValue(const T& v) {
  auto text = Marshal(v);
  if (!text) return Err(text.error());
  return ParseToValue(*text);
}
template <class T>
[[nodiscard]] Result<void> FromValue(const nlohmann::json& value, T& v) {
  return json::Decode(Node(value), v);
}

// The text of member `key` of a tree read leniently: "" when the tree is not
// an object or the member is absent or not a string.
inline std::string Str(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace mv::json
