/*
 * Edits JSON objects in place to add the values a cluster would supply, choosing the rules by
 * group and kind. The create and update entry points share the per-kind helpers; the update path
 * first carries over what must survive from the stored object, so that the helpers then see those
 * values as already set. Most defaults apply only when a member is absent, but some status, label
 * and finalizer values are overwritten each time. The metadata lookups and the Base64 codec at the
 * end keep no state between calls.
 */
#include "apiserver/defaults.h"

#include <nlohmann/json.hpp>

#include "com/strconv.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// Returns a reference into the parent, creating the member if needed. A null, string or array
// found there is replaced by an empty object, so its old content is lost.
json& Obj(json& parent, const char* key) {
  json& v = parent[key];
  if (!v.is_object()) v = json::object();
  return v;
}

void DefaultService(json& obj, const std::function<std::string()>& next_ip) {
  json& spec = Obj(obj, "spec");
  // The type has to be settled first, because the address rules below depend on it.
  if (!spec.contains("type")) spec["type"] = "ClusterIP";
  if (!spec.contains("sessionAffinity")) spec["sessionAffinity"] = "None";
  const bool external = spec["type"] == "ExternalName";
  // The allocator is called only when an address is really needed, so a preset one uses up nothing
  // from it. A headless Service with clusterIP "None" counts as preset.
  if (!external && (!spec.contains("clusterIP") || spec["clusterIP"] == "")) spec["clusterIP"] = next_ip();
  if (!external && spec.contains("clusterIP") && !spec.contains("clusterIPs")) spec["clusterIPs"] = {spec["clusterIP"]};
  if (auto it = spec.find("ports"); it != spec.end() && it->is_array()) {
    for (auto& p : *it) {
      if (!p.is_object()) continue;
      if (!p.contains("protocol")) p["protocol"] = "TCP";
      // A port entry with only port 80 gets targetPort 80.
      if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
    }
  }
}

void FoldStringData(json& obj) {
  // A null value is an empty byte string to the platform's codec, and is
  // stored (and read back) as one.
  if (auto data = obj.find("data"); data != obj.end() && data->is_object()) {
    for (auto& [k, v] : data->items()) {
      if (v.is_null()) v = "";
    }
  }
  auto it = obj.find("stringData");
  if (it == obj.end()) return;
  if (it->is_object()) {
    // This may insert data into obj while the iterator still points at stringData. That works
    // because the default JSON object is a std::map, whose iterators survive insertions.
    json& data = Obj(obj, "data");
    for (const auto& [k, v] : it->items()) {
      // A plain value replaces a data entry of the same key: stringData {"a": "hi"} stores data.a
      // as "aGk=".
      if (v.is_string()) data[k] = Base64Encode(v.get_ref<const std::string&>());
    }
  }
  obj.erase("stringData");
}

// Fills in status and leaves spec as written. For kind Widget without further names, acceptedNames
// gets singular "widget" and listKind "WidgetList". The metadata member must already be an object,
// since the timestamp is read from it.
void DefaultCRD(json& obj) {
  const json& spec = obj.value("spec", json::object());
  json names = spec.is_object() ? spec.value("names", json::object()) : json::object();
  if (names.is_object() && !names.contains("singular") && names.contains("kind") && names["kind"].is_string()) {
    names["singular"] = com::ToLower(names["kind"].get<std::string>());
  }
  if (names.is_object() && !names.contains("listKind") && names.contains("kind") && names["kind"].is_string()) {
    names["listKind"] = names["kind"].get<std::string>() + "List";
  }
  json stored = json::array();
  if (spec.is_object() && spec.contains("versions") && spec["versions"].is_array()) {
    for (const auto& v : spec["versions"]) {
      if (v.is_object() && v.value("storage", false)) stored.push_back(v.value("name", ""));
    }
  }
  json& status = Obj(obj, "status");
  status["acceptedNames"] = names;
  if (!status.contains("storedVersions") || !status["storedVersions"].is_array()) {
    status["storedVersions"] = stored;
  } else {
    // Versions once stored stay listed: moving storage from v1 to v2 turns [v1] into [v1, v2].
    for (const auto& v : stored) {
      if (std::find(status["storedVersions"].begin(), status["storedVersions"].end(), v) ==
          status["storedVersions"].end()) {
        status["storedVersions"].push_back(v);
      }
    }
  }
  std::string when = obj["metadata"].value("creationTimestamp", "");
  // Both conditions are rebuilt on each call, yet their time comes from the creation timestamp, so
  // updates do not shift it.
  status["conditions"] = {
      {{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
       {"message", "no conflicts found"}, {"lastTransitionTime", when}},
      {{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"},
       {"message", "the initial names have been accepted"}, {"lastTransitionTime", when}}};
}

}  // namespace

void DefaultOnCreate(const ResourceInfo& info, json& obj, const std::function<std::string()>& next_ip) {
  json& meta = Obj(obj, "metadata");
  // The early return below keeps the core rules away from other groups, so a custom kind called
  // Service gets no cluster IP.
  if (info.custom || !info.group.empty()) {
    if (info.group == "apiextensions.k8s.io") {
      json& fin = meta["finalizers"];
      if (!fin.is_array()) fin = json::array();
      if (std::find(fin.begin(), fin.end(), kCRDCleanupFinalizer) == fin.end()) fin.push_back(kCRDCleanupFinalizer);
      DefaultCRD(obj);
    }
    if (info.group == "apps" && info.kind == "Deployment") {
      json& spec = Obj(obj, "spec");
      if (!spec.contains("replicas")) spec["replicas"] = 1;
    }
    return;
  }
  if (info.kind == "Namespace") {
    Obj(obj, "spec")["finalizers"] = {"kubernetes"};
    Obj(obj, "status")["phase"] = "Active";
    Obj(meta, "labels")["kubernetes.io/metadata.name"] = meta.value("name", "");
  } else if (info.kind == "Service") {
    DefaultService(obj, next_ip);
  } else if (info.kind == "Secret") {
    if (!obj.contains("type")) obj["type"] = "Opaque";
    FoldStringData(obj);
  } else if (info.kind == "Pod") {
    Obj(obj, "status")["phase"] = "Pending";
  }
}

void DefaultOnUpdate(const ResourceInfo& info, json& obj, const json& current) {
  if (info.group == "apiextensions.k8s.io") {
    DefaultCRD(obj);
    return;
  }
  if (info.group == "apps" && info.kind == "Deployment") {
    // Defaults fill whatever a write leaves out, on update as on create.
    json& spec = Obj(obj, "spec");
    if (!spec.contains("replicas")) spec["replicas"] = 1;
    return;
  }
  if (!info.group.empty()) return;
  if (info.kind == "Namespace") {
    // spec.finalizers change only through the finalize subresource.
    if (current.contains("spec")) {
      Obj(obj, "spec")["finalizers"] = current["spec"].value("finalizers", json::array());
    }
    Obj(Obj(obj, "metadata"), "labels")["kubernetes.io/metadata.name"] = current["metadata"].value("name", "");
  } else if (info.kind == "Service") {
    json& spec = Obj(obj, "spec");
    const json old_spec = current.value("spec", json::object());
    // An update that omits the address, or sends it empty, keeps the stored one. This must run
    // before the shared defaults, whose allocator is a stub here.
    if ((!spec.contains("clusterIP") || spec["clusterIP"] == "") && old_spec.is_object() &&
        old_spec.contains("clusterIP")) {
      spec["clusterIP"] = old_spec["clusterIP"];
      if (old_spec.contains("clusterIPs")) spec["clusterIPs"] = old_spec["clusterIPs"];
    }
    DefaultService(obj, [] { return std::string(); });
  } else if (info.kind == "Secret") {
    if (!obj.contains("type")) obj["type"] = current.value("type", "Opaque");
    FoldStringData(obj);
  }
}

// The fallback is one shared static object, so the reference stays valid; otherwise it points into
// obj and lives only as long as that does.
const json& Meta(const json& obj) {
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? *it : empty;
}

bool Deleting(const json& obj) { return Meta(obj).contains("deletionTimestamp"); }

std::string Base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 input bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are pending; "aGk=" gives 18 bits,
// hence two bytes, and the last two bits are dropped. Old high bits shifted out of acc were
// already emitted. On failure out holds what was decoded up to the bad character.
bool Base64Decode(std::string_view in, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return false;
  }
  return true;
}

}  // namespace mv::testing::apiserver
