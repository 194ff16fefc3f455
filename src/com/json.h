// The JSON codec. A record type gets its JSON form from one declarative field
// table, written once in its .cpp; the table drives encoding and decoding with
// the rules the system's documents follow:
//
//   // foo.h                                   // foo.cpp
//   struct Foo {                               MV_JSON_DEFINE(Foo,
//     std::string name;                          json::Field("name", &Foo::name),
//     std::optional<int32_t> replicas;           json::Field("replicas", &Foo::replicas, json::kOmitEmpty),
//     std::vector<std::string> tags;             json::Field("tags", &Foo::tags, json::kOmitEmpty))
//     bool operator==(const Foo&) const = default;
//   };
//   MV_JSON_DECLARE(Foo)
//
// Encoding (compact, no trailing newline):
// - members in table order; kOmitEmpty leaves a member out when it is empty
//   in Go's sense (false, 0, "", no optional, no or zero-length list or map);
//   kOmitZero when it equals a value-initialised T. json::Inline(&T::m)
//   writes a record member's own fields into the enclosing object. Records
//   are never empty.
// - a member without omission is always written: an absent optional as null.
// - std::vector<T> and std::map<string,T> cannot tell "absent" from "empty":
//   an empty one is absent (null). std::optional<std::vector<T>> (and of a
//   map) keeps the two apart: nullopt is null, a present empty list is [].
// - map keys in sorted order; integers and doubles keep their kind; doubles
//   in Go's shortest form (1e+21, 1e-07); bytes (std::vector<uint8_t>) as
//   standard base64; strings escaped as Go does, with <, > and & as \u003c...
//   unless Writer::Options::escape_html is off.
// Decoding:
// - unknown keys are ignored; keys match exactly; a missing key leaves the
//   member as it was; null leaves scalars and records as they were and resets
//   optionals, lists and maps.
// - a value of the wrong JSON type is an error naming the member's path
//   ("json: cannot unmarshal string into field spec.replicas of type int32").
//
// A type that needs its own form (a masked map, a version) provides the two
// free functions EncodeJSON/DecodeJSON in its namespace, found by lookup.
//
// Shapes: Describe<T>(describer) walks the same field tables and tells a
// Describer what T's JSON form looks like (schema generators use it, so a
// schema cannot drift from the codec). A type with its own codec describes
// itself with DescribeJSON(Describer&, const T*); one that does not is
// described as free-form.
// Thread-safety: none needed; every call works on what it is handed.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"
#include "com/json_reader.h"

namespace mv::json {

// Writer produces compact JSON text. Errors (a NaN, say) are recorded once and
// reported by Finish; writing goes on so callers need not check each step.
class Writer {
 public:
  struct Options {
    bool escape_html = true;
  };
  Writer() = default;
  explicit Writer(Options opts) : opts_(opts) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A complete JSON text, written as it is: the caller vouches for it.
  void Raw(std::string_view json);
  void Fail(Error err);

  bool failed() const { return err_.has_value(); }
  // The text, or the first recorded error.
  Result<std::string> Finish() &&;

 private:
  void Prefix();
  void AppendString(std::string_view s);

  Options opts_;
  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::optional<Error> err_;
};

// Node is a read-only view of one value of a parsed document, with the path
// that led to it (for error texts). A Node borrows the document and its
// parent Node: both must outlive it, as they do in a recursive decode.
class Node {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  explicit Node(const nlohmann::json& value) : v_(&value) {}

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsNumber() const;
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors assume the kind was checked; a wrong kind gives a zero value.
  bool GetBool() const;
  const std::string& GetString() const;
  // Numbers into a C++ type with Go's rules: an integer type takes only an
  // integral literal in range; a double takes any number.
  Result<int64_t> GetInt(std::string_view type_name, int64_t min, int64_t max) const;
  Result<uint64_t> GetUint(std::string_view type_name, uint64_t max) const;
  Result<double> GetDouble(std::string_view type_name) const;

  size_t Size() const;                        // array or object size
  Node At(size_t index) const;                // array element
  std::optional<Node> Find(std::string_view key) const;  // object member
  // Visits object members in key order.
  template <class F>
  void ForEachMember(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    ForEachMemberImpl([](void* ctx, std::string_view k, const Node& c) { (*static_cast<Fn*>(ctx))(k, c); },
                      const_cast<void*>(static_cast<const void*>(&f)));
  }

  std::string Path() const;
  // "json: cannot unmarshal <kind> into field <path> of type <type_name>"
  Error TypeError(std::string_view type_name) const;
  // `err` of this value's text (a duration, a time, base64), named by its
  // path: "json: field <path>: <err>".
  Error ValueError(const Error& err) const;
  std::string Dump() const;  // compact text of this value
  const nlohmann::json& value() const { return *v_; }

 private:
  Node(const nlohmann::json* v, const Node* parent, std::string_view key, size_t index)
      : v_(v), parent_(parent), key_(key), index_(index) {}
  void ForEachMemberImpl(void (*fn)(void*, std::string_view, const Node&), void* ctx) const;

  const nlohmann::json* v_;
  const Node* parent_ = nullptr;
  std::string_view key_;          // member name; empty for an array element or the root
  size_t index_ = SIZE_MAX;       // array index, SIZE_MAX otherwise
};

// A parsed document: owns the tree its root Node borrows.
class Document {
 public:
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Node root() const { return Node(*value_); }
  const nlohmann::json& value() const { return *value_; }
  nlohmann::json Take() &&;

 private:
  friend Result<Document> Parse(std::string_view text);
  explicit Document(std::unique_ptr<nlohmann::json> v);
  std::unique_ptr<nlohmann::json> value_;
};

// Parses one JSON text (trailing garbage is an error).
[[nodiscard]] Result<Document> Parse(std::string_view text);

// ---------------------------------------------------------------------------
// Codecs. Codec<T> handles library types; record types use the free
// functions EncodeJSON/DecodeJSON (and *Members for inlining) that
// MV_JSON_DECLARE/MV_JSON_DEFINE write.

template <class T, class = void>
struct Codec;

template <class T>
void Encode(Writer& w, const T& v);
template <class T>
[[nodiscard]] Result<void> Decode(const Node& n, T& v);
template <class T>
bool IsEmpty(const T& v);
// Reads one value straight from the text into v, with the rules Decode
// follows; false on anything Decode might reject (the caller then takes the
// tree path for the outcome and its error).
template <class T>
[[nodiscard]] bool Pull(Reader& r, T& v);

namespace detail {
template <class T>
concept HasCodec = requires(Writer& w, const T& v) { Codec<T>::Encode(w, v); };
template <class T>
concept HasCodecEmpty = requires(const T& v) { Codec<T>::IsEmpty(v); };
template <class T>
concept HasAdlEmpty = requires(const T& v) { IsEmptyJSON(v); };
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

Result<void> CheckString(const Node& n);
void EncodeBytes(Writer& w, const std::vector<uint8_t>& b);
Result<void> DecodeBytes(const Node& n, std::vector<uint8_t>& b);
bool PullBytes(Reader& r, std::vector<uint8_t>& b);
bool PullInt(Reader& r, int64_t min, int64_t max, int64_t& v);
bool PullUint(Reader& r, uint64_t max, uint64_t& v);
bool PullDouble(Reader& r, double& v);
// A value of a type with its own tree codec: its text parsed on its own.
bool PullTree(Reader& r, nlohmann::json& v);
}  // namespace detail

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Result<void> Decode(const Node& n, bool& v) {
    if (n.IsNull()) return {};
    if (!n.IsBool()) return Err(n.TypeError("bool"));
    v = n.GetBool();
    return {};
  }
  static bool Pull(Reader& r, bool& v) {
    if (r.Peek() == Reader::Kind::kNull) return r.ReadNull();
    if (r.Peek() != Reader::Kind::kBool) return r.Fail();
    return r.ReadBool(v);
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view Name() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "int8";
      else if constexpr (sizeof(T) == 2) return "int16";
      else if constexpr (sizeof(T) == 4) return "int32";
      else return "int64";
    } else {
      if constexpr (sizeof(T) == 1) return "uint8";
      else if constexpr (sizeof(T) == 2) return "uint16";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint64";
    }
  }
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.Int(v);
    else w.Uint(v);
  }
  static Result<void> Decode(const Node& n, T& v) {
    if (n.IsNull()) return {};
    if constexpr (std::is_signed_v<T>) {
      auto r = n.GetInt(Name(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!r) return Err(r.error());
      v = static_cast<T>(*r);
    } else {
      auto r = n.GetUint(Name(), std::numeric_limits<T>::max());
      if (!r) return Err(r.error());
      v = static_cast<T>(*r);
    }
    return {};
  }
  static bool Pull(Reader& r, T& v) {
    if (r.Peek() == Reader::Kind::kNull) return r.ReadNull();
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (!detail::PullInt(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) return false;
      v = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (!detail::PullUint(r, std::numeric_limits<T>::max(), x)) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static Result<void> Decode(const Node& n, T& v) {
    if (n.IsNull()) return {};
    auto r = n.GetDouble(sizeof(T) == 4 ? "float32" : "float64");
    if (!r) return Err(r.error());
    v = static_cast<T>(*r);
    return {};
  }
  static bool Pull(Reader& r, T& v) {
    if (r.Peek() == Reader::Kind::kNull) return r.ReadNull();
    double x = 0;
    if (!detail::PullDouble(r, x)) return false;
    v = static_cast<T>(x);
    return true;
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Result<void> Decode(const Node& n, std::string& v) {
    if (n.IsNull()) return {};
    if (auto r = detail::CheckString(n); !r) return r;
    v = n.GetString();
    return {};
  }
  static bool Pull(Reader& r, std::string& v) {
    const auto k = r.Peek();
    if (k == Reader::Kind::kNull) return r.ReadNull();
    if (k != Reader::Kind::kString) return r.Fail();
    return r.ReadString(v);
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) w.Null();
    else if constexpr (requires { Codec<T>::EncodePresent(w, *v); }) Codec<T>::EncodePresent(w, *v);
    else json::Encode(w, *v);
  }
  static Result<void> Decode(const Node& n, std::optional<T>& v) {
    if (n.IsNull()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return json::Decode(n, *v);
  }
  static bool Pull(Reader& r, std::optional<T>& v) {
    if (r.Peek() == Reader::Kind::kNull) {
      v.reset();
      return r.ReadNull();
    }
    if (!v) v.emplace();
    return json::Pull(r, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    // An optional list or map models a Go slice or map: empty when absent
    // or of length zero. Any other optional models a pointer.
    if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) return !v || v->empty();
    else return !v.has_value();
  }
};

template <>
struct Codec<std::vector<uint8_t>> {
  static void Encode(Writer& w, const std::vector<uint8_t>& v) { detail::EncodeBytes(w, v); }
  static Result<void> Decode(const Node& n, std::vector<uint8_t>& v) { return detail::DecodeBytes(n, v); }
  static bool Pull(Reader& r, std::vector<uint8_t>& v) { return detail::PullBytes(r, v); }
  static bool IsEmpty(const std::vector<uint8_t>& v) { return v.empty(); }
};

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  // Empty is absent: null.
  static void Encode(Writer& w, const std::vector<T, A>& v) {
    if (v.empty()) w.Null();
    else EncodePresent(w, v);
  }
  static void EncodePresent(Writer& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& e : v) json::Encode(w, e);
    w.EndArray();
  }
  static Result<void> Decode(const Node& n, std::vector<T, A>& v) {
    v.clear();
    if (n.IsNull()) return {};
    if (!n.IsArray()) return Err(n.TypeError("array"));
    const size_t size = n.Size();
    v.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      Node child = n.At(i);
      T e{};
      if (auto r = json::Decode(child, e); !r) return r;
      v.push_back(std::move(e));
    }
    return {};
  }
  static bool Pull(Reader& r, std::vector<T, A>& v) {
    v.clear();
    const auto k = r.Peek();
    if (k == Reader::Kind::kNull) return r.ReadNull();
    if (k != Reader::Kind::kArray || !r.BeginArray()) return r.Fail();
    while (r.NextElement()) {
      if (!json::Pull(r, v.emplace_back())) return false;
    }
    return !r.failed();
  }
  static bool IsEmpty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  // Empty is absent: null.
  static void Encode(Writer& w, const std::map<std::string, V, C, A>& m) {
    if (m.empty()) w.Null();
    else EncodePresent(w, m);
  }
  static void EncodePresent(Writer& w, const std::map<std::string, V, C, A>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      json::Encode(w, v);
    }
    w.EndObject();
  }
  static Result<void> Decode(const Node& n, std::map<std::string, V, C, A>& m) {
    m.clear();
    if (n.IsNull()) return {};
    if (!n.IsObject()) return Err(n.TypeError("object"));
    Result<void> result;
    n.ForEachMember([&](std::string_view key, const Node& child) {
      if (!result) return;
      V value{};
      result = json::Decode(child, value);
      if (result) m.emplace(std::string(key), std::move(value));
    });
    return result;
  }
  static bool Pull(Reader& r, std::map<std::string, V, C, A>& m) {
    m.clear();
    const auto k = r.Peek();
    if (k == Reader::Kind::kNull) return r.ReadNull();
    if (k != Reader::Kind::kObject || !r.BeginObject()) return r.Fail();
    std::string_view key;
    while (r.NextKey(key)) {
      std::string k(key);
      // Keys mostly come in order: try the end first.
      auto it = m.end();
      if (!m.empty() && !m.key_comp()(std::prev(it)->first, k)) {
        it = m.lower_bound(k);
        // A repeated key keeps only its last value in the tree: leave it to that path.
        if (it != m.end() && !m.key_comp()(k, it->first)) return r.Fail();
      }
      it = m.emplace_hint(it, std::move(k), V{});
      if (!json::Pull(r, it->second)) return false;
    }
    return !r.failed();
  }
  static bool IsEmpty(const std::map<std::string, V, C, A>& m) { return m.empty(); }
};

// A raw JSON member (Go's json.RawMessage): kept as compact text. Empty text
// encodes as null.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};
template <>
struct Codec<RawJSON> {
  static void Encode(Writer& w, const RawJSON& v);
  static Result<void> Decode(const Node& n, RawJSON& v);
  static bool Pull(Reader& r, RawJSON& v);
  static bool IsEmpty(const RawJSON& v) { return v.text.empty(); }
};

// A whole JSON tree (schemaless members).
template <>
struct Codec<nlohmann::json> {
  static void Encode(Writer& w, const nlohmann::json& v);
  static Result<void> Decode(const Node& n, nlohmann::json& v);
  static bool Pull(Reader& r, nlohmann::json& v) { return detail::PullTree(r, v); }
  static bool IsEmpty(const nlohmann::json& v);
};

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (detail::HasCodec<T>) Codec<T>::Encode(w, v);
  else EncodeJSON(w, v);
}

template <class T>
Result<void> Decode(const Node& n, T& v) {
  if constexpr (detail::HasCodec<T>) return Codec<T>::Decode(n, v);
  else return DecodeJSON(n, v);
}

namespace detail {
template <class T>
concept HasCodecPull = requires(Reader& r, T& v) { Codec<T>::Pull(r, v); };
template <class T>
concept HasAdlPull = requires(Reader& r, T& v) { PullJSON(r, v); };
}  // namespace detail

template <class T>
bool Pull(Reader& r, T& v) {
  if constexpr (detail::HasCodecPull<T>) {
    return Codec<T>::Pull(r, v);
  } else if constexpr (detail::HasAdlPull<T>) {
    return PullJSON(r, v);
  } else {
    // A type with only a tree codec decodes a tree of its own value.
    std::string_view text;
    if (!r.Span(text)) return false;
    auto doc = Parse(text);
    if (!doc || !json::Decode(doc->root(), v)) return r.Fail();
    return true;
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (detail::HasCodecEmpty<T>) return Codec<T>::IsEmpty(v);
  else if constexpr (detail::HasAdlEmpty<T>) return IsEmptyJSON(v);
  else return false;  // records are never empty, as in Go
}

// ---------------------------------------------------------------------------
// Field tables.

enum : uint32_t {
  kNone = 0,
  kOmitEmpty = 1u << 0,
  kOmitZero = 1u << 1,
  // A schema requires the member to be present; the codec reads and writes it
  // as any other.
  kRequired = 1u << 2,
};

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  uint32_t flags;
  std::span<const std::string_view> values = {};  // the only values a schema allows; empty: any
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, uint32_t flags = kNone) {
  return {name, member, flags};
}

// A member whose schema allows only `values` (which must outlive the table:
// a namespace-scope array). The codec itself reads and writes any value.
template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, uint32_t flags,
                                std::span<const std::string_view> values) {
  return {name, member, flags, values};
}

// A record member whose own members are written into the enclosing object
// (Go's embedded struct with `json:",inline"`).
template <class C, class M>
struct InlineDesc {
  M C::*member;
};

template <class C, class M>
constexpr InlineDesc<C, M> Inline(M C::*member) {
  return {member};
}

template <class C, class M>
void EncodeField(Writer& w, const C& obj, const InlineDesc<C, M>& f) {
  EncodeJSONMembers(w, obj.*(f.member));
}

template <class C, class M>
Result<void> DecodeField(const Node& n, C& obj, const InlineDesc<C, M>& f) {
  return DecodeJSONMembers(n, obj.*(f.member));
}

template <class C, class M>
void EncodeField(Writer& w, const C& obj, const FieldDesc<C, M>& f) {
  const M& v = obj.*(f.member);
  if ((f.flags & kOmitEmpty) && json::IsEmpty(v)) return;
  if constexpr (std::is_default_constructible_v<M> && requires(const M& a) { a == a; }) {
    if ((f.flags & kOmitZero) && v == M{}) return;
  }
  w.Key(f.name);
  json::Encode(w, v);
}

template <class C, class M>
Result<void> DecodeField(const Node& n, C& obj, const FieldDesc<C, M>& f) {
  M& v = obj.*(f.member);
  auto child = n.Find(f.name);
  if (!child) return {};
  return json::Decode(*child, v);
}

// The members of one object already read into a record, by address: a key
// given twice takes the tree path, where the last one wins.
class PulledMembers {
 public:
  bool Add(const void* member) {
    for (size_t i = 0; i < n_; ++i) {
      if (seen_[i] == member) return false;
    }
    if (n_ == kMax) return false;
    seen_[n_++] = member;
    return true;
  }
  // The key at hand: where its value starts, and whether a field took it.
  size_t start = 0;
  bool matched = false;

 private:
  static constexpr size_t kMax = 64;
  const void* seen_[kMax];
  size_t n_ = 0;
};

template <class C, class M>
bool PullField(Reader& r, C& obj, std::string_view key, PulledMembers& seen, const FieldDesc<C, M>& f) {
  if (key != f.name) return true;
  // A key two fields share (through an inline member) is read by each.
  if (seen.matched) r.set_pos(seen.start);
  seen.matched = true;
  M& v = obj.*(f.member);
  if (!seen.Add(&v)) return r.Fail();
  return json::Pull(r, v);
}

template <class C, class M>
bool PullField(Reader& r, C& obj, std::string_view key, PulledMembers& seen, const InlineDesc<C, M>& f) {
  return PullJSONMembers(r, obj.*(f.member), key, seen);
}

template <class C, class... F>
bool PullFields(Reader& r, C& obj, std::string_view key, PulledMembers& seen, const std::tuple<F...>& fields) {
  return std::apply([&](const auto&... f) { return (PullField(r, obj, key, seen, f) && ...); }, fields);
}

// An object into a record; `members` reads the value of a key into the
// record's fields (PullJSONMembers).
template <class C, class Members>
bool PullRecord(Reader& r, C& obj, Members members) {
  const auto k = r.Peek();
  if (k == Reader::Kind::kNull) return r.ReadNull();
  if (k != Reader::Kind::kObject || !r.BeginObject()) return r.Fail();
  PulledMembers seen;
  std::string_view key;
  std::string owned;
  while (r.NextKey(key)) {
    if (r.KeyOwned()) {
      // The reader reuses its buffer for the keys inside the value.
      owned.assign(key);
      key = owned;
    }
    seen.start = r.pos();
    seen.matched = false;
    if (!members(r, obj, key, seen)) return false;
    if (!seen.matched && !r.Skip()) return false;
  }
  return !r.failed();
}

template <class C, class... F>
void EncodeFields(Writer& w, const C& obj, const std::tuple<F...>& fields) {
  std::apply([&](const auto&... f) { (EncodeField(w, obj, f), ...); }, fields);
}

template <class C, class... F>
Result<void> DecodeFields(const Node& n, C& obj, const std::tuple<F...>& fields) {
  Result<void> result;
  std::apply([&](const auto&... f) { ((result ? void(result = DecodeField(n, obj, f)) : void()), ...); }, fields);
  return result;
}

// ---------------------------------------------------------------------------
// Shapes.

class Describer;
using DescribeFn = void (*)(Describer&);

// Receives the description of one JSON form; each call describes the value at
// hand, and the DescribeFn arguments describe the values inside it.
class Describer {
 public:
  enum class ScalarKind { kBool, kInt32, kInt64, kNumber, kString, kBytes, kDateTime, kDuration };
  virtual ~Describer() = default;
  virtual void Scalar(ScalarKind kind) = 0;
  virtual void Array(DescribeFn items) = 0;
  virtual void Map(DescribeFn values) = 0;  // an object of arbitrary keys
  // A record: `members` calls Member once per member, inlined ones included.
  virtual void Record(DescribeFn members) = 0;
  virtual void Member(std::string_view name, uint32_t flags, std::span<const std::string_view> values,
                      DescribeFn type) = 0;
  // std::optional: written as null (or left out) when unset.
  virtual void Optional(DescribeFn inner) = 0;
  // Any JSON value, kept as it is.
  virtual void FreeForm() = 0;
  // A whole Kubernetes object (apiVersion, kind, metadata and anything else).
  virtual void EmbeddedObject() = 0;
};

namespace detail {
template <class T>
concept HasAdlDescribe = requires(Describer& d, const T* p) { DescribeJSON(d, p); };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
void Describe(Describer& d) {
  using K = Describer::ScalarKind;
  if constexpr (std::is_same_v<T, bool>) {
    d.Scalar(K::kBool);
  } else if constexpr (std::is_integral_v<T>) {
    d.Scalar(sizeof(T) < 4 || (sizeof(T) == 4 && std::is_signed_v<T>) ? K::kInt32 : K::kInt64);
  } else if constexpr (std::is_floating_point_v<T>) {
    d.Scalar(K::kNumber);
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.Scalar(K::kString);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    d.Scalar(K::kBytes);
  } else if constexpr (detail::IsOptional<T>::value) {
    d.Optional(&Describe<typename T::value_type>);
  } else if constexpr (detail::IsVector<T>::value) {
    d.Array(&Describe<typename T::value_type>);
  } else if constexpr (detail::IsStringMap<T>::value) {
    d.Map(&Describe<typename T::mapped_type>);
  } else if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, nlohmann::json>) {
    d.FreeForm();
  } else if constexpr (detail::HasAdlDescribe<T>) {
    DescribeJSON(d, static_cast<const T*>(nullptr));
  } else {
    d.FreeForm();
  }
}

template <class C, class M>
void DescribeField(Describer& d, const FieldDesc<C, M>& f) {
  d.Member(f.name, f.flags, f.values, &Describe<M>);
}

template <class C, class M>
void DescribeField(Describer& d, const InlineDesc<C, M>&) {
  DescribeJSONMembers(d, static_cast<const M*>(nullptr));
}

template <class... F>
void DescribeFields(Describer& d, const std::tuple<F...>& fields) {
  std::apply([&](const auto&... f) { (DescribeField(d, f), ...); }, fields);
}

// ---------------------------------------------------------------------------
// Whole documents.

template <class T>
[[nodiscard]] Result<std::string> Marshal(const T& v, Writer::Options opts = {}) {
  Writer w(opts);
  json::Encode(w, v);
  return std::move(w).Finish();
}

// Reads a whole document straight from its text into v; false (v then holds
// part of it) where the tree path must give the outcome. With `object_only`
// anything but an object is refused.
template <class T>
[[nodiscard]] bool PullDocument(std::string_view text, T& v, bool object_only = false) {
  Reader r(text);
  if (object_only && r.Peek() != Reader::Kind::kObject) return false;
  return json::Pull(r, v) && r.AtEnd();
}

template <class T>
[[nodiscard]] Result<void> Unmarshal(std::string_view text, T& v) {
  if constexpr (std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>) {
    // Straight from the text into a copy; on a failure v is untouched and
    // the tree path below gives the outcome (and the same partial v).
    T next = v;
    if (PullDocument(text, next)) {
      v = std::move(next);
      return {};
    }
  }
  auto doc = Parse(text);
  if (!doc) return Err(doc.error());
  return json::Decode(doc->root(), v);
}

inline constexpr std::string_view kNotSliceError = "can only unmarshal to a pointer of slice type";

// Decodes the values of a paged listing into *out in order. A null `out`
// fails with kNotSliceError; the first value that does not decode fails and
// leaves *out as it was; otherwise *out is replaced (an empty list for no
// values).
template <class T>
[[nodiscard]] Result<void> UnmarshalSlice(const std::vector<RawJSON>& raw, std::vector<T>* out) {
  if (out == nullptr) return Err(std::string(kNotSliceError));
  std::vector<T> next;
  next.reserve(raw.size());
  for (const auto& value : raw) {
    T& elem = next.emplace_back();
    if (PullDocument(value.text, elem)) continue;
    elem = T{};
    auto doc = Parse(value.text);
    if (!doc) return Err(doc.error());
    if (auto r = json::Decode(doc->root(), elem); !r) return r;
  }
  *out = std::move(next);
  return {};
}

}  // namespace mv::json

// Declares the JSON functions of a record type; put it in the type's namespace.
#define MV_JSON_DECLARE(Type)                                                    \
  void EncodeJSON(::mv::json::Writer& w, const Type& v);                         \
  [[nodiscard]] ::mv::Result<void> DecodeJSON(const ::mv::json::Node& n, Type& v); \
  void EncodeJSONMembers(::mv::json::Writer& w, const Type& v);                  \
  [[nodiscard]] ::mv::Result<void> DecodeJSONMembers(const ::mv::json::Node& n, Type& v); \
  void DescribeJSON(::mv::json::Describer& d, const Type*);                      \
  void DescribeJSONMembers(::mv::json::Describer& d, const Type*);               \
  [[nodiscard]] bool PullJSON(::mv::json::Reader& r, Type& v);                   \
  [[nodiscard]] bool PullJSONMembers(::mv::json::Reader& r, Type& v, std::string_view key, \
                                     ::mv::json::PulledMembers& seen);

// Defines them from a field table; put it in the type's namespace in its .cpp.
#define MV_JSON_DEFINE(Type, ...)                                                    \
  void EncodeJSONMembers(::mv::json::Writer& w, const Type& v) {                     \
    ::mv::json::EncodeFields(w, v, std::make_tuple(__VA_ARGS__));                   \
  }                                                                                  \
  ::mv::Result<void> DecodeJSONMembers(const ::mv::json::Node& n, Type& v) {         \
    return ::mv::json::DecodeFields(n, v, std::make_tuple(__VA_ARGS__));            \
  }                                                                                  \
  void EncodeJSON(::mv::json::Writer& w, const Type& v) {                            \
    w.BeginObject();                                                                 \
    EncodeJSONMembers(w, v);                                                         \
    w.EndObject();                                                                   \
  }                                                                                  \
  ::mv::Result<void> DecodeJSON(const ::mv::json::Node& n, Type& v) {                \
    if (n.IsNull()) return {};                                                       \
    if (!n.IsObject()) return ::mv::Err(n.TypeError(#Type));                         \
    return DecodeJSONMembers(n, v);                                                  \
  }                                                                                  \
  bool PullJSONMembers(::mv::json::Reader& r, Type& v, std::string_view key,         \
                       ::mv::json::PulledMembers& seen) {                            \
    return ::mv::json::PullFields(r, v, key, seen, std::make_tuple(__VA_ARGS__));   \
  }                                                                                  \
  bool PullJSON(::mv::json::Reader& r, Type& v) {                                   \
    return ::mv::json::PullRecord(r, v, [](::mv::json::Reader& rr, Type& vv, std::string_view key, \
                                           ::mv::json::PulledMembers& seen) {       \
      return PullJSONMembers(rr, vv, key, seen);                                     \
    });                                                                              \
  }                                                                                  \
  void DescribeJSONMembers(::mv::json::Describer& d, const Type*) {                  \
    ::mv::json::DescribeFields(d, std::make_tuple(__VA_ARGS__));                    \
  }                                                                                  \
  void DescribeJSON(::mv::json::Describer& d, const Type*) {                         \
    d.Record([](::mv::json::Describer& m) { DescribeJSONMembers(m, static_cast<const Type*>(nullptr)); }); \
  }
