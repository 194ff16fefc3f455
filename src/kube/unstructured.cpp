#include "kube/unstructured.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "com/json.h"
#include "com/json_value.h"
#include "com/strconv.h"

namespace mv::kube {

using nlohmann::json;

namespace {

// A typed view (ObjectMeta or ListMeta) of the "metadata" member of a tree.
// The tree is the truth; the view is read from it lazily and written back
// before the tree is next read. See the header for the threading argument:
// const calls change state only under the lock and only once after the last
// non-const call.
template <class Meta>
struct MetaSync {
  enum class Sync { kTreeAhead, kSynced, kViewAhead };

  json tree = json::object();
  mutable std::mutex mu;  // guards tree, view, synced and sync against concurrent const calls
  Meta view;
  Meta synced;  // the view as last read from or written to the tree
  Sync sync = Sync::kTreeAhead;

  MetaSync() = default;
  MetaSync(const MetaSync& o) {
    std::lock_guard lock(o.mu);
    tree = o.tree;
    view = o.view;
    synced = o.synced;
    sync = o.sync;
  }

  // Under mu.
  void ReadView() {
    view = Meta{};
    auto it = tree.find("metadata");
    if (it != tree.end() && it->is_object()) {
      // A malformed member leaves what could be read; the platform's
      // accessors also answer zero values for members of the wrong type.
      (void)mv::json::Decode(mv::json::Node(*it), view);
    }
    synced = view;
    sync = Sync::kSynced;
  }

  // Under mu: writes the members of the view that changed since it was read.
  void FlushView() {
    sync = Sync::kSynced;
    if (view == synced) return;
    auto before = mv::json::ToValue(synced);
    auto after = mv::json::ToValue(view);
    if (!before || !after) return;  // the meta types always encode
    json& md = tree["metadata"];
    if (!md.is_object()) md = json::object();
    std::vector<std::string> keys;
    for (const auto& [k, v] : before->items()) keys.push_back(k);
    for (const auto& [k, v] : after->items()) {
      if (!before->contains(k)) keys.push_back(k);
    }
    for (const auto& k : keys) {
      auto b = before->find(k);
      auto a = after->find(k);
      const bool in_b = b != before->end(), in_a = a != after->end();
      if (in_a && in_b && *a == *b) continue;
      if (!in_a || a->is_null()) md.erase(k);  // emptied (a zero time is removed too)
      else md[k] = *a;
    }
    synced = view;
  }

  const json& Tree() {
    std::lock_guard lock(mu);
    if (sync == Sync::kViewAhead) FlushView();
    return tree;
  }
  json& MutableTree() {
    std::lock_guard lock(mu);
    if (sync == Sync::kViewAhead) FlushView();
    sync = Sync::kTreeAhead;
    return tree;
  }
  const Meta& View() {
    std::lock_guard lock(mu);
    if (sync == Sync::kTreeAhead) ReadView();
    return view;
  }
  Meta& MutableView() {
    std::lock_guard lock(mu);
    if (sync == Sync::kTreeAhead) ReadView();
    sync = Sync::kViewAhead;
    return view;
  }
  void SetTree(json t) {
    std::lock_guard lock(mu);
    tree = std::move(t);
    sync = Sync::kTreeAhead;
  }
};

std::string StringMember(const json& tree, const char* key) {
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

meta::GroupVersionKind KindOfTree(const json& tree) {
  auto gv = meta::ParseGroupVersion(StringMember(tree, "apiVersion"));
  if (!gv) return {};
  return gv->WithKind(StringMember(tree, "kind"));
}

void SetKindOfTree(json& tree, const meta::GroupVersionKind& gvk) {
  tree["apiVersion"] = gvk.GroupVersion().String();
  tree["kind"] = gvk.kind;
}

void EncodeTree(mv::json::Writer& w, const json& tree) { mv::json::Codec<json>::Encode(w, tree); }

Error NotAnObject(const mv::json::Node& n) { return n.TypeError("object"); }

}  // namespace

// ---------------------------------------------------------------------------
// Unstructured

struct Unstructured::State : MetaSync<meta::ObjectMeta> {};

Unstructured::Unstructured() : s_(std::make_unique<State>()) {}
Unstructured::Unstructured(const meta::GroupVersionKind& gvk) : Unstructured() { SetGroupVersionKind(gvk); }
Unstructured::~Unstructured() = default;
Unstructured::Unstructured(const Unstructured& other) : Object(other), s_(std::make_unique<State>(*other.s_)) {}
Unstructured::Unstructured(Unstructured&& other) noexcept
    : Object(other), s_(std::exchange(other.s_, std::make_unique<State>())) {}
Unstructured& Unstructured::operator=(const Unstructured& other) {
  if (this != &other) s_ = std::make_unique<State>(*other.s_);
  return *this;
}
Unstructured& Unstructured::operator=(Unstructured&& other) noexcept {
  if (this != &other) std::swap(s_, other.s_);
  return *this;
}

Result<Unstructured> Unstructured::FromTree(json tree) {
  Unstructured u;
  if (auto r = u.SetContent(std::move(tree)); !r) return Err(r.error());
  return u;
}

Result<Unstructured> Unstructured::Parse(std::string_view text) {
  auto doc = mv::json::Parse(text);
  if (!doc) return Err(doc.error());
  Unstructured u;
  if (auto r = u.ReadJSON(doc->root()); !r) return Err(r.error());
  return u;
}

const json& Unstructured::Content() const { return s_->Tree(); }
json& Unstructured::MutableContent() { return s_->MutableTree(); }

Result<void> Unstructured::SetContent(json tree) {
  if (!tree.is_object()) return Err(NotAnObject(mv::json::Node(tree)));
  s_->SetTree(std::move(tree));
  return {};
}

std::string Unstructured::GetAPIVersion() const { return StringMember(Content(), "apiVersion"); }
std::string Unstructured::GetKind() const { return StringMember(Content(), "kind"); }
void Unstructured::SetAPIVersion(std::string_view v) { MutableContent()["apiVersion"] = std::string(v); }
void Unstructured::SetKind(std::string_view k) { MutableContent()["kind"] = std::string(k); }

meta::GroupVersionKind Unstructured::GroupVersionKind() const { return KindOfTree(Content()); }
void Unstructured::SetGroupVersionKind(const meta::GroupVersionKind& gvk) { SetKindOfTree(MutableContent(), gvk); }

void Unstructured::WriteJSON(mv::json::Writer& w) const { EncodeTree(w, Content()); }

Result<void> Unstructured::ReadJSON(const mv::json::Node& n) {
  if (!n.IsObject()) return Err(NotAnObject(n));
  s_->SetTree(n.value());
  return {};
}

Result<json> Unstructured::ToValue() const { return Content(); }
Result<void> Unstructured::FromValue(const json& value) { return SetContent(value); }

std::unique_ptr<RuntimeObject> Unstructured::DeepCopyObject() const { return std::make_unique<Unstructured>(*this); }
void Unstructured::Reset() { s_->SetTree(json::object()); }
std::unique_ptr<Object> Unstructured::Clone() const { return std::make_unique<Unstructured>(*this); }

meta::ObjectMeta& Unstructured::GetMetadata() { return s_->MutableView(); }
const meta::ObjectMeta& Unstructured::GetMetadata() const { return s_->View(); }

bool Unstructured::operator==(const Unstructured& other) const { return Content() == other.Content(); }

void EncodeJSON(mv::json::Writer& w, const Unstructured& u) { u.WriteJSON(w); }
void DescribeJSON(mv::json::Describer& d, const Unstructured*) { d.EmbeddedObject(); }

Result<void> DecodeJSON(const mv::json::Node& n, Unstructured& u) {
  if (n.IsNull()) return {};
  return u.ReadJSON(n);
}

// ---------------------------------------------------------------------------
// UnstructuredList

struct UnstructuredList::State : MetaSync<meta::ListMeta> {};

UnstructuredList::UnstructuredList() : s_(std::make_unique<State>()) {}
UnstructuredList::UnstructuredList(const meta::GroupVersionKind& gvk) : UnstructuredList() { SetGroupVersionKind(gvk); }
UnstructuredList::~UnstructuredList() = default;
UnstructuredList::UnstructuredList(const UnstructuredList& other)
    : ObjectList(other), items(other.items), s_(std::make_unique<State>(*other.s_)) {}
UnstructuredList::UnstructuredList(UnstructuredList&& other) noexcept
    : ObjectList(other), items(std::move(other.items)), s_(std::exchange(other.s_, std::make_unique<State>())) {}
UnstructuredList& UnstructuredList::operator=(const UnstructuredList& other) {
  if (this != &other) {
    items = other.items;
    s_ = std::make_unique<State>(*other.s_);
  }
  return *this;
}
UnstructuredList& UnstructuredList::operator=(UnstructuredList&& other) noexcept {
  if (this != &other) {
    items.swap(other.items);
    std::swap(s_, other.s_);
  }
  return *this;
}

const json& UnstructuredList::Content() const { return s_->Tree(); }
json& UnstructuredList::MutableContent() { return s_->MutableTree(); }

meta::GroupVersionKind UnstructuredList::GroupVersionKind() const { return KindOfTree(Content()); }
void UnstructuredList::SetGroupVersionKind(const meta::GroupVersionKind& gvk) {
  SetKindOfTree(MutableContent(), gvk);
}

void UnstructuredList::WriteJSON(mv::json::Writer& w) const {
  json doc = Content();
  json arr = json::array();
  for (const auto& item : items) arr.push_back(item.Content());
  doc["items"] = std::move(arr);
  EncodeTree(w, doc);
}

Result<void> UnstructuredList::ReadJSON(const mv::json::Node& n) {
  if (!n.IsObject()) return Err(NotAnObject(n));
  json doc = n.value();
  std::vector<Unstructured> read;
  if (auto it = doc.find("items"); it != doc.end()) {
    if (auto in = n.Find("items"); in && !in->IsNull()) {
      if (!in->IsArray()) return Err(in->TypeError("array"));
      const size_t size = in->Size();
      read.reserve(size);
      for (size_t i = 0; i < size; ++i) {
        Unstructured u;
        if (auto r = u.ReadJSON(in->At(i)); !r) return Err(r.error());
        read.push_back(std::move(u));
      }
    }
    doc.erase(it);
  }
  // List replies leave the items' type metadata out: it is the list's,
  // without the "List" suffix.
  const std::string api_version = StringMember(doc, "apiVersion");
  std::string kind = StringMember(doc, "kind");
  if (kind.size() > 4 && kind.ends_with("List")) {
    kind.resize(kind.size() - 4);
    for (auto& u : read) {
      if (u.GetAPIVersion().empty() && u.GetKind().empty()) {
        u.SetAPIVersion(api_version);
        u.SetKind(kind);
      }
    }
  }
  s_->SetTree(std::move(doc));
  items = std::move(read);
  return {};
}

std::unique_ptr<RuntimeObject> UnstructuredList::DeepCopyObject() const {
  return std::make_unique<UnstructuredList>(*this);
}
void UnstructuredList::Reset() {
  items.clear();
  s_->SetTree(json::object());
}
std::unique_ptr<ObjectList> UnstructuredList::Clone() const { return std::make_unique<UnstructuredList>(*this); }

meta::ListMeta& UnstructuredList::GetListMeta() { return s_->MutableView(); }
const meta::ListMeta& UnstructuredList::GetListMeta() const { return s_->View(); }

std::unique_ptr<Object> UnstructuredList::NewItem() const {
  meta::GroupVersionKind gvk = GroupVersionKind();
  if (gvk.kind.ends_with("List")) gvk.kind.resize(gvk.kind.size() - 4);
  return std::make_unique<Unstructured>(gvk);
}

Result<void> UnstructuredList::Append(const Object& item) {
  if (const auto* u = dynamic_cast<const Unstructured*>(&item)) {
    items.push_back(*u);
    return {};
  }
  auto tree = item.ToValue();
  if (!tree) return Err(tree.error());
  auto u = Unstructured::FromTree(std::move(*tree));
  if (!u) return Err(u.error());
  items.push_back(std::move(*u));
  return {};
}

bool UnstructuredList::operator==(const UnstructuredList& other) const {
  return items == other.items && Content() == other.Content();
}

// ---------------------------------------------------------------------------
// Nested helpers

std::string FieldPath::String() const {
  std::string out;
  for (auto f : fields_) {
    out += '.';
    out += f;
  }
  return out;
}

namespace {

// The type names and value texts of the platform's messages (its decoded
// JSON values: integers as int64, other numbers as float64).
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::number_integer: return "int64";
    case json::value_t::number_unsigned:
      return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? "int64" : "float64";
    case json::value_t::number_float: return "float64";
    case json::value_t::object: return "map[string]interface {}";
    case json::value_t::array: return "[]interface {}";
    default: return "interface {}";
  }
}

std::string ValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(e);
      }
      return out + "]";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += ValueText(v[i]);
      }
      return out + "]";
    }
    case json::value_t::number_float: {
      mv::json::Writer w;
      w.Double(v.get<double>());
      auto s = std::move(w).Finish();
      return s ? *s : v.dump();
    }
    default: return v.dump();
  }
}

Error AccessorError(std::string_view path, const json& v, std::string_view expected) {
  return Error::New(std::string(path) + " accessor error: " + ValueText(v) + " is of the type " + TypeName(v) +
                    ", expected " + std::string(expected));
}

template <class T, class Check, class Get>
Result<std::optional<T>> NestedTyped(const json& obj, const FieldPath& path, std::string_view expected, Check check,
                                     Get get) {
  auto v = NestedFieldNoCopy(obj, path);
  if (!v) return Err(v.error());
  if (*v == nullptr) return std::optional<T>{};
  if (!check(**v)) return Err(AccessorError(path.String(), **v, expected));
  return std::optional<T>(get(**v));
}

bool IsInt64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace

Result<const json*> NestedFieldNoCopy(const json& obj, const FieldPath& path) {
  const auto& fields = path.fields();
  const json* val = &obj;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (val->is_null()) return static_cast<const json*>(nullptr);
    if (!val->is_object()) {
      FieldPath prefix(std::vector<std::string_view>(fields.begin(), fields.begin() + i + 1));
      return Err(AccessorError(prefix.String(), *val, "map[string]interface{}"));
    }
    auto it = val->find(fields[i]);
    if (it == val->end()) return static_cast<const json*>(nullptr);
    val = &*it;
  }
  return val;
}

Result<std::optional<json>> NestedFieldCopy(const json& obj, const FieldPath& path) {
  return NestedTyped<json>(obj, path, "", [](const json&) { return true; }, [](const json& v) { return v; });
}

Result<std::optional<std::string>> NestedString(const json& obj, const FieldPath& path) {
  return NestedTyped<std::string>(obj, path, "string", [](const json& v) { return v.is_string(); },
                                  [](const json& v) { return v.get<std::string>(); });
}

Result<std::optional<bool>> NestedBool(const json& obj, const FieldPath& path) {
  return NestedTyped<bool>(obj, path, "bool", [](const json& v) { return v.is_boolean(); },
                           [](const json& v) { return v.get<bool>(); });
}

Result<std::optional<int64_t>> NestedInt64(const json& obj, const FieldPath& path) {
  return NestedTyped<int64_t>(obj, path, "int64", IsInt64, [](const json& v) { return v.get<int64_t>(); });
}

Result<std::optional<double>> NestedFloat64(const json& obj, const FieldPath& path) {
  return NestedTyped<double>(obj, path, "float64", [](const json& v) { return v.is_number() && !IsInt64(v); },
                             [](const json& v) { return v.get<double>(); });
}

Result<std::optional<json>> NestedMap(const json& obj, const FieldPath& path) {
  return NestedTyped<json>(obj, path, "map[string]interface{}", [](const json& v) { return v.is_object(); },
                           [](const json& v) { return v; });
}

Result<std::optional<json>> NestedSlice(const json& obj, const FieldPath& path) {
  return NestedTyped<json>(obj, path, "[]interface{}", [](const json& v) { return v.is_array(); },
                           [](const json& v) { return v; });
}

Result<std::optional<std::vector<std::string>>> NestedStringSlice(const json& obj, const FieldPath& path) {
  auto v = NestedSlice(obj, path);
  if (!v) return Err(v.error());
  if (!*v) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& e : **v) {
    if (!e.is_string()) {
      return Err(Error::New(path.String() + " accessor error: contains non-string key in the slice: " + ValueText(e) +
                            " is of the type " + TypeName(e) + ", expected string"));
    }
    out.push_back(e.get<std::string>());
  }
  return std::optional(std::move(out));
}

Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const json& obj, const FieldPath& path) {
  auto v = NestedMap(obj, path);
  if (!v) return Err(v.error());
  if (!*v) return std::optional<std::map<std::string, std::string>>{};
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : (*v)->items()) {
    if (!e.is_string()) {
      return Err(Error::New(path.String() + " accessor error: contains non-string value in the map under key " +
                            com::Quote(k) + ": " + ValueText(e) + " is of the type " + TypeName(e) +
                            ", expected string"));
    }
    out.emplace(k, e.get<std::string>());
  }
  return std::optional(std::move(out));
}

Result<void> SetNestedField(json& obj, const json& value, const FieldPath& path) {
  const auto& fields = path.fields();
  if (fields.empty()) return Err("value cannot be set: empty field path");
  if (!obj.is_object()) return Err("value cannot be set because the object is not a map[string]interface{}");
  json* m = &obj;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    auto it = m->find(fields[i]);
    if (it != m->end() && !it->is_null()) {
      if (!it->is_object()) {
        FieldPath prefix(std::vector<std::string_view>(fields.begin(), fields.begin() + i + 1));
        return Err("value cannot be set because " + prefix.String() + " is not a map[string]interface{}");
      }
      m = &*it;
    } else {
      json& created = (*m)[std::string(fields[i])];
      created = json::object();
      m = &created;
    }
  }
  (*m)[std::string(fields.back())] = value;
  return {};
}

Result<void> SetNestedString(json& obj, std::string_view value, const FieldPath& path) {
  return SetNestedField(obj, json(std::string(value)), path);
}
Result<void> SetNestedBool(json& obj, bool value, const FieldPath& path) { return SetNestedField(obj, json(value), path); }
Result<void> SetNestedInt64(json& obj, int64_t value, const FieldPath& path) {
  return SetNestedField(obj, json(value), path);
}
Result<void> SetNestedStringSlice(json& obj, const std::vector<std::string>& value, const FieldPath& path) {
  return SetNestedField(obj, json(value), path);
}
Result<void> SetNestedStringMap(json& obj, const std::map<std::string, std::string>& value, const FieldPath& path) {
  json m = json::object();
  for (const auto& [k, v] : value) m[k] = v;
  return SetNestedField(obj, m, path);
}

void RemoveNestedField(json& obj, const FieldPath& path) {
  const auto& fields = path.fields();
  if (fields.empty() || !obj.is_object()) return;
  json* m = &obj;
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    auto it = m->find(fields[i]);
    if (it == m->end() || !it->is_object()) return;
    m = &*it;
  }
  m->erase(std::string(fields.back()));
}

Result<std::optional<std::string>> NestedString(const Unstructured& u, const FieldPath& p) {
  return NestedString(u.Content(), p);
}
Result<std::optional<bool>> NestedBool(const Unstructured& u, const FieldPath& p) { return NestedBool(u.Content(), p); }
Result<std::optional<int64_t>> NestedInt64(const Unstructured& u, const FieldPath& p) {
  return NestedInt64(u.Content(), p);
}
Result<std::optional<double>> NestedFloat64(const Unstructured& u, const FieldPath& p) {
  return NestedFloat64(u.Content(), p);
}
Result<std::optional<json>> NestedMap(const Unstructured& u, const FieldPath& p) { return NestedMap(u.Content(), p); }
Result<std::optional<json>> NestedSlice(const Unstructured& u, const FieldPath& p) {
  return NestedSlice(u.Content(), p);
}
Result<std::optional<json>> NestedFieldCopy(const Unstructured& u, const FieldPath& p) {
  return NestedFieldCopy(u.Content(), p);
}
Result<std::optional<std::vector<std::string>>> NestedStringSlice(const Unstructured& u, const FieldPath& p) {
  return NestedStringSlice(u.Content(), p);
}
Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const Unstructured& u, const FieldPath& p) {
  return NestedStringMap(u.Content(), p);
}
Result<void> SetNestedField(Unstructured& u, const json& value, const FieldPath& p) {
  return SetNestedField(u.MutableContent(), value, p);
}
Result<void> SetNestedString(Unstructured& u, std::string_view value, const FieldPath& p) {
  return SetNestedString(u.MutableContent(), value, p);
}
Result<void> SetNestedBool(Unstructured& u, bool value, const FieldPath& p) {
  return SetNestedBool(u.MutableContent(), value, p);
}
Result<void> SetNestedInt64(Unstructured& u, int64_t value, const FieldPath& p) {
  return SetNestedInt64(u.MutableContent(), value, p);
}
Result<void> SetNestedStringSlice(Unstructured& u, const std::vector<std::string>& value, const FieldPath& p) {
  return SetNestedStringSlice(u.MutableContent(), value, p);
}
Result<void> SetNestedStringMap(Unstructured& u, const std::map<std::string, std::string>& value, const FieldPath& p) {
  return SetNestedStringMap(u.MutableContent(), value, p);
}
void RemoveNestedField(Unstructured& u, const FieldPath& p) { RemoveNestedField(u.MutableContent(), p); }

}  // namespace mv::kube
