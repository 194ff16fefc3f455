/*
 * Both map types pass through one pair of templates, so masking on write and keeping on read
 * follow the same rules for strings and bytes. Marshal and Unmarshal come back to the EncodeJSON
 * and DecodeJSON overloads here.
 */
#include "apis/pellix/v1alpha1/secure_data.h"

namespace mv::pellix::v1alpha1 {
namespace {

template <class Map>
void EncodeMasked(json::Writer& w, const Map& m) {
  if (m.empty()) {
    w.String(kSecureMask);
    return;
  }
  // The cast selects the plain map encoding; passing m itself would pick the EncodeJSON overload
  // for its own type and recurse without end.
  json::Encode(w, static_cast<const typename Map::map&>(m));
}

template <class Map>
Result<void> DecodeMasked(const json::Node& n, Map& m) {
  if (n.IsString() || n.IsNull()) return {};
  // Decoding into a separate map keeps m whole if a later member fails, and drops old keys:
  // {"c":"3"} read from {"a":"b"} ends with a alone.
  typename Map::map fresh;
  if (auto r = json::Decode(n, fresh); !r) return r;
  // An object of no members is a present, empty map; Decode of an object
  // never yields "absent", so plain assignment keeps that.
  static_cast<typename Map::map&>(m) = std::move(fresh);
  return {};
}

}  // namespace

void EncodeJSON(json::Writer& w, const SecureStringData& m) { EncodeMasked(w, m); }
Result<void> DecodeJSON(const json::Node& n, SecureStringData& m) { return DecodeMasked(n, m); }
void EncodeJSON(json::Writer& w, const SecureData& m) { EncodeMasked(w, m); }
Result<void> DecodeJSON(const json::Node& n, SecureData& m) { return DecodeMasked(n, m); }
void DescribeJSON(json::Describer& d, const SecureStringData*) { d.FreeForm(); }
void DescribeJSON(json::Describer& d, const SecureData*) { d.FreeForm(); }

Result<std::string> MarshalJSON(const SecureStringData& m) { return json::Marshal(m); }
Result<void> UnmarshalJSON(std::string_view text, SecureStringData& m) { return json::Unmarshal(text, m); }
Result<std::string> MarshalJSON(const SecureData& m) { return json::Marshal(m); }
Result<void> UnmarshalJSON(std::string_view text, SecureData& m) { return json::Unmarshal(text, m); }

}  // namespace mv::pellix::v1alpha1
