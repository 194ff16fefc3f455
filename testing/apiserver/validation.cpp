/*
 * Checks Kubernetes objects sent to a test API server. CheckTypeMeta fills in and matches
 * apiVersion and kind and makes sure metadata is an object, CheckDecoding looks at the map types
 * of Secrets and ConfigMaps, and both stop at the first problem with a 400. ValidateObject instead
 * gathers causes from the metadata and per-kind rules into one list and turns them into a single
 * 422. The name predicates at the top serve the checks of names, map keys and finalizers.
 * CheckTypeMeta is the one function here that changes the object, and no state is kept between
 * calls.
 */
#include "apiserver/validation.h"

#include <cctype>
#include <span>

#include <nlohmann/json.hpp>

#include "com/json_value.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// The cast matters: std::isalnum is undefined for negative values, which a plain char holds for
// bytes above 0x7F where char is signed.
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool LowerAlnum(char c) {
  return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c));
}

// Quotes a JSON value the way field error messages print it.
std::string Quote(const json& v) { return v.dump(); }

using ::mv::json::Str;

// Reads a member without throwing or inserting. A non-object and a missing key both give the
// shared static null, so lookups can be chained, as in Member(Member(obj, "spec"), "selector"),
// and an absent field looks the same as an explicit null. A reference to a found member is valid
// only as long as j is.
const json& Member(const json& j, std::string_view key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

// The most bytes of annotation keys and values one object may carry.
constexpr size_t kAnnotationsLimit = 256 * 1024;
// The most bytes of keys and values a Secret's or a ConfigMap's data may
// hold together (binaryData and stringData included).
constexpr size_t kDataLimit = 1024 * 1024;

// The JSON kind of a value as Go's decoder names it in errors.
const char* GoKind(const json& v) {
  // Null has no branch of its own and would come out as "object", so callers skip nulls before
  // they ask for the kind.
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

}  // namespace

bool IsDNS1123Label(std::string_view s) {
  // Rejecting the empty string here is also what makes front() and back() below valid.
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    if (!LowerAlnum(c) && c != '-') return false;
  }
  return s.front() != '-' && s.back() != '-';
}

bool IsDNS1123Subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    if (!LowerAlnum(c) && c != '-' && c != '.') return false;
  }
  if (!LowerAlnum(s.front()) || !LowerAlnum(s.back())) return false;
  // Looks at neighbouring pairs so that each dot-separated part starts and ends with a letter or
  // digit. For "a-.b" the pair at i = 2 is "-." and fails; "a..b" fails at the second dot. The
  // ends of the whole string were checked above.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '.' && (s[i - 1] == '.' || s[i - 1] == '-')) return false;
    if (s[i] == '-' && s[i - 1] == '.') return false;
  }
  return true;
}

bool IsQualifiedName(std::string_view s) {
  std::string_view name = s;
  // Splits at the first slash. "/x" fails because its prefix is empty, and "a/b/c" fails because
  // the name "b/c" still holds a slash, which the loop below does not allow.
  if (auto slash = s.find('/'); slash != std::string_view::npos) {
    if (!IsDNS1123Subdomain(s.substr(0, slash))) return false;
    name = s.substr(slash + 1);
  }
  if (name.empty() || name.size() > 63 || !Alnum(name.front()) || !Alnum(name.back())) return false;
  for (char c : name) {
    if (!Alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool IsLabelValue(std::string_view s) {
  // Unlike a key, a label value may be empty; returning here also keeps front() and back() off an
  // empty view.
  if (s.empty()) return true;
  if (s.size() > 63 || !Alnum(s.front()) || !Alnum(s.back())) return false;
  for (char c : s) {
    if (!Alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

std::string NameProblem(NameRule rule, std::string_view name) {
  switch (rule) {
    case NameRule::kLabel:
      if (!IsDNS1123Label(name)) {
        return "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must "
               "start and end with an alphanumeric character";
      }
      return "";
    case NameRule::kSubdomain:
      if (!IsDNS1123Subdomain(name)) {
        return "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
               "must start and end with an alphanumeric character";
      }
      return "";
    case NameRule::kPathSegment:
      if (name.empty()) return "name or generateName is required";
      // These two and the slash and percent sign below would change the meaning of a URL path that
      // has the name as one of its segments.
      if (name == "." || name == "..") return "may not be '" + std::string(name) + "'";
      if (name.find('/') != std::string_view::npos) return "may not contain '/'";
      if (name.find('%') != std::string_view::npos) return "may not contain '%'";
      return "";
  }
  // Reached only for a rule value outside the enumerators above, which then counts as no problem.
  return "";
}

Result<void> CheckTypeMeta(const ResourceInfo& info, json& obj) {
  if (!obj.is_object()) return Err(NewBadRequest("the body of the request must be a JSON object"));
  // operator[] adds a null member when the key is missing, so absent and null are filled in alike
  // below. Both references stay good while more keys are added, because the json type keeps its
  // members in a std::map, whose nodes do not move.
  auto& api_version = obj["apiVersion"];
  auto& kind = obj["kind"];
  if (api_version.is_null()) api_version = info.ApiVersion();
  if (kind.is_null()) kind = info.kind;
  if (!api_version.is_string() || !kind.is_string()) return Err(NewBadRequest("apiVersion and kind must be strings"));
  // A filled-in value matches by construction, so this can fail only for a version that the client
  // wrote itself.
  if (api_version.get_ref<const std::string&>() != info.ApiVersion()) {
    return Err(NewBadRequest("the API version in the data (" + api_version.get<std::string>() +
                             ") does not match the expected API version (" + info.ApiVersion() + ")"));
  }
  if (kind.get_ref<const std::string&>() != info.kind) {
    return Err(NewBadRequest("the kind in the data (" + kind.get<std::string>() + ") does not match the expected kind (" +
                             info.kind + ")"));
  }
  // Absent metadata becomes an empty object in the caller's json, so later code can add fields to
  // it without a type check.
  if (auto& meta = obj["metadata"]; meta.is_null()) {
    meta = json::object();
  } else if (!meta.is_object()) {
    return Err(NewBadRequest("metadata must be an object"));
  } else {
    // A real server cannot decode these into the object metadata; read as
    // absent instead, a resourceVersion of another type would turn an update
    // into an unconditional one.
    for (const char* f : {"name", "generateName", "namespace", "resourceVersion", "uid"}) {
      const json& v = Member(meta, f);
      // Null passes, since it reads as an absent field.
      if (v.is_null() || v.is_string()) continue;
      return Err(NewBadRequest(info.kind + " in version \"" + info.version + "\" cannot be handled as a " + info.kind +
                               ": json: cannot unmarshal " + GoKind(v) + " into Go struct field ObjectMeta.metadata." +
                               f + " of type string"));
    }
  }
  return {};
}

namespace {

// Appends to causes rather than returning early, so one entry with a bad key and a bad value
// yields two causes. Keys follow the qualified-name rule for labels and annotations alike;
// `labels` adds the syntax check on values, which annotations are free of.
void CheckStringMap(const json& m, const std::string& field, bool labels, std::vector<StatusCause>& causes) {
  if (m.is_null()) return;
  if (!m.is_object()) {
    causes.push_back({"FieldValueInvalid", "Invalid value: " + Quote(m) + ": must be a map of strings", field});
    return;
  }
  for (const auto& [k, v] : m.items()) {
    if (!IsQualifiedName(k)) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: \"" + k + "\": name part must consist of alphanumeric characters, '-', '_' "
                        "or '.', and must start and end with an alphanumeric character",
                        field});
    }
    if (!v.is_string()) {
      causes.push_back({"FieldValueInvalid", "Invalid value: " + Quote(v) + ": must be a string", field + "." + k});
    } else if (labels && !IsLabelValue(v.get_ref<const std::string&>())) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: " + Quote(v) + ": a valid label must be an empty string or consist of "
                        "alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character",
                        field});
    }
  }
}

// Compares whole values in depth. As Member gives null for a missing field, dropping a field that
// was set counts as a change, while absent against null does not.
void Immutable(const json& now, const json& before, const std::string& field, std::vector<StatusCause>& causes) {
  if (now != before) causes.push_back({"FieldValueInvalid", "Invalid value: " + Quote(now) + ": field is immutable", field});
}

// Checks the padded standard alphabet without decoding. The empty string passes.
bool IsBase64(const std::string& s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      ++pad;
      // Padding may stand only in the last two places: in "Q=Q=" the first '=' is at i = 1, and 1
      // + 2 < 4 rejects it. The branch below rejects "QQ=Q", where a character follows the
      // padding.
      if (i + 2 < s.size() || pad > 2) return false;
    } else if (pad > 0 || !(Alnum(c) || c == '+' || c == '/')) {
      return false;
    }
  }
  return true;
}

bool IsConfigKey(std::string_view k) {
  // Only the exact names "." and ".." are refused; a key with a leading dot such as ".bashrc" is
  // fine, unlike in IsQualifiedName.
  if (k.empty() || k.size() > 253 || k == "." || k == "..") return false;
  for (char c : k) {
    if (!Alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

void CheckDataKeys(const json& data, const std::string& field, std::vector<StatusCause>& causes) {
  // A value of the wrong type is CheckDecoding's to report, so it is passed over here.
  if (!data.is_object()) return;
  for (const auto& [k, v] : data.items()) {
    if (!IsConfigKey(k)) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: \"" + k + "\": a valid config key must consist of alphanumeric characters, '-', "
                        "'_' or '.'",
                        field});
    }
  }
}

}  // namespace

Result<void> CheckDecoding(const ResourceInfo& info, const json& obj) {
  // Other kinds, and kinds of the same name in another API group, have no map fields checked here.
  if (!info.group.empty() || (info.kind != "Secret" && info.kind != "ConfigMap")) return {};
  const std::string prefix = info.kind + " in version \"v1\" cannot be handled as a " + info.kind + ": ";
  struct MapField {
    const char* name;
    const char* go_type;
    bool base64;  // values are byte strings
  };
  static const MapField kSecret[] = {{"data", "map[string][]uint8", true}, {"stringData", "map[string]string", false}};
  static const MapField kConfigMap[] = {{"data", "map[string]string", false}, {"binaryData", "map[string][]uint8", true}};
  // The tables are walked in order, so when both maps of an object are wrong the error names the
  // one listed first.
  for (const MapField& f : info.kind == "Secret" ? std::span<const MapField>(kSecret) : std::span<const MapField>(kConfigMap)) {
    const json& m = Member(obj, f.name);
    if (m.is_null()) continue;
    if (!m.is_object()) {
      return Err(NewBadRequest(prefix + "json: cannot unmarshal " + GoKind(m) + " into Go struct field " + info.kind +
                               "." + f.name + " of type " + f.go_type));
    }
    for (const auto& [k, v] : m.items()) {
      // null reads as the empty value (defaulting stores "" for a byte string).
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return Err(NewBadRequest(prefix + "json: cannot unmarshal " + GoKind(v) + " into Go struct field " + info.kind +
                                 "." + f.name + " of type " + (f.base64 ? "[]uint8" : "string")));
      }
      // A byte string must decode, so its text is checked as well as its type. The error names the
      // field and key but leaves out the value.
      if (f.base64 && !IsBase64(v.get_ref<const std::string&>())) {
        return Err(NewBadRequest(prefix + "illegal base64 data at " + f.name + "." + k));
      }
    }
  }
  return {};
}

// Runs all the rules before it answers, so one reply lists the problems together. The order of the
// checks is the order of the causes in the message. Rules that compare with the stored object run
// only when `old` is given.
Result<void> ValidateObject(const ResourceInfo& info, const json& obj, const json* old) {
  std::vector<StatusCause> causes;
  const json& meta = Member(obj, "metadata");
  const std::string name = Str(meta, "name");
  // Only metadata.name is looked at, so a caller that accepts generateName has to turn it into a
  // name before this call.
  if (name.empty()) {
    causes.push_back({"FieldValueRequired", "Required value: name or generateName is required", "metadata.name"});
  } else if (std::string why = NameProblem(info.name_rule, name); !why.empty()) {
    causes.push_back({"FieldValueInvalid", "Invalid value: \"" + name + "\": " + why, "metadata.name"});
  }
  CheckStringMap(Member(meta, "labels"), "metadata.labels", true, causes);
  CheckStringMap(Member(meta, "annotations"), "metadata.annotations", false, causes);
  if (const json& a = Member(meta, "annotations"); a.is_object()) {
    size_t total = 0;
    // A value that is not a string adds just its key's length; CheckStringMap has already reported
    // it.
    for (const auto& [k, v] : a.items()) total += k.size() + (v.is_string() ? v.get_ref<const std::string&>().size() : 0);
    if (total > kAnnotationsLimit) {
      causes.push_back({"FieldValueTooLong",
                        "Too long: may not be more than " + std::to_string(kAnnotationsLimit) + " bytes",
                        "metadata.annotations"});
    }
  }
  if (const json& f = Member(meta, "finalizers"); !f.is_null()) {
    bool ok = f.is_array();
    if (ok) {
      // Once ok is false the && stops further tests, so get_ref is reached only for strings. An
      // empty list is valid.
      for (const auto& v : f) ok = ok && v.is_string() && IsQualifiedName(v.get_ref<const std::string&>());
    }
    if (!ok) causes.push_back({"FieldValueInvalid", "Invalid value: " + Quote(f) + ": must be qualified names", "metadata.finalizers"});
  }
  if (const json& refs = Member(meta, "ownerReferences"); !refs.is_null()) {
    bool ok = refs.is_array();
    int controllers = 0;
    if (ok) {
      for (const auto& r : refs) {
        ok = ok && r.is_object() && !Str(r, "uid").empty() && !Str(r, "kind").empty() && !Str(r, "name").empty() &&
             !Str(r, "apiVersion").empty();
        // Compares with the boolean true, so an absent or false controller is not counted. The
        // limit of one controller is reported only when the references are all well formed.
        if (ok && Member(r, "controller") == json(true)) ++controllers;
      }
    }
    if (!ok) {
      causes.push_back({"FieldValueInvalid", "Invalid value: ownerReferences need apiVersion, kind, name and uid",
                        "metadata.ownerReferences"});
    } else if (controllers > 1) {
      causes.push_back({"FieldValueInvalid", "Invalid value: only one reference can have Controller set to true",
                        "metadata.ownerReferences"});
    }
  }

  // The conditional mixes a reference with a temporary, so it makes a copy, and binding that to a
  // const reference keeps it alive to the end of the function.
  const json& old_meta = old ? Member(*old, "metadata") : json();
  // While deletion is under way finalizers may be removed but not added: with a and b stored,
  // sending b passes and sending b and c fails at c. One cause is enough, hence the break.
  if (old != nullptr && Member(meta, "deletionTimestamp") != json() && Member(meta, "finalizers").is_array()) {
    const json& before = Member(old_meta, "finalizers");
    for (const auto& f : Member(meta, "finalizers")) {
      bool known = before.is_array() && std::find(before.begin(), before.end(), f) != before.end();
      if (!known) {
        causes.push_back({"FieldValueForbidden", "Forbidden: no new finalizers can be added if the object is being deleted",
                          "metadata.finalizers"});
        break;
      }
    }
  }

  if (info.custom && info.schema) {
    auto schema_causes = ValidateValues(obj, *info.schema);
    causes.insert(causes.end(), schema_causes.begin(), schema_causes.end());
  }

  const std::string& kind = info.kind;
  if (info.group.empty() && (kind == "Secret" || kind == "ConfigMap")) {
    // As stored: byte strings count decoded.
    size_t total = 0;
    for (const char* field : {"data", "binaryData", "stringData"}) {
      // "data" is base64 in a Secret but plain text in a ConfigMap, so the field name alone does
      // not decide how it is counted.
      const bool bytes = (kind == "Secret" && std::string_view(field) == "data") || std::string_view(field) == "binaryData";
      const json& m = Member(obj, field);
      if (!m.is_object()) continue;
      for (const auto& [k, v] : m.items()) {
        if (!v.is_string()) continue;
        const std::string& text = v.get_ref<const std::string&>();
        size_t n = text.size();
        // Each four characters stand for three bytes, less one per '=': "QUI=" gives 4 / 4 * 3 - 1
        // = 2 and "QQ==" gives 1. The arithmetic relies on text that IsBase64 accepts.
        if (bytes) n = n / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
        total += k.size() + n;
      }
    }
    // A total of exactly the limit still passes.
    if (total > kDataLimit) {
      causes.push_back({"FieldValueTooLong", "Too long: must have at most " + std::to_string(kDataLimit) + " bytes",
                        "data"});
    }
  }
  if (info.group.empty() && kind == "Secret") CheckDataKeys(Member(obj, "data"), "data", causes);
  if (info.group.empty() && kind == "ConfigMap") {
    const json& data = Member(obj, "data");
    const json& binary = Member(obj, "binaryData");
    // The two maps share one key space, so a key may be in one of them but not in both.
    if (data.is_object() && binary.is_object()) {
      for (const auto& [k, v] : data.items()) {
        if (binary.contains(k)) {
          causes.push_back({"FieldValueInvalid", "Invalid value: \"" + k + "\": duplicate of key present in binaryData",
                            "data[" + k + "]"});
        }
      }
    }
    CheckDataKeys(data, "data", causes);
    CheckDataKeys(binary, "binaryData", causes);
  }
  if (info.group == "rbac.authorization.k8s.io" && (kind == "RoleBinding" || kind == "ClusterRoleBinding")) {
    const json& ref = Member(obj, "roleRef");
    if (Str(ref, "kind").empty() || Str(ref, "name").empty()) {
      causes.push_back({"FieldValueRequired", "Required value", "roleRef"});
    }
  }

  if (old != nullptr) {
    if (info.group.empty() && (kind == "Secret" || kind == "ConfigMap")) {
      // Looks at the stored flag, not the new one: an update may change the data and set immutable
      // in the same request, and from then on the contents are frozen.
      if (Member(*old, "immutable") == json(true)) {
        for (const char* field : {"data", "binaryData"}) {
          if (Member(obj, field) != Member(*old, field)) {
            causes.push_back({"FieldValueForbidden", "Forbidden: field is immutable when `immutable` is set", field});
          }
        }
        // Without this a client could clear the flag in one update and change the data in the
        // next.
        if (Member(obj, "immutable") != json(true)) {
          causes.push_back({"FieldValueForbidden", "Forbidden: field is immutable when `immutable` is set", "immutable"});
        }
      }
      // Applies whether or not `immutable` is set. A missing type compares as null, so it counts
      // as a change from a stored "Opaque".
      if (kind == "Secret") Immutable(Member(obj, "type"), Member(*old, "type"), "type", causes);
    }
    if (info.group.empty() && kind == "Service") {
      const json& spec = Member(obj, "spec");
      const json& old_spec = Member(*old, "spec");
      // Changing to ExternalName releases the address; every other change keeps it.
      if (Str(spec, "type") != "ExternalName" && Str(old_spec, "type") != "ExternalName") {
        // An update that leaves clusterIP out differs from a stored address and is reported.
        Immutable(Member(spec, "clusterIP"), Member(old_spec, "clusterIP"), "spec.clusterIP", causes);
      }
    }
    if (info.group == "apps" && kind == "Deployment") {
      // The selector is compared as a whole; the order of its keys makes no difference, but any
      // added or removed entry does.
      Immutable(Member(Member(obj, "spec"), "selector"), Member(Member(*old, "spec"), "selector"), "spec.selector",
                causes);
    }
    if (info.group == "rbac.authorization.k8s.io" && (kind == "RoleBinding" || kind == "ClusterRoleBinding")) {
      if (Member(obj, "roleRef") != Member(*old, "roleRef")) {
        causes.push_back({"FieldValueInvalid", "Invalid value: " + Quote(Member(obj, "roleRef")) +
                                                   ": cannot change roleRef",
                          "roleRef"});
      }
    }
    if (info.group == "apiextensions.k8s.io" && kind == "CustomResourceDefinition") {
      const json& spec = Member(obj, "spec");
      const json& old_spec = Member(*old, "spec");
      Immutable(Member(spec, "group"), Member(old_spec, "group"), "spec.group", causes);
      Immutable(Member(Member(spec, "names"), "plural"), Member(Member(old_spec, "names"), "plural"),
                "spec.names.plural", causes);
      Immutable(Member(spec, "scope"), Member(old_spec, "scope"), "spec.scope", causes);
    }
  }
  if (info.group == "apiextensions.k8s.io" && kind == "CustomResourceDefinition") {
    // The CRD rules come back as a status of their own. Its causes are unpacked into this list so
    // that the one reply covers them along with the metadata causes. This runs for new and changed
    // objects alike.
    if (auto v = ValidateCRD(obj); !v) {
      if (const KubeStatus* st = AsStatus(v.error()); st != nullptr && st->details) {
        causes.insert(causes.end(), st->details->causes.begin(), st->details->causes.end());
      }
    }
  }
  if (causes.empty()) return {};
  KubeStatus status;
  status.code = 422;
  status.reason = std::string(kReasonInvalid);
  // Gives "Deployment.apps" for a grouped kind and plain "Secret" for the core group.
  std::string qualified = info.group.empty() ? kind : kind + "." + info.group;
  status.message = qualified + " \"" + name + "\" is invalid: ";
  // Brackets appear only around two or more causes, as in: Secret "x" is invalid: [type: ...,
  // data: ...].
  if (causes.size() > 1) status.message += "[";
  for (size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) status.message += ", ";
    status.message += causes[i].field + ": " + causes[i].message;
  }
  if (causes.size() > 1) status.message += "]";
  // The causes are moved out here, so this has to follow the loop that reads them for the message.
  status.details = StatusDetails{.name = name, .group = info.group, .kind = kind, .causes = std::move(causes)};
  return Err(StatusError(std::move(status)));
}

}  // namespace mv::testing::apiserver
