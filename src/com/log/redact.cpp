/*
 * Parses an object's JSON, removes the sensitive members in place throughout the tree and
 * serializes what is left for a log line.
 */
#include "com/log/redact.h"

#include <nlohmann/json.hpp>

namespace mv::log {

bool DropSecrets(nlohmann::json& tree) {
  bool dropped = false;
  if (!tree.is_object()) {
    if (tree.is_array()) {
      // The recursive call stands left of || so that an earlier removal can't short-circuit it and
      // leave later items untouched.
      for (auto& item : tree) dropped = DropSecrets(item) || dropped;
    }
    return dropped;
  }
  if (auto kind = tree.find("kind"); kind != tree.end() && *kind == "Secret") {
    dropped = tree.erase("data") > 0;
    dropped = tree.erase("stringData") > 0 || dropped;
  }
  if (auto meta = tree.find("metadata"); meta != tree.end() && meta->is_object()) {
    if (auto ann = meta->find("annotations"); ann != meta->end() && ann->is_object()) {
      dropped = ann->erase(std::string(kLastAppliedAnnotation)) > 0 || dropped;
    }
  }
  for (auto& value : tree) dropped = DropSecrets(value) || dropped;
  return dropped;
}

RawJson ObjectJSON(std::string_view text) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) return RawJson{"{}"};
  DropSecrets(tree);
  return RawJson{tree.dump()};
}

}  // namespace mv::log
