#include "kube/client/decode.h"

#include <nlohmann/json.hpp>

namespace mv::kube::client {

Result<nlohmann::json> ParseReply(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Err("decode the server's reply: not JSON");
  if (!doc.is_object()) return Err("decode the server's reply: not a JSON object");
  return doc;
}

Result<void> DecodeReply(std::string_view body, kube::RuntimeObject& obj) {
  // Typed kinds read the text straight into their records; the tree below
  // gives the outcome of anything that does not read so, errors included.
  if (obj.ReplaceFromJSON(body)) return {};
  auto doc = ParseReply(body);
  if (!doc) return Err(doc.error());
  obj.Reset();
  if (auto r = obj.FromValue(*doc); !r) return Err(Wrap(r.error(), "decode the server's reply"));
  return {};
}

}  // namespace mv::kube::client
