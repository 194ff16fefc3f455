// Server-side apply: merges an applied configuration into the live object on
// behalf of one field manager and keeps metadata.managedFields true.
//
// - The manager's new field set is exactly what the configuration names.
// - A field whose value would change and that another manager owns is a
//   conflict (409, causes of type "FieldManagerConflict") unless `force`,
//   which moves the field to this manager.
// - Fields this manager applied before, no longer applies and nobody else
//   owns are removed from the object.
// Validation, defaulting, immutability and storing are the store's business.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/managed_fields.h"
#include "apiserver/schema.h"
#include "com/error.h"

namespace mv::testing::apiserver {

struct ApplyOptions {
  std::string manager;  // required
  bool force = false;
  FieldScope scope;
  std::string now;  // RFC 3339 time for the managedFields entry
};

// `live` is null when the object does not exist yet. The configuration must
// be an object without managedFields. Returns the merged object carrying the
// updated managedFields.
[[nodiscard]] Result<nlohmann::json> ServerSideApply(const nlohmann::json* live, const nlohmann::json& applied,
                                                     const Schema* schema, const ApplyOptions& opts);

// The merge apply uses: objects merge member by member, keyed lists by key,
// sets by union; anything else is replaced by `applied`.
nlohmann::json MergeApplied(const nlohmann::json& live, const nlohmann::json& applied, const Schema* schema);

}  // namespace mv::testing::apiserver
