/*
 * Version texts are cut at a marker into an engine and a release part, and both parts are parsed
 * by NewVersion before two texts are compared. Parse errors travel up through Result. The rest
 * decodes JSON into the small view structs and narrows a registry driver to this family's
 * contract.
 */
#include "maravels/bxr/solution.h"

#include <type_traits>

#include "com/json_value.h"

namespace mv::maravels::bxr {

// Breaks the build when a contract gains a pure operation that has no empty answer.
static_assert(!std::is_abstract_v<EmptySolution>);

MV_JSON_DEFINE(AvailableUpgradeVersion, json::Field("version", &AvailableUpgradeVersion::version),
               json::Field("autoUpgradeTarget", &AvailableUpgradeVersion::auto_upgrade_target),
               json::Field("impact", &AvailableUpgradeVersion::impact))

MV_JSON_DEFINE(ObjWithConditions, json::Field("status", &ObjWithConditions::status))

Result<ObjWithConditions> GetObjectWithConditions(const nlohmann::json& content) {
  ObjWithConditions out;
  if (auto r = json::FromValue(content, out); !r) return Err(r.error());
  return out;
}

namespace {

constexpr std::string_view kReleaseMarker = "+zorvane.";

}  // namespace

Result<ParsedBXRVersion> getParsedSemVer(std::string_view text) {
  const size_t at = text.find(kReleaseMarker);
  // Without the marker, at is npos and substr yields the whole text. Cutting first keeps the
  // marker out of the engine's metadata, which would otherwise take part in the ranking.
  const std::string_view engine_text = text.substr(0, at);
  auto engine = NewVersion(engine_text);
  if (!engine) {
    return Err(Wrap(engine.error(), "unable to parse db engine version in " + std::string(text)));
  }
  ParsedBXRVersion out{.engine = std::move(*engine), .release = std::nullopt};
  if (at == std::string_view::npos) return out;
  auto release = NewVersion(text.substr(at + kReleaseMarker.size()));
  if (!release) return Err(Wrap(release.error(), "unable to parse release version in " + std::string(text)));
  out.release = std::move(*release);
  return out;
}

Result<bool> VersionGreaterThan(std::string_view first, std::string_view second) {
  auto a = getParsedSemVer(first);
  if (!a) return Err(a.error());
  auto b = getParsedSemVer(second);
  if (!b) return Err(b.error());
  const bool engine_newer = a->engine.GreaterThan(b->engine);
  // Both releases must be present before either is dereferenced; a missing one makes this false,
  // leaving the engine to decide.
  const bool release_newer = a->release && b->release && a->release->GreaterThan(*b->release);
  return engine_newer || release_newer;
}

const Solution* Find(const core::Registry& drivers, std::string_view type) {
  // The cast gives nullptr both for a null pointer and for a driver of another family.
  return dynamic_cast<const Solution*>(drivers.Get(type));
}

}  // namespace mv::maravels::bxr
