#include "rde/client/bad_entities.h"

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "apis/meta/annotations.h"
#include "com/log/shown.h"

namespace mv::rde::client {

using log::Shown;

namespace {

size_t Combine(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

namespace {

// The hash of `v` without the member at `path` (within objects); `*rest`
// tells whether anything else was hashed.
size_t HashWithout(const nlohmann::json& v, std::span<const std::string_view> path, bool* rest) {
  *rest = true;
  if (path.empty() || !v.is_object()) return std::hash<nlohmann::json>{}(v);
  size_t seed = 0;
  *rest = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    size_t h = 0;
    bool more = true;
    if (it.key() != path.front()) h = std::hash<nlohmann::json>{}(*it);
    else if (path.size() == 1) continue;
    else h = HashWithout(*it, path.subspan(1), &more);
    if (!more) continue;
    *rest = true;
    seed = Combine(Combine(seed, std::hash<std::string>{}(it.key())), h);
  }
  return seed;
}

}  // namespace

size_t ContentHash(const tzlclient::DefinedEntity& e, bool without_notes) {
  if (!e.Entity.has_value()) return 0;
  const nlohmann::json& content = e.Entity.value();
  if (!without_notes || !content.is_object()) return std::hash<nlohmann::json>{}(content);
  static constexpr std::string_view kConditions[] = {"conditions"};
  static constexpr std::string_view kMark[] = {"annotations", meta::kAnnotationRefused};
  size_t seed = 0;
  for (auto it = content.begin(); it != content.end(); ++it) {
    bool rest = true;
    const size_t h = it.key() == "status"     ? HashWithout(*it, kConditions, &rest)
                     : it.key() == "metadata" ? HashWithout(*it, kMark, &rest)
                                              : std::hash<nlohmann::json>{}(*it);
    if (rest) seed = Combine(Combine(seed, std::hash<std::string>{}(it.key())), h);
  }
  return seed;
}

void BadEntities::Bad(const tzlclient::DefinedEntity& e, const Error& err, std::string_view message) {
  // The conditions of its status, and the mark of a refusal told, are the
  // operator's to write (saying why it is not served, ConditionWriter): a
  // fault is the rest.
  if (!faults_.Remember(e.ID, ContentHash(e, /*without_notes=*/true))) return;
  logger_.ErrorWithoutStack(err, message, "id", e.ID, "name", Shown(e.Name));
}

void BadEntities::Good(const tzlclient::DefinedEntity& e) {
  faults_.Cleared(logger_, e.ID, "Entity converts again", "id", e.ID, "name", Shown(e.Name));
}

}  // namespace mv::rde::client
