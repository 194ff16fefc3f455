/*
 * Works out which manager owns which fields of a JSON object and keeps that record in its
 * metadata. Schema-guided walks turn objects into trees of path elements, set operations combine
 * the trees, and a codec moves them to and from fieldsV1. RecordUpdate joins these steps: it
 * decodes the entries, diffs the two objects, shifts ownership and writes the entries back. The
 * walks must name elements alike, so they share ForEachMember and ItemKey. They may leave nodes
 * that hold nothing, which have to be pruned before sets are compared or tested for emptiness.
 */
#include "apiserver/managed_fields.h"

#include <set>

#include <nlohmann/json.hpp>

#include "com/json_value.h"

namespace mv::testing::apiserver {

using nlohmann::json;
using Node = FieldSet::Node;

namespace {

constexpr int kMaxFieldsDepth = 100;

// Works bottom-up: children are pruned first, and the result tells the parent whether this node
// now holds nothing and can be erased. A non-member f:spec whose only child is a non-member
// f:replicas disappears in one call. The root has no parent to erase it, so callers ignore the
// result there.
bool Prune(Node& n) {
  for (auto it = n.children.begin(); it != n.children.end();) {
    if (Prune(it->second)) {
      it = n.children.erase(it);
    } else {
      ++it;
    }
  }
  return !n.member && n.children.empty();
}

// Indexing a.children creates a missing node as an empty non-member, and the recursion then fills
// it, so branches found only in b are copied too.
void UnionInto(Node& a, const Node& b) {
  a.member = a.member || b.member;
  for (const auto& [k, v] : b.children) UnionInto(a.children[k], v);
}

// Takes away exact paths only. If b has f:spec as a member but nothing below it, a loses f:spec
// and keeps f:spec/f:replicas. Nodes emptied here stay in the tree until the caller prunes.
void DifferenceInto(Node& a, const Node& b) {
  if (b.member) a.member = false;
  for (const auto& [k, v] : b.children) {
    if (auto it = a.children.find(k); it != a.children.end()) DifferenceInto(it->second, v);
  }
}

Node IntersectionOf(const Node& a, const Node& b) {
  Node out;
  out.member = a.member && b.member;
  for (const auto& [k, v] : a.children) {
    if (auto it = b.children.find(k); it != b.children.end()) {
      Node sub = IntersectionOf(v, it->second);
      // A shared branch with no shared member is left out, so the result has no hollow nodes below
      // its root.
      if (sub.member || !sub.children.empty()) out.children.emplace(k, std::move(sub));
    }
  }
  return out;
}

// An empty object marks a member without children, while "." marks a member that also has some.
// For example, {"f:spec":{".":{},"f:replicas":{}}} makes both f:spec and f:spec/f:replicas
// members. Failure can leave n partly filled, so the caller must discard it.
Result<void> Decode(const json& v, Node& n, int depth) {
  if (depth > kMaxFieldsDepth) return Err(NewBadRequest("managedFields nested too deeply"));
  if (!v.is_object()) return Err(NewBadRequest("fieldsV1 entries must be objects"));
  if (v.empty()) n.member = true;
  for (const auto& [k, sub] : v.items()) {
    if (k == ".") {
      n.member = true;
      continue;
    }
    // Paths cuts off the first two characters of each element without checking, so a shorter or
    // unprefixed one must be rejected here.
    if (k.size() < 2 || k[1] != ':' || (k[0] != 'f' && k[0] != 'k' && k[0] != 'v' && k[0] != 'i')) {
      return Err(NewBadRequest("invalid fieldsV1 path element \"" + k + "\""));
    }
    if (auto r = Decode(sub, n.children[k], depth + 1); !r) return r;
  }
  return {};
}

// A member without children is already written as {}, so "." is added only when there are children
// to tell it apart from. A childless non-member would come out as {} too and be read back as a
// member, which is why sets are pruned before encoding.
json Encode(const Node& n) {
  json out = json::object();
  if (n.member && !n.children.empty()) out["."] = json::object();
  for (const auto& [k, v] : n.children) out[k] = Encode(v);
  return out;
}

// Emits a node before its children and extends the prefix on the way down. The elements f:spec,
// f:containers, k:{"name":"a"} and f:image give .spec.containers[name="a"].image.
void Paths(const Node& n, const std::string& prefix, std::vector<std::string>& out) {
  if (n.member) out.push_back(prefix.empty() ? "." : prefix);
  for (const auto& [k, v] : n.children) {
    std::string p = prefix;
    const std::string body = k.substr(2);
    if (k[0] == 'f') {
      p += "." + body;
    } else if (k[0] == 'k') {
      // Parsing runs with exceptions turned off. A key that is not valid JSON yields a discarded
      // value, fails the is_object test and prints as [].
      json keys = json::parse(body, nullptr, false);
      p += "[";
      bool first = true;
      if (keys.is_object()) {
        for (const auto& [kk, kv] : keys.items()) {
          if (!first) p += ",";
          first = false;
          p += kk + "=" + kv.dump();
        }
      }
      p += "]";
    } else if (k[0] == 'v') {
      p += "[=" + body + "]";
    } else {
      p += "[" + body + "]";
    }
    Paths(v, p, out);
  }
}

// The status_only test comes first and overrides has_status: a status write tracks nothing outside
// status, not even labels in metadata.
bool SkippedAtRoot(const std::string& key, FieldScope scope) {
  if (key == "apiVersion" || key == "kind") return true;
  if (scope.status_only) return key != "status";
  return scope.has_status && key == "status";
}

bool SkippedInMeta(const std::string& key) {
  static const std::set<std::string> skipped = {"name",       "namespace",         "uid",
                                                "resourceVersion", "generation",   "creationTimestamp",
                                                "deletionTimestamp", "deletionGracePeriodSeconds", "managedFields",
                                                "selfLink", "generateName"};
  return skipped.contains(key);
}

// Keyed-list item name: "k:" + the item's key fields as compact JSON.
std::string ItemKey(const json& item, const Schema& list) {
  // A JSON object keeps its keys sorted, so the name does not depend on the order of
  // list_map_keys: containerPort 80 and protocol TCP give k:{"containerPort":80,"protocol":"TCP"}
  // either way.
  json keys = json::object();
  json scratch;
  for (const auto& k : list.list_map_keys) {
    // A key field without a value is left out of the name, so two items that differ only in
    // lacking it are not told apart.
    if (const json* v = list.KeyValue(item, k, scratch)) keys[k] = *v;
  }
  return "k:" + keys.dump();
}

// Selects the skip list for an object's members. It also lets the walks enter the root and its
// metadata when the schema calls them atomic, a setting that counts only at kOther.
enum class Level { kRoot, kMeta, kOther };

// Visits the children of an object the way field sets name them. `fn` gets
// (element name, child value, child schema, child level).
template <class Fn>
void ForEachMember(const json& obj, const Schema* schema, FieldScope scope, Level level, Fn&& fn) {
  for (const auto& [k, v] : obj.items()) {
    if (level == Level::kRoot && SkippedAtRoot(k, scope)) continue;
    if (level == Level::kMeta && SkippedInMeta(k)) continue;
    const Schema* sub = schema ? schema->Field(k) : nullptr;
    // Only the metadata directly under the root gets kMeta. The metadata of a nested pod template
    // stays at kOther, so its name is tracked like an ordinary field.
    Level next = level == Level::kRoot && k == "metadata" ? Level::kMeta : Level::kOther;
    // Lets keyed lists and sets inside metadata be recognized even when the object has no schema
    // of its own.
    if (next == Level::kMeta && sub == nullptr) sub = ObjectMetaSchema().get();
    fn("f:" + k, v, sub, next);
  }
}

// With no key fields every item would be named k:{} and collide, so such a list is handled as one
// atomic value.
bool IsKeyedList(const json& v, const Schema* s) {
  return v.is_array() && s != nullptr && s->list_type == Schema::ListType::kMap && !s->list_map_keys.empty();
}
bool IsSet(const json& v, const Schema* s) {
  return v.is_array() && s != nullptr && s->list_type == Schema::ListType::kSet;
}
// An empty map is not granular: it has no children to carry ownership, so Applied makes the map
// itself the member. Without a schema a non-empty map counts as granular.
bool IsGranularMap(const json& v, const Schema* s) {
  return v.is_object() && !v.empty() && !(s != nullptr && s->map_atomic);
}

// Marks leaves, not the maps that lead to them: {"spec":{"replicas":3}} gives the member
// f:spec/f:replicas, while f:spec is only a path node. AddAll differs on this point.
void Applied(const json& v, const Schema* s, FieldScope scope, Level level, Node& n, int depth) {
  // Past the limit the rest of the value is owned as a single leaf, which keeps the recursion
  // bounded without losing the field.
  if (depth > kMaxFieldsDepth) {
    n.member = true;
    return;
  }
  if (v.is_object() && (level != Level::kOther || IsGranularMap(v, s))) {
    ForEachMember(v, s, scope, level, [&](const std::string& name, const json& cv, const Schema* cs, Level cl) {
      Applied(cv, cs, scope, cl, n.children[name], depth + 1);
    });
    return;
  }
  if (IsKeyedList(v, s)) {
    for (const auto& item : v) {
      Node& in = n.children[ItemKey(item, *s)];
      // The item is a member besides its fields, so a manager that lists only the key fields still
      // owns the item's presence.
      in.member = true;
      if (item.is_object() && !item.empty()) Applied(item, s->items.get(), scope, Level::kOther, in, depth + 1);
      in.member = true;
    }
    // An empty list has no items to hold ownership, so the list itself becomes the member.
    if (v.empty()) n.member = true;
    return;
  }
  if (IsSet(v, s)) {
    for (const auto& item : v) n.children["v:" + item.dump()].member = true;
    if (v.empty()) n.member = true;
    return;
  }
  n.member = true;
}

// Marks each node below root and metadata, maps and lists included. A new labels map {"app":"x"}
// yields both f:labels and f:labels/f:app, so a whole subtree that appears or vanishes is recorded
// with its containers. The mark is set before the depth check, so the node at the cut is still
// counted.
void AddAll(const json& v, const Schema* s, FieldScope scope, Level level, Node& n, int depth) {
  if (level == Level::kOther) n.member = true;
  if (depth > kMaxFieldsDepth) return;
  if (v.is_object() && (level != Level::kOther || !(s != nullptr && s->map_atomic))) {
    ForEachMember(v, s, scope, level, [&](const std::string& name, const json& cv, const Schema* cs, Level cl) {
      AddAll(cv, cs, scope, cl, n.children[name], depth + 1);
    });
  } else if (IsKeyedList(v, s)) {
    for (const auto& item : v) AddAll(item, s->items.get(), scope, Level::kOther, n.children[ItemKey(item, *s)], depth + 1);
  } else if (IsSet(v, s)) {
    for (const auto& item : v) n.children["v:" + item.dump()].member = true;
  }
}

// Descends while both sides have the same structure and marks only what differs. Replicas going
// from 1 to 3 marks f:spec/f:replicas but not f:spec, so the owner of the parent keeps it.
// Indexing the children creates nodes for unchanged fields as well, and DiffFields prunes those
// afterwards.
void Diff(const json& before, const json& after, const Schema* s, FieldScope scope, Level level, Node& changed,
          Node& removed, int depth) {
  if (depth > kMaxFieldsDepth) return;
  const bool objects = before.is_object() && after.is_object() &&
                       (level != Level::kOther || !(s != nullptr && s->map_atomic));
  if (objects) {
    ForEachMember(after, s, scope, level, [&](const std::string& name, const json& cv, const Schema* cs, Level cl) {
      // Strips the "f:" that ForEachMember put in front, to look the member up in the other
      // object.
      const std::string key = name.substr(2);
      if (auto it = before.find(key); it == before.end()) {
        AddAll(cv, cs, scope, cl, changed.children[name], depth + 1);
      } else {
        Diff(*it, cv, cs, scope, cl, changed.children[name], removed.children[name], depth + 1);
      }
    });
    // The first pass sees only members of after, so members that are gone need this second pass
    // over before.
    ForEachMember(before, s, scope, level, [&](const std::string& name, const json& cv, const Schema* cs, Level cl) {
      if (!after.contains(name.substr(2))) AddAll(cv, cs, scope, cl, removed.children[name], depth + 1);
    });
    return;
  }
  if (IsKeyedList(before, s) && IsKeyedList(after, s)) {
    std::map<std::string, const json*> old_items;
    // The map holds pointers into before, which is not modified during the walk. With duplicate
    // keys emplace keeps the first item, and that is the one compared.
    for (const auto& item : before) old_items.emplace(ItemKey(item, *s), &item);
    std::set<std::string> seen;
    for (const auto& item : after) {
      std::string key = ItemKey(item, *s);
      seen.insert(key);
      if (auto it = old_items.find(key); it == old_items.end()) {
        AddAll(item, s->items.get(), scope, Level::kOther, changed.children[key], depth + 1);
      } else {
        Diff(*it->second, item, s->items.get(), scope, Level::kOther, changed.children[key], removed.children[key],
             depth + 1);
      }
    }
    for (const auto& [key, item] : old_items) {
      if (!seen.contains(key)) AddAll(*item, s->items.get(), scope, Level::kOther, removed.children[key], depth + 1);
    }
    return;
  }
  if (IsSet(before, s) && IsSet(after, s)) {
    // Set items are compared by their dumped text, so reordering or repeating an item is no
    // change.
    std::set<std::string> olds, news;
    for (const auto& item : before) olds.insert("v:" + item.dump());
    for (const auto& item : after) news.insert("v:" + item.dump());
    for (const auto& k : news) {
      if (!olds.contains(k)) changed.children[k].member = true;
    }
    for (const auto& k : olds) {
      if (!news.contains(k)) removed.children[k].member = true;
    }
    return;
  }
  // Scalars, atomic values and values whose kind changed end up here. They are compared whole, and
  // a difference goes to changed alone.
  if (before != after) changed.member = true;
}

// Looks for a real member anywhere in the branch, because the mere existence of a node proves no
// ownership.
bool AnyMember(const Node* n) {
  if (n == nullptr) return false;
  if (n->member) return true;
  for (const auto& [k, v] : n->children) {
    if (AnyMember(&v)) return true;
  }
  return false;
}

// Passing null through lets Remove follow keep in step with the set being removed, even where keep
// has no such branch.
const Node* Child(const Node* n, const std::string& name) {
  if (n == nullptr) return nullptr;
  auto it = n->children.find(name);
  return it == n->children.end() ? nullptr : &it->second;
}

// Removes the member paths of `n` from `obj`, except that a path with
// something beneath it still kept (in `keep`) stays and only its own dropped
// descendants go: an owner of .spec.selector.matchLabels.app keeps .spec.selector.
void Remove(json& obj, const Node& n, const Node* keep, const Schema* s, int depth) {
  if (depth > kMaxFieldsDepth) return;
  if (obj.is_object()) {
    for (const auto& [name, child] : n.children) {
      if (name.rfind("f:", 0) != 0) continue;
      const std::string key = name.substr(2);
      auto it = obj.find(key);
      if (it == obj.end()) continue;
      const Node* kept = Child(keep, name);
      // Erasing takes the whole value, including content that no set names, so it happens only if
      // keep has no member at this path or below. The loop runs over n.children, so changing obj
      // does not disturb it.
      if (child.member && !AnyMember(kept)) {
        obj.erase(it);
        continue;
      }
      const Schema* cs = s ? s->Field(key) : nullptr;
      if (cs == nullptr && key == "metadata") cs = ObjectMetaSchema().get();
      // Noted before the recursion, so that a map which was already empty is not mistaken for one
      // the removal emptied.
      const bool filled = it->is_object() && !it->empty();
      Remove(*it, child, kept, cs, depth + 1);
      // A dropped field's parents were its manager's too, as the server
      // counts them: a map the removal left empty goes, unless something
      // beneath it is still owned (an object's metadata always stays).
      if (filled && it->is_object() && it->empty() && !AnyMember(kept) && !(depth == 0 && key == "metadata")) {
        obj.erase(it);
      }
    }
  } else if (obj.is_array() && s != nullptr) {
    // Rebuilds the list in its old order, moving the surviving items across. The name has to be
    // computed before an item is moved from.
    json out = json::array();
    const bool keyed = IsKeyedList(obj, s);
    const bool set = IsSet(obj, s);
    for (auto& item : obj) {
      // Items of an atomic list get an empty name, match nothing and all stay. Such a list can go
      // only as a whole, through the field that holds it.
      std::string key = keyed ? ItemKey(item, *s) : set ? "v:" + item.dump() : "";
      auto it = key.empty() ? n.children.end() : n.children.find(key);
      if (it == n.children.end()) {
        out.push_back(std::move(item));
        continue;
      }
      const Node* kept = Child(keep, key);
      if (it->second.member && !AnyMember(kept)) continue;
      Remove(item, it->second, kept, s->items.get(), depth + 1);
      out.push_back(std::move(item));
    }
    obj = std::move(out);
  }
}

using ::mv::json::Str;

}  // namespace

// Does not look inside the children, so the answer is right only for a pruned tree.
bool FieldSet::Empty() const { return !root_.member && root_.children.empty(); }

Result<FieldSet> FieldSet::FromFieldsV1(const json& v) {
  FieldSet fs;
  if (v.is_null()) return fs;
  if (auto r = Decode(v, fs.root_, 0); !r) return Err(r.error());
  // Decode reads {} as a member, but at the top {} stands for a set with no fields.
  if (v.empty()) fs.root_.member = false;
  Prune(fs.root_);
  return fs;
}

json FieldSet::ToFieldsV1() const { return Encode(root_); }

// Joining two pruned trees creates no hollow nodes, so unlike Difference this needs no pruning.
FieldSet FieldSet::Union(const FieldSet& other) const {
  FieldSet out = *this;
  UnionInto(out.root_, other.root_);
  return out;
}

FieldSet FieldSet::Difference(const FieldSet& other) const {
  FieldSet out = *this;
  DifferenceInto(out.root_, other.root_);
  Prune(out.root_);
  return out;
}

FieldSet FieldSet::Intersection(const FieldSet& other) const {
  FieldSet out;
  out.root_ = IntersectionOf(root_, other.root_);
  Prune(out.root_);
  return out;
}

std::vector<std::string> FieldSet::PathStrings() const {
  std::vector<std::string> out;
  Paths(root_, "", out);
  return out;
}

FieldSet AppliedFields(const json& obj, const Schema* schema, FieldScope scope) {
  FieldSet fs;
  if (obj.is_object()) Applied(obj, schema, scope, Level::kRoot, fs.root(), 0);
  Prune(fs.root());
  return fs;
}

// Anything but an object counts as {}, so with a null before all tracked fields of after land in
// changed. The results are added to whatever changed and removed already hold, so pass empty sets.
void DiffFields(const json& before, const json& after, const Schema* schema, FieldScope scope, FieldSet& changed,
                FieldSet& removed) {
  static const json empty = json::object();
  Diff(before.is_object() ? before : empty, after.is_object() ? after : empty, schema, scope, Level::kRoot,
       changed.root(), removed.root(), 0);
  Prune(changed.root());
  Prune(removed.root());
}

// Item names are computed again from this schema. They match set and keep only if those were built
// with the same list keys.
void RemoveFields(json& obj, const FieldSet& set, const FieldSet& keep, const Schema* schema) {
  Remove(obj, set.root(), &keep.root(), schema, 0);
}

Result<std::vector<ManagedEntry>> DecodeManagedFields(const json& obj) {
  std::vector<ManagedEntry> out;
  // Indexing a const JSON object with a missing key is undefined behavior, so contains must be
  // tested first. An object without metadata simply has no entries.
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return out;
  const json& meta = obj["metadata"];
  auto it = meta.find("managedFields");
  if (it == meta.end() || it->is_null()) return out;
  if (!it->is_array()) return Err(NewBadRequest("metadata.managedFields must be a list"));
  for (const auto& e : *it) {
    if (!e.is_object()) return Err(NewBadRequest("metadata.managedFields entries must be objects"));
    ManagedEntry m;
    m.manager = Str(e, "manager");
    m.operation = Str(e, "operation");
    m.api_version = Str(e, "apiVersion");
    m.time = Str(e, "time");
    m.subresource = Str(e, "subresource");
    if (m.operation != "Apply" && m.operation != "Update") {
      return Err(NewBadRequest("metadata.managedFields: operation must be Apply or Update"));
    }
    // A missing fieldsV1 is passed on as null, which decodes to an empty set and not to an error.
    auto fs = FieldSet::FromFieldsV1(e.contains("fieldsV1") ? e["fieldsV1"] : json());
    if (!fs) return Err(fs.error());
    m.fields = std::move(*fs);
    out.push_back(std::move(m));
  }
  return out;
}

// Creates metadata if it is absent. With no entries the managedFields key is removed, not left
// behind as an empty list.
void EncodeManagedFields(json& obj, const std::vector<ManagedEntry>& entries) {
  json& meta = obj["metadata"];
  if (entries.empty()) {
    meta.erase("managedFields");
    return;
  }
  json list = json::array();
  for (const auto& e : entries) {
    json j = {{"manager", e.manager},
              {"operation", e.operation},
              {"apiVersion", e.api_version},
              {"time", e.time},
              {"fieldsType", "FieldsV1"},
              {"fieldsV1", e.fields.ToFieldsV1()}};
    if (!e.subresource.empty()) j["subresource"] = e.subresource;
    list.push_back(std::move(j));
  }
  meta["managedFields"] = std::move(list);
}

// If a owns f:spec/f:replicas and b changes it from 1 to 3, b's Update entry gains the path and
// a's entry loses it, disappearing if that was its last. On a decoding error after is left
// untouched.
Result<void> RecordUpdate(const json& before, json& after, const Schema* schema, FieldScope scope,
                          const std::string& manager, const std::string& now) {
  auto entries = DecodeManagedFields(after);
  if (!entries) return Err(entries.error());
  FieldSet changed, removed;
  // The walk skips managedFields itself, so differences between the stored entries do not count as
  // changes by this manager.
  DiffFields(before, after, schema, scope, changed, removed);
  const std::string sub = scope.status_only ? "status" : "";
  const std::string api_version = Str(after, "apiVersion");
  bool found = false;
  std::vector<ManagedEntry> out;
  for (auto& e : *entries) {
    // An Apply entry of the same manager is not its Update entry: it loses the changed fields like
    // any other manager's.
    const bool mine = e.manager == manager && e.operation == "Update" && e.subresource == sub;
    FieldSet next = e.fields.Difference(removed);
    if (mine) {
      found = true;
      next = next.Union(changed);
      // Compares with the old set before it is replaced below, so writing a field the manager
      // already owns leaves the timestamp alone.
      if (!(next == e.fields)) e.time = now;
      e.api_version = api_version;
    } else {
      next = next.Difference(changed);
    }
    e.fields = std::move(next);
    if (!e.fields.Empty()) out.push_back(std::move(e));
  }
  // A write that changed no tracked field adds no entry for a new manager.
  if (!found && !changed.Empty()) {
    out.push_back({manager, "Update", api_version, now, sub, std::move(changed)});
  }
  EncodeManagedFields(after, out);
  return {};
}

}  // namespace mv::testing::apiserver
