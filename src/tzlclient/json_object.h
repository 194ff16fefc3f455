// JSONObject holds a JSON object (or nothing: null) behind a pointer, so that
// records carrying schemaless content need only json_fwd.hpp in their
// headers. Code that reads or edits the content includes
// <nlohmann/json.hpp>. Copies are deep.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"
#include "com/json.h"

namespace mv::tzlclient {

class JSONObject {
 public:
  JSONObject();  // null
  // Holds `value`, written as given: keep it an object, as the platform
  // accepts nothing else.
  explicit JSONObject(nlohmann::json value);
  JSONObject(const JSONObject& other);
  JSONObject& operator=(const JSONObject& other);
  JSONObject(JSONObject&&) noexcept;
  JSONObject& operator=(JSONObject&&) noexcept;
  ~JSONObject();

  bool has_value() const { return v_ != nullptr; }
  // The tree; a null object is created empty ({}) on first mutable access.
  nlohmann::json& value();
  // The tree; must not be called when !has_value().
  const nlohmann::json& value() const { return *v_; }
  void reset();

  bool operator==(const JSONObject& other) const;

 private:
  std::unique_ptr<nlohmann::json> v_;
};

// JSON form: the object, or null. Decoding takes an object or null; any
// other JSON type is an error.
void EncodeJSON(json::Writer& w, const JSONObject& o);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, JSONObject& o);
inline bool IsEmptyJSON(const JSONObject& o) { return !o.has_value(); }

}  // namespace mv::tzlclient
