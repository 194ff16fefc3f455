// FieldSet is a set of field paths in the fieldsV1 form that managedFields
// entries carry: "f:<field>" for an object member, "k:{...}" for an item of a
// list keyed by some of its fields, "v:<json>" for an item of a set and "."
// for a node that is itself a member. Field sets say which manager owns which
// fields; the server keeps one per (manager, operation, subresource).
//
// The walks below take an object and its schema (nullptr means "nothing
// known": lists are atomic, objects are maps). They skip what no manager owns:
// apiVersion, kind and the server-owned metadata (name, namespace, uid,
// resourceVersion, generation, timestamps, managedFields).
//
// Values, not shared: copy freely; no locking.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apiserver/schema.h"
#include "com/error.h"

namespace mv::testing::apiserver {

class FieldSet {
 public:
  struct Node {
    bool member = false;
    std::map<std::string, Node> children;
    bool operator==(const Node&) const = default;
  };

  bool Empty() const;
  [[nodiscard]] static Result<FieldSet> FromFieldsV1(const nlohmann::json& v);
  nlohmann::json ToFieldsV1() const;

  FieldSet Union(const FieldSet& other) const;
  FieldSet Difference(const FieldSet& other) const;
  FieldSet Intersection(const FieldSet& other) const;
  // Member paths as conflict messages print them: ".spec.containers[name=\"a\"].image".
  std::vector<std::string> PathStrings() const;

  Node& root() { return root_; }
  const Node& root() const { return root_; }
  bool operator==(const FieldSet&) const = default;

 private:
  Node root_;
};

// Which part of an object a write addresses: the main resource (status left
// out when the resource serves a status subresource) or the status alone.
struct FieldScope {
  bool has_status = false;
  bool status_only = false;
};

// The fields an applied configuration sets: its leaves and the items of its
// keyed lists and sets.
FieldSet AppliedFields(const nlohmann::json& obj, const Schema* schema, FieldScope scope);

// What a non-apply write changed: paths new in `after` (with all their
// descendants) or whose leaf value differs go to `changed`; paths gone from
// `after` go to `removed`. `before` may be null (a create).
void DiffFields(const nlohmann::json& before, const nlohmann::json& after, const Schema* schema, FieldScope scope,
                FieldSet& changed, FieldSet& removed);

// Removes from `obj` every member path of `set`, but keeps an object or list
// item that still has a path of `keep` beneath it.
void RemoveFields(nlohmann::json& obj, const FieldSet& set, const FieldSet& keep, const Schema* schema);

// One metadata.managedFields entry, decoded.
struct ManagedEntry {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::string time;
  std::string subresource;
  FieldSet fields;
};

// Decodes metadata.managedFields; entries that cannot be read are an error
// (400), as a client sent them.
[[nodiscard]] Result<std::vector<ManagedEntry>> DecodeManagedFields(const nlohmann::json& obj);
void EncodeManagedFields(nlohmann::json& obj, const std::vector<ManagedEntry>& entries);

// Records a non-apply write by `manager`: it takes over the fields it changed
// from every other manager, and removed fields leave every set. Entries whose
// set becomes empty are dropped. `after` carries the entries to start from.
[[nodiscard]] Result<void> RecordUpdate(const nlohmann::json& before, nlohmann::json& after, const Schema* schema,
                                        FieldScope scope, const std::string& manager, const std::string& now);

}  // namespace mv::testing::apiserver
