// SecureStringData and SecureData are the maps that carry secret payloads.
// They are ordinary maps in memory; only their JSON form differs, so that a
// store that masks secrets can hand documents back without harm:
// - an empty map is written as the string "******" (an optional field with
//   omitempty leaves it out before that);
// - any JSON string, or null, read into one leaves it as it was (reading the
//   mask back keeps what the object holds);
// - an object replaces the whole map (no merge; {} gives an empty map); any
//   other value is an error and leaves the map unchanged.
// SecureData values are byte strings, written as standard base64.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/json.h"

namespace mv::pellix::v1alpha1 {

inline constexpr std::string_view kSecureMask = "******";

class SecureStringData : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
};

class SecureData : public std::map<std::string, std::vector<uint8_t>> {
 public:
  using std::map<std::string, std::vector<uint8_t>>::map;
};

void EncodeJSON(json::Writer& w, const SecureStringData& m);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, SecureStringData& m);
inline bool IsEmptyJSON(const SecureStringData& m) { return m.empty(); }

void EncodeJSON(json::Writer& w, const SecureData& m);
[[nodiscard]] Result<void> DecodeJSON(const json::Node& n, SecureData& m);
inline bool IsEmptyJSON(const SecureData& m) { return m.empty(); }

// Free-form: a map or the mask; no structural schema says "object or string".
void DescribeJSON(json::Describer& d, const SecureStringData*);
void DescribeJSON(json::Describer& d, const SecureData*);

// The masked-map operations on whole documents.
[[nodiscard]] Result<std::string> MarshalJSON(const SecureStringData& m);
[[nodiscard]] Result<void> UnmarshalJSON(std::string_view text, SecureStringData& m);
[[nodiscard]] Result<std::string> MarshalJSON(const SecureData& m);
[[nodiscard]] Result<void> UnmarshalJSON(std::string_view text, SecureData& m);

}  // namespace mv::pellix::v1alpha1
