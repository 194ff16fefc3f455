/*
 * Decodes a Kubernetes protobuf request body into the JSON object the same request would carry as
 * JSON. DecodeProtobuf opens the envelope, finds the message table for its apiVersion and kind,
 * and hands the raw object to DecodeMessage. From there the tables drive everything: DecodeMessage
 * looks each field number up, DecodeField converts the value by its Type and descends into nested
 * messages, and ForEachField with Reader does the byte-level work. Malformed bytes give 400, while
 * an unsupported kind or content encoding gives 415.
 */
#include "apiserver/protobuf.h"

#include <cstdint>
#include <string>

#include "com/base64.h"
#include "com/time.h"
#include "com/utf8.h"

namespace mv::testing::apiserver {
namespace {

using nlohmann::json;

// How a field's value maps to JSON. Maps are repeated entry messages
// {1: key, 2: value}; times are {1: seconds, 2: nanos}.
enum class Type { kString, kBytes, kInt, kBool, kMessage, kStringMap, kBytesMap, kTime };

// Declared ahead because Field points to a Message and Message holds Fields.
struct Message;

struct Field {
  int number;
  const char* name;
  Type type;
  bool repeated = false;
  // Must be set when type is kMessage, since DecodeField dereferences it without a check.
  const Message* message = nullptr;  // kMessage
  bool keep_zero = false;            // an optional number: present means set, even 0
};

struct Message {
  const char* name;
  // Searched in order by number and the first match wins, so numbers must be unique but their
  // order does not matter.
  std::vector<Field> fields;
};

// The messages of the kinds below, by their field numbers in the Kubernetes
// protobuf schema. Fields left out here are skipped when read.
const Message kOwnerReference{"OwnerReference",
                              {{1, "kind", Type::kString},
                               {3, "name", Type::kString},
                               {4, "uid", Type::kString},
                               {5, "apiVersion", Type::kString},
                               {6, "controller", Type::kBool},
                               {7, "blockOwnerDeletion", Type::kBool}}};
// Nested tables are referred to by address and so must be declared above their users. A
// deletionGracePeriodSeconds of 0 means delete at once and must survive decoding, hence keep_zero;
// a generation of 0 is left out like an unset one.
const Message kObjectMeta{"ObjectMeta",
                          {{1, "name", Type::kString},
                           {2, "generateName", Type::kString},
                           {3, "namespace", Type::kString},
                           {4, "selfLink", Type::kString},
                           {5, "uid", Type::kString},
                           {6, "resourceVersion", Type::kString},
                           {7, "generation", Type::kInt},
                           {8, "creationTimestamp", Type::kTime},
                           {9, "deletionTimestamp", Type::kTime},
                           {10, "deletionGracePeriodSeconds", Type::kInt, false, nullptr, true},
                           {11, "labels", Type::kStringMap},
                           {12, "annotations", Type::kStringMap},
                           {13, "ownerReferences", Type::kMessage, true, &kOwnerReference},
                           {14, "finalizers", Type::kString, true}}};
const Message kNamespaceSpec{"NamespaceSpec", {{1, "finalizers", Type::kString, true}}};
const Message kNamespaceStatus{"NamespaceStatus", {{1, "phase", Type::kString}}};
const Message kNamespace{"Namespace",
                         {{1, "metadata", Type::kMessage, false, &kObjectMeta},
                          {2, "spec", Type::kMessage, false, &kNamespaceSpec},
                          {3, "status", Type::kMessage, false, &kNamespaceStatus}}};
// data holds bytes and becomes base64 text, as the JSON form of a Secret has it; stringData is
// plain text and is copied as it stands.
const Message kSecret{"Secret",
                      {{1, "metadata", Type::kMessage, false, &kObjectMeta},
                       {2, "data", Type::kBytesMap},
                       {3, "type", Type::kString},
                       {4, "stringData", Type::kStringMap},
                       {5, "immutable", Type::kBool}}};
const Message kConfigMap{"ConfigMap",
                         {{1, "metadata", Type::kMessage, false, &kObjectMeta},
                          {2, "data", Type::kStringMap},
                          {3, "binaryData", Type::kBytesMap},
                          {4, "immutable", Type::kBool}}};
const Message kObjectReference{"ObjectReference",
                               {{1, "kind", Type::kString},
                                {2, "namespace", Type::kString},
                                {3, "name", Type::kString},
                                {4, "uid", Type::kString},
                                {5, "apiVersion", Type::kString},
                                {6, "resourceVersion", Type::kString},
                                {7, "fieldPath", Type::kString}}};
const Message kLocalObjectReference{"LocalObjectReference", {{1, "name", Type::kString}}};
const Message kServiceAccount{"ServiceAccount",
                              {{1, "metadata", Type::kMessage, false, &kObjectMeta},
                               {2, "secrets", Type::kMessage, true, &kObjectReference},
                               {3, "imagePullSecrets", Type::kMessage, true, &kLocalObjectReference},
                               {4, "automountServiceAccountToken", Type::kBool}}};

// Matched on the exact apiVersion and kind of the envelope. Supporting another kind takes a
// message table and a row in kKinds.
struct Kind {
  std::string_view api_version, kind;
  const Message* message;
};
const Kind kKinds[] = {{"v1", "Namespace", &kNamespace},
                       {"v1", "Secret", &kSecret},
                       {"v1", "ConfigMap", &kConfigMap},
                       {"v1", "ServiceAccount", &kServiceAccount}};

// The envelope: "k8s\0", then {1: {1: apiVersion, 2: kind}, 2: raw message,
// 3: contentEncoding, 4: contentType}.
constexpr std::string_view kMagic{"k8s\0", 4};

// Types 3 and 4, the old group markers, have no entry, so Reader::Skip refuses them.
enum Wire { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

Error Malformed(const std::string& why) { return NewBadRequest("error decoding protobuf body: " + why); }

// A cursor over bytes it does not own; what Bytes returns points into the same buffer and lives
// only as long as it. pos_ never passes the end, which the subtractions below depend on.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }

  // Takes seven bits from each byte, lowest first: 0xe8 0x07 gives 0x68 + (7 << 7) = 104 + 896 =
  // 1000. The shift runs from 0 to 63, which allows ten bytes, enough for any 64-bit value.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Err(Malformed("truncated varint"));
      const auto b = static_cast<uint8_t>(data_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Err(Malformed("varint longer than 10 bytes"));
  }
  Result<std::string_view> Bytes() {
    auto n = Varint();
    if (!n) return Err(n.error());
    // Compared with what is left rather than as pos_ + *n, because a length near 2^64 would wrap
    // that sum and pass.
    if (*n > data_.size() - pos_) return Err(Malformed("length beyond the end of the message"));
    auto out = data_.substr(pos_, *n);
    pos_ += *n;
    return out;
  }
  // Moves past a value nobody wants so that the next read starts on a tag. Truncated values are
  // still errors here.
  Result<void> Skip(int wire) {
    switch (wire) {
      case kVarint:
        if (auto r = Varint(); !r) return Err(r.error());
        return {};
      case kLengthDelimited:
        if (auto r = Bytes(); !r) return Err(r.error());
        return {};
      case kFixed64:
      case kFixed32: {
        const size_t n = wire == kFixed64 ? 8 : 4;
        if (n > data_.size() - pos_) return Err(Malformed("truncated fixed-size field"));
        pos_ += n;
        return {};
      }
      default:
        return Err(Malformed("unknown wire type " + std::to_string(wire)));
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Protobuf strings must be UTF-8, and nlohmann::json throws when it serializes one that is not.
// The path serves only the error message.
Result<std::string> Text(std::string_view bytes, const std::string& path) {
  for (size_t i = 0; i < bytes.size();) {
    const auto r = com::DecodeRune(bytes.substr(i));
    if (com::IsInvalid(r)) return Err(Malformed(path + " is not valid UTF-8"));
    i += r.size;
  }
  return std::string(bytes);
}

// Calls `on(number, wire, reader)` for each field; `on` reads or skips it.
template <class F>
Result<void> ForEachField(std::string_view data, F&& on) {
  Reader r(data);
  while (!r.Done()) {
    auto tag = r.Varint();
    if (!tag) return Err(tag.error());
    // The tag's low three bits are the wire type and the rest is the number: 0x0a is field 1, wire
    // type 2. The upper bound is 2^29 - 1, protobuf's largest field number. The callback must
    // consume the value, or its bytes would be read as the next tag.
    const auto number = *tag >> 3;
    if (number == 0 || number > 0x1fffffff) return Err(Malformed("field number out of range"));
    if (auto res = on(static_cast<int>(number), static_cast<int>(*tag & 7), r); !res) return res;
  }
  return {};
}

// Declared ahead because DecodeField calls back into it. The tables bound the depth, not the
// input: none leads back to itself, and a message without a table entry is skipped rather than
// entered.
Result<json> DecodeMessage(const Message& m, std::string_view data, const std::string& path,
                           std::vector<std::string>* duplicates);

Result<void> DecodeMapEntry(const Field& f, std::string_view entry, const std::string& path, json& out,
                            std::vector<std::string>* duplicates) {
  // Either part may be missing from the entry, which in protobuf means it is empty, so both start
  // as "".
  std::string key, value;
  auto r = ForEachField(entry, [&](int number, int wire, Reader& rd) -> Result<void> {
    if ((number != 1 && number != 2) || wire != kLengthDelimited) return rd.Skip(wire);
    auto b = rd.Bytes();
    if (!b) return Err(b.error());
    if (number == 1) {
      auto t = Text(*b, path + " key");
      if (!t) return Err(t.error());
      key = std::move(*t);
    } else if (f.type == Type::kBytesMap) {
      value = com::Base64Encode(*b);
    } else {
      auto t = Text(*b, path);
      if (!t) return Err(t.error());
      value = std::move(*t);
    }
    return {};
  });
  if (!r) return r;
  json& map = out[f.name];
  // A repeated key is noted by its full path, such as "metadata.labels.a", if the caller passed a
  // list; the later value then replaces the earlier one.
  if (map.contains(key) && duplicates != nullptr) duplicates->push_back(path + "." + key);
  map[key] = std::move(value);
  return {};
}

Result<void> DecodeField(const Field& f, int wire, Reader& rd, const std::string& path, json& out,
                         std::vector<std::string>* duplicates) {
  const bool varint = f.type == Type::kInt || f.type == Type::kBool;
  // A known field with the wrong wire type is an error, unlike an unknown field, which is skipped.
  if (wire != (varint ? kVarint : kLengthDelimited)) {
    return Err(Malformed(path + " has wire type " + std::to_string(wire)));
  }
  auto put = [&](json v) {
    if (f.repeated) {
      // out[f.name] starts as null, which push_back turns into an array on the first item.
      out[f.name].push_back(std::move(v));
    } else {
      out[f.name] = std::move(v);
    }
  };
  if (varint) {
    auto v = rd.Varint();
    if (!v) return Err(v.error());
    if (f.type == Type::kBool) {
      // False is stored too, because automountServiceAccountToken set to false differs from its
      // being unset. Integers of 0 are dropped unless the field keeps zeros.
      put(*v != 0);
    } else if (*v != 0 || f.keep_zero) {
      put(static_cast<int64_t>(*v));  // int64 negatives are ten-byte two's complement
    }
    return {};
  }
  auto b = rd.Bytes();
  if (!b) return Err(b.error());
  switch (f.type) {
    case Type::kString: {
      auto t = Text(*b, path);
      if (!t) return Err(t.error());
      // An empty string counts as unset, but inside a list it is kept so the list keeps its
      // length.
      if (f.repeated || !t->empty()) put(std::move(*t));
      return {};
    }
    case Type::kBytes:
      if (f.repeated || !b->empty()) put(com::Base64Encode(*b));
      return {};
    case Type::kMessage: {
      // The path carries no list index, so an error in any owner reference reads
      // "metadata.ownerReferences.uid".
      auto m = DecodeMessage(*f.message, *b, path, duplicates);
      if (!m) return Err(m.error());
      put(std::move(*m));
      return {};
    }
    case Type::kStringMap:
    case Type::kBytesMap:
      return DecodeMapEntry(f, *b, path, out, duplicates);
    case Type::kTime: {
      // Stays 0 for an empty time message, and the field is then left out of the JSON.
      int64_t seconds = 0;
      auto r = ForEachField(*b, [&](int number, int w, Reader& tr) -> Result<void> {
        if (number != 1 || w != kVarint) return tr.Skip(w);
        auto v = tr.Varint();
        if (!v) return Err(v.error());
        seconds = static_cast<int64_t>(*v);
        return {};
      });
      if (!r) return r;
      // The zero time is Go's unset time; whole seconds only, as JSON carries it.
      if (seconds != 0) put(Time::FromUnix(seconds).RFC3339());
      return {};
    }
    default:
      return Err(Malformed(path + ": unexpected field type"));
  }
}

Result<json> DecodeMessage(const Message& m, std::string_view data, const std::string& path,
                           std::vector<std::string>* duplicates) {
  json out = json::object();
  auto r = ForEachField(data, [&](int number, int wire, Reader& rd) -> Result<void> {
    for (const Field& f : m.fields) {
      if (f.number != number) continue;
      return DecodeField(f, wire, rd, path.empty() ? f.name : path + "." + f.name, out, duplicates);
    }
    return rd.Skip(wire);
  });
  if (!r) return Err(r.error());
  return out;
}

}  // namespace

Result<json> DecodeProtobuf(std::string_view body, std::vector<std::string>* duplicates) {
  if (!body.starts_with(kMagic)) return Err(Malformed("the body does not start with the protobuf envelope's prefix"));
  std::string api_version, kind, encoding;
  // Only a view into body is kept, and it is decoded after the loop, since the type that selects
  // the table may come after the object in the envelope.
  std::string_view raw;
  // Tells an absent object from an empty one: zero bytes are a valid message with no fields set.
  bool has_raw = false;
  auto r = ForEachField(body.substr(kMagic.size()), [&](int number, int wire, Reader& rd) -> Result<void> {
    // Field 4, the content type, is read like the others but has no effect on the result.
    if (number < 1 || number > 4 || wire != kLengthDelimited) return rd.Skip(wire);
    auto b = rd.Bytes();
    if (!b) return Err(b.error());
    if (number == 1) {
      return ForEachField(*b, [&](int n, int w, Reader& tr) -> Result<void> {
        if ((n != 1 && n != 2) || w != kLengthDelimited) return tr.Skip(w);
        auto t = tr.Bytes();
        if (!t) return Err(t.error());
        auto text = Text(*t, n == 1 ? "apiVersion" : "kind");
        if (!text) return Err(text.error());
        (n == 1 ? api_version : kind) = std::move(*text);
        return {};
      });
    }
    if (number == 2) {
      raw = *b;
      has_raw = true;
    } else if (number == 3) {
      encoding = std::string(*b);
    }
    return {};
  });
  if (!r) return Err(r.error());
  if (kind.empty() || api_version.empty()) return Err(Malformed("the envelope names no apiVersion and kind"));
  if (!has_raw) return Err(Malformed("the envelope holds no object"));
  if (!encoding.empty()) {
    return Err(StatusError(KubeStatus{415, std::string(kReasonUnsupportedMediaType),
                                      "protobuf bodies with content encoding \"" + encoding + "\" are not supported",
                                      std::nullopt}));
  }
  for (const Kind& k : kKinds) {
    if (k.api_version != api_version || k.kind != kind) continue;
    auto obj = DecodeMessage(*k.message, raw, "", duplicates);
    if (!obj) return Err(obj.error());
    // The raw messages hold neither member, so both come from the envelope. The update below
    // cannot overwrite them, as no table in kKinds has a top-level field of either name.
    json out = {{"apiVersion", api_version}, {"kind", kind}};
    out.update(*obj);
    return out;
  }
  return Err(StatusError(KubeStatus{415, std::string(kReasonUnsupportedMediaType),
                                    "the server cannot decode protobuf bodies of " + api_version + ", Kind=" + kind +
                                        " - accepted media types include: application/json, application/yaml",
                                    std::nullopt}));
}

}  // namespace mv::testing::apiserver
