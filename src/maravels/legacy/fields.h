// Reading and writing the engines' schemaless resources the way every
// in-cluster driver does. Two kinds of reads:
//   - lenient (StringOrEmpty, ReadConditions): what cannot be read counts as
//     absent, for conditions and versions that never fail;
//   - checked (ReadString, ReadTime, RequireMap): a member of the wrong type
//     is an error naming it ("failed to get status.phase: .status.phase
//     accessor error: 5 is of the type int64, expected string"), while an
//     absent member is empty.
// No shared state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"
#include "com/time.h"
#include "kube/unstructured.h"
#include "maravels/core/solution.h"
#include "maravels/legacy/solution.h"

namespace mv::maravels::legacy {

// The text at `path`; "" when absent, null or not a text.
std::string StringOrEmpty(const nlohmann::json& obj, const kube::FieldPath& path);

// The text at `path`; "" when absent. Another type fails with
// "failed to get <label>: <accessor error>".
[[nodiscard]] Result<std::string> ReadString(const nlohmann::json& obj, const kube::FieldPath& path,
                                             std::string_view label);

// An RFC 3339 date-time at `path`: nullopt when absent or when the text does
// not parse; a member that is not a text fails as ReadString does.
[[nodiscard]] Result<std::optional<Time>> ReadTime(const nlohmann::json& obj, const kube::FieldPath& path,
                                                   std::string_view label);

// The run times of an engine backup or restore, status.timeStarted and
// status.timeCompleted, as ReadTime reads them; the start is read first.
[[nodiscard]] Result<void> ReadRunTimes(const nlohmann::json& obj, std::optional<Time>& start,
                                        std::optional<Time>& completion);

// The engine version the text at `version_path` names, with the image at
// `image_path` when one is given; nullopt when the version is empty.
std::optional<core::EngineVersion> EngineVersionAt(const nlohmann::json& obj, const kube::FieldPath& version_path,
                                                   const kube::FieldPath& image_path = {});

// The list at `path`; empty when absent. Another type fails with
// "failed to get <label>: <accessor error>".
[[nodiscard]] Result<std::vector<nlohmann::json>> ReadList(const nlohmann::json& obj, const kube::FieldPath& path,
                                                           std::string_view label);

// The texts of the list at `path`; empty when absent, not a list, or when an
// entry is not a text.
std::vector<std::string> StringListOrEmpty(const nlohmann::json& obj, const kube::FieldPath& path);

// The map at `path`, to change in place. Fails with "failed to get <label>:
// <accessor error>" when a member on the way is not a map, with
// `not_found_message` when it is absent, and with "the '<label>' field is
// unexpected type" when it is not a map. The pointer is valid until `obj`
// changes shape.
[[nodiscard]] Result<nlohmann::json*> RequireMap(nlohmann::json& obj, const kube::FieldPath& path,
                                                 std::string_view label, std::string_view not_found_message);

// One entry of an engine's status.conditions, as texts.
struct EngineCondition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  bool operator==(const EngineCondition&) const = default;
};

// The list at `path` (status.conditions by default) as {type, status,
// reason, message} texts, in order. Absent: empty. A list that cannot be
// read (not a list, an entry that is not a map, a field that is not a text)
// counts as empty as a whole.
std::vector<EngineCondition> ReadConditions(const nlohmann::json& obj,
                                            const kube::FieldPath& path = {"status", "conditions"});

// The condition's reason, then ": " and its message when it has one.
std::string ReasonAndMessage(const EngineCondition& c);

// A new engine object: apiVersion and kind of `gvk`, metadata.name and
// metadata.namespace from `nn`, and `spec`; no labels, annotations or owner.
kube::Unstructured NewEngineObject(const meta::GroupVersionKind& gvk, const NamespacedName& nn, nlohmann::json spec);

}  // namespace mv::maravels::legacy
