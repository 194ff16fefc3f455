/*
 * Writes JSON text and reads it back. Writer appends to one buffer and places commas by two flags,
 * keeping the first error until Finish. For reading, Parse builds an nlohmann tree owned by a
 * Document, and Node walks it with a link to its parent so that an error can name the field. The
 * Pull functions read from a Reader instead and hold numbers to the same integer and double rules
 * as the tree. Values of no fixed shape go through the tree on both ways.
 */
#include "com/json.h"

#include "com/json_value.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "com/base64.h"
#include "com/utf8.h"

namespace mv::json {

// ---------------------------------------------------------------------------
// Writer

void Writer::Prefix() {
  // Runs before each key and value. A value right after its key takes no comma and uses up the
  // flag. For {"a":1,"b":2}: the key "a" finds need_comma_ false, the 1 clears after_key_ and sets
  // need_comma_, and the key "b" then writes the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

void Writer::BeginObject() {
  Prefix();
  out_ += '{';
  // Cleared only after Prefix, which needs the state of the enclosing level; the first member must
  // follow the brace with no comma.
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  // The closed object is itself a finished value of its parent, so a comma is due next. That holds
  // at every level, which is why no stack of flags is needed. The writer does not check that begin
  // and end calls match.
  need_comma_ = true;
}

void Writer::BeginArray() {
  Prefix();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  Prefix();
  AppendString(key);
  out_ += ':';
  // The next value belongs to this key. Calling Key twice in a row would join the two with no
  // value between them.
  after_key_ = true;
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Prefix();
  AppendString(s);
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  Prefix();
  // The longest values, such as -9223372036854775808, take 20 characters, so the conversion cannot
  // run out of room and `ec` needs no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Prefix();
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
  need_comma_ = true;
}

void Writer::Double(double v) {
  Prefix();
  need_comma_ = true;
  if (!std::isfinite(v)) {
    // JSON has no form for these values. The error makes Finish fail; the "null" only keeps the
    // buffer well formed until then.
    Fail(Error::New("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    out_ += "null";
    return;
  }
  // Go's form: shortest text, exponent form outside [1e-6, 1e21), and a
  // one-digit negative exponent written without its leading zero.
  char buf[64];
  const double abs = std::fabs(v);
  // Zero is kept out of the exponent form by its own test, as it lies below 1e-6 too.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(p - buf);
  // to_chars writes at least two exponent digits. "1e-07" has n = 5 with the '0' at index 3, so
  // the '7' moves over it and n becomes 4: "1e-7". "1e-10" has a '1' there and "1e+21" a plus
  // sign, so both stay.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void Writer::Bool(bool v) {
  Prefix();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void Writer::Null() {
  Prefix();
  out_ += "null";
  need_comma_ = true;
}

// The text goes in unchecked, so it must be exactly one complete JSON value; anything else breaks
// the whole output.
void Writer::Raw(std::string_view json) {
  Prefix();
  out_.append(json);
  need_comma_ = true;
}

void Writer::Fail(Error err) {
  // Keeps the first error, since later ones may only follow from it.
  if (!err_) err_ = std::move(err);
}

// Takes the writer as an rvalue because the buffer is moved out; the writer is used up afterwards.
// After an error the text is dropped, not returned in part.
Result<std::string> Writer::Finish() && {
  if (err_) return Err(*err_);
  return std::move(out_);
}

// Writes a quoted string. The result is valid UTF-8 even for input that is not, because bad bytes
// are replaced rather than copied.
void Writer::AppendString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = opts_.escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        out_ += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          default:
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
        }
      }
      ++i;
      continue;
    }
    const com::DecodedRune d = com::DecodeRune(s.substr(i));
    const char32_t rune = d.rune;
    const size_t n = d.size;
    if (com::IsInvalid(d)) {
      out_ += "\\ufffd";
      // Steps over one byte, not over `n`, so decoding starts afresh at the next byte and a valid
      // character after a bad one is not lost.
      ++i;
      continue;
    }
    // The line and paragraph separators are legal in JSON but older JavaScript does not allow them
    // raw in a string literal. They are escaped whatever escape_html says.
    if (rune == 0x2028 || rune == 0x2029) {
      out_ += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, n));
    }
    i += n;
  }
  out_ += '"';
}

// ---------------------------------------------------------------------------
// Node

Node::Kind Node::kind() const {
  // The switch names each of the library's types and has no default, so a compiler can warn when a
  // new one appears.
  switch (v_->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Kind::kNull;
    case nlohmann::json::value_t::boolean:
      return Kind::kBool;
    case nlohmann::json::value_t::number_integer:
      return Kind::kInt;
    case nlohmann::json::value_t::number_unsigned:
      return Kind::kUint;
    case nlohmann::json::value_t::number_float:
      return Kind::kDouble;
    case nlohmann::json::value_t::string:
      return Kind::kString;
    case nlohmann::json::value_t::array:
      return Kind::kArray;
    case nlohmann::json::value_t::object:
      return Kind::kObject;
    // Parsing JSON text never gives this type; only a tree built in code can hold one.
    case nlohmann::json::value_t::binary:
      return Kind::kString;
  }
  return Kind::kNull;
}

bool Node::IsNumber() const { return v_->is_number(); }

// False also for a value that is not a boolean; check the kind first where the difference matters.
bool Node::GetBool() const { return v_->is_boolean() && v_->get<bool>(); }

const std::string& Node::GetString() const {
  // A static, because the function returns a reference and needs something lasting to refer to
  // when the value is no string.
  static const std::string kEmpty;
  return v_->is_string() ? v_->get_ref<const std::string&>() : kEmpty;
}

Result<int64_t> Node::GetInt(std::string_view type_name, int64_t min, int64_t max) const {
  // The library's is_number_integer is true for unsigned numbers as well, so those are ruled out
  // here. The parser holds a literal with a minus sign as signed and any other integer as
  // unsigned.
  if (v_->is_number_integer() && !v_->is_number_unsigned()) {
    const int64_t v = v_->get<int64_t>();
    if (v >= min && v <= max) return v;
  } else if (v_->is_number_unsigned()) {
    const uint64_t v = v_->get<uint64_t>();
    // Compares as unsigned so that a value above the int64 range is not turned negative first;
    // `max` must not be negative. With max = 127, 200 fails and ends in the type error below, as
    // does 5.0, which the tree holds as a double.
    if (v <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v);
  }
  return Err(TypeError(type_name));
}

Result<uint64_t> Node::GetUint(std::string_view type_name, uint64_t max) const {
  // Tested first, since is_number_integer below would be true for these numbers too.
  if (v_->is_number_unsigned()) {
    const uint64_t v = v_->get<uint64_t>();
    if (v <= max) return v;
  } else if (v_->is_number_integer()) {
    const int64_t v = v_->get<int64_t>();
    // The sign test guards the cast: -1 would otherwise become the largest uint64. A parsed "-0"
    // is a signed zero and passes.
    if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint64_t>(v);
  }
  return Err(TypeError(type_name));
}

Result<double> Node::GetDouble(std::string_view type_name) const {
  if (v_->is_number()) return v_->get<double>();
  return Err(TypeError(type_name));
}

size_t Node::Size() const { return (v_->is_array() || v_->is_object()) ? v_->size() : 0; }

// The index is not checked: the value must be an array and `index` below Size(). The child points
// back to this node, which must therefore outlive it.
Node Node::At(size_t index) const { return Node(&(*v_)[index], this, {}, index); }

// A missing member and a value that is no object both give nullopt; a member that holds null is
// found. The result points back to this node, so this node must outlive it.
std::optional<Node> Node::Find(std::string_view key) const {
  if (!v_->is_object()) return std::nullopt;
  auto it = v_->find(key);
  if (it == v_->end()) return std::nullopt;
  // The key view points into the tree, which outlives the node.
  return Node(&*it, this, it.key(), SIZE_MAX);
}

void Node::ForEachMemberImpl(void (*fn)(void*, std::string_view, const Node&), void* ctx) const {
  if (!v_->is_object()) return;
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    const std::string& key = it.key();
    // The child lives for this one call only, so the callback may read it but not keep its
    // address. Members come in sorted key order, as the library's default object is a std::map.
    Node child(&*it, this, key, SIZE_MAX);
    fn(ctx, key, child);
  }
}

std::string Node::Path() const {
  std::vector<const Node*> chain;
  // Collects from this node upwards and leaves out the root, which has no parent and no name.
  for (const Node* n = this; n != nullptr && n->parent_ != nullptr; n = n->parent_) chain.push_back(n);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // SIZE_MAX marks an object member, anything else an array element. Going from the root down,
    // "items", index 2 and "name" give "items[2].name"; the dot is left out at the start.
    if ((*it)->index_ != SIZE_MAX) {
      path += '[' + std::to_string((*it)->index_) + ']';
    } else {
      if (!path.empty()) path += '.';
      path.append((*it)->key_);
    }
  }
  return path;
}

// Says what was found, where, and what was wanted, for example: json: cannot unmarshal number 300
// into field a[2].b of type uint8. Numbers show their value because the kind may be right and only
// the range wrong.
Error Node::TypeError(std::string_view type_name) const {
  std::string what;
  switch (kind()) {
    case Kind::kNull: what = "null"; break;
    case Kind::kBool: what = "bool"; break;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble: what = "number " + Dump(); break;
    case Kind::kString: what = "string"; break;
    case Kind::kArray: what = "array"; break;
    case Kind::kObject: what = "object"; break;
  }
  std::string path = Path();
  std::string msg = "json: cannot unmarshal " + what;
  msg += path.empty() ? " into value" : " into field " + path;
  msg += " of type ";
  msg.append(type_name);
  return Error::New(std::move(msg));
}

// For a value of the right kind whose content is bad, such as a string that is not base64; it adds
// the field's path to the given error.
Error Node::ValueError(const Error& err) const {
  const std::string path = Path();
  return Wrap(err, path.empty() ? "json" : "json: field " + path);
}

std::string Node::Dump() const {
  Writer w;
  Codec<nlohmann::json>::Encode(w, *v_);
  auto text = std::move(w).Finish();
  // The writer fails on a NaN or infinite double, which a tree built in code can hold; the result
  // is then "null" for the whole value.
  return text ? *text : std::string("null");
}

// ---------------------------------------------------------------------------
// Document

Document::Document(std::unique_ptr<nlohmann::json> v) : value_(std::move(v)) {}
// Defaulted in this file, where nlohmann::json is a complete type, as unique_ptr needs in order to
// delete it.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Moves the tree out, so nodes of this document must not be used afterwards. A Document that has
// been moved from has no value_ and must not be asked.
nlohmann::json Document::Take() && { return std::move(*value_); }

namespace {

// Encode calls itself once per level, so a bound on the depth also bounds the stack it takes to
// write a parsed tree.
constexpr int kMaxTreeDepth = 10000;

// Not derived from std::exception, so it cannot be taken for one of the library's errors in Parse.
struct TooDeep {};

std::string CleanParseError(const char* what) {
  std::string_view s(what);
  // Cuts the library's tag: "[json.exception.parse_error.101] parse error at ..." becomes "invalid
  // JSON: parse error at ...". Text without the tag is kept whole.
  if (s.starts_with("[json.exception.")) {
    auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return "invalid JSON: " + std::string(s);
}

}  // namespace

Result<Document> Parse(std::string_view text) {
  try {
    nlohmann::json::parser_callback_t depth_guard = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      // Throwing stops the parse at once. Returning false would only drop the value and let the
      // parse go on.
      if (depth > kMaxTreeDepth) throw TooDeep{};
      return true;
    };
    auto v = std::make_unique<nlohmann::json>(nlohmann::json::parse(text, depth_guard));
    return Document(std::move(v));
  } catch (const TooDeep&) {
    return Err("invalid JSON: exceeded max depth");
  } catch (const nlohmann::json::exception& e) {
    return Err(CleanParseError(e.what()));
  } catch (const std::exception& e) {
    return Err(std::string("invalid JSON: ") + e.what());
  }
}

Result<nlohmann::json> ParseToValue(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Err(doc.error());
  // Moves the tree out of the local document, so a large value is not copied.
  return std::move(*doc).Take();
}

// ---------------------------------------------------------------------------
// Library codecs

namespace detail {

Result<void> CheckString(const Node& n) {
  if (!n.IsString()) return Err(n.TypeError("string"));
  return {};
}

void EncodeBytes(Writer& w, const std::vector<uint8_t>& b) {
  if (b.empty()) {
    // Go writes a nil byte slice as null and an empty one as "": we cannot
    // tell them apart, and absent is the safer reading.
    w.Null();
    return;
  }
  w.String(com::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
}

Result<void> DecodeBytes(const Node& n, std::vector<uint8_t>& b) {
  if (n.IsNull()) {
    // Null empties the target instead of leaving its old bytes, which matches EncodeBytes writing
    // null for no bytes.
    b.clear();
    return {};
  }
  if (!n.IsString()) return Err(n.TypeError("[]uint8"));
  auto raw = com::Base64Decode(n.GetString());
  if (!raw) return Err(n.ValueError(raw.error()));
  b.assign(raw->begin(), raw->end());
  return {};
}

// The Reader counterpart of DecodeBytes: null clears, a base64 string fills, and anything else
// fails the reader. `b` is assigned only after the text has decoded.
bool PullBytes(Reader& r, std::vector<uint8_t>& b) {
  const auto k = r.Peek();
  if (k == Reader::Kind::kNull) {
    b.clear();
    return r.ReadNull();
  }
  std::string text;
  if (k != Reader::Kind::kString || !r.ReadString(text)) return r.Fail();
  auto raw = com::Base64Decode(text);
  if (!raw) return r.Fail();
  b.assign(raw->begin(), raw->end());
  return true;
}

namespace {

// The integer of an integral literal, as the tree holds it: a negative one
// as int64, any other as uint64; false when it does not fit (the tree holds
// a double then).
bool ParseIntegral(std::string_view lit, bool& negative, int64_t& i, uint64_t& u) {
  // The sign is taken from the text, so "-0" counts as negative with i = 0; the callers rely on
  // that. Only the output that matches the sign is set.
  negative = !lit.empty() && lit.front() == '-';
  const char* end = lit.data() + lit.size();
  if (negative) {
    auto [p, ec] = std::from_chars(lit.data(), end, i);
    return ec == std::errc() && p == end;
  }
  auto [p, ec] = std::from_chars(lit.data(), end, u);
  // from_chars reports a value that does not fit: 18446744073709551616 is one above the uint64
  // maximum and gives false. The end test refuses a literal that is only partly a number.
  return ec == std::errc() && p == end;
}

// An integral number that fits the tree's integers.
bool PullIntegral(Reader& r, bool& negative, int64_t& i, uint64_t& u) {
  std::string_view lit;
  bool integral = false;
  // A literal not marked integral is refused even when its value is whole, as GetInt refuses a
  // number held as a double.
  if (r.Peek() != Reader::Kind::kNumber || !r.ReadNumber(lit, integral) || !integral) return r.Fail();
  return ParseIntegral(lit, negative, i, u) || r.Fail();
}

}  // namespace

bool PullInt(Reader& r, int64_t min, int64_t max, int64_t& v) {
  bool negative = false;
  int64_t i = 0;
  uint64_t u = 0;
  if (!PullIntegral(r, negative, i, u)) return false;
  if (negative) {
    if (i < min || i > max) return r.Fail();
    v = i;
  } else {
    // Checked before the cast, as in Node::GetInt: 9223372036854775808 would turn negative if cast
    // first. `max` must not be negative.
    if (u > static_cast<uint64_t>(max)) return r.Fail();
    v = static_cast<int64_t>(u);
  }
  return true;
}

bool PullUint(Reader& r, uint64_t max, uint64_t& v) {
  bool negative = false;
  int64_t i = 0;
  uint64_t u = 0;
  if (!PullIntegral(r, negative, i, u)) return false;
  if (negative) {
    // Any negative number is out of range, so `max` need not be looked at.
    if (i < 0) return r.Fail();
    u = 0;  // -0
  }
  if (u > max) return r.Fail();
  v = u;
  return true;
}

bool PullDouble(Reader& r, double& v) {
  std::string_view lit;
  bool integral = false;
  if (r.Peek() != Reader::Kind::kNumber || !r.ReadNumber(lit, integral)) return r.Fail();
  if (integral) {
    // An integer the tree holds as one converts from it (so -0 is 0).
    bool negative = false;
    int64_t i = 0;
    uint64_t u = 0;
    // An integer too large for both types is no error here. It falls through and is read as a
    // double, so 18446744073709551616 gives about 1.8e19.
    if (ParseIntegral(lit, negative, i, u)) {
      v = negative ? static_cast<double>(i) : static_cast<double>(u);
      return true;
    }
  }
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Refuses what a double cannot hold, such as 1e999, as well as leftover characters.
  if (ec != std::errc() || p != lit.data() + lit.size() || !std::isfinite(v)) return r.Fail();
  return true;
}

bool PullTree(Reader& r, nlohmann::json& v) {
  std::string_view text;
  if (!r.Span(text)) return false;
  // Takes the whole span of the next value and parses it with Parse, so the depth limit and the
  // rule for repeated keys are the same as for a document.
  auto doc = Parse(text);
  if (!doc) return r.Fail();
  v = std::move(*doc).Take();
  return true;
}

}  // namespace detail

bool Codec<RawJSON>::Pull(Reader& r, RawJSON& v) {
  // The compact text the tree writes (keys in order, the last of a repeated
  // one), not the text as it came.
  nlohmann::json tree;
  if (!detail::PullTree(r, tree)) return false;
  Writer w;
  // {"b":1, "a":2, "a":3} comes out as {"a":3,"b":1}.
  Codec<nlohmann::json>::Encode(w, tree);
  auto text = std::move(w).Finish();
  if (!text) return r.Fail();
  v.text = std::move(*text);
  return true;
}

void Codec<RawJSON>::Encode(Writer& w, const RawJSON& v) {
  // An empty text is not a JSON value and would leave a key with nothing after it, so null is
  // written. Other text goes through Raw unchecked.
  if (v.text.empty()) w.Null();
  else w.Raw(v.text);
}

Result<void> Codec<RawJSON>::Decode(const Node& n, RawJSON& v) {
  // Dump uses the same encoder as Pull, so both ways of reading give the same text for the same
  // value.
  v.text = n.Dump();
  return {};
}

// Writes a tree by calling itself for elements and members. Going through Writer rather than the
// library's own dump keeps escaping and number form the same as in the rest of the output, and
// lets a non-finite double fail the writer.
void Codec<nlohmann::json>::Encode(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      // JSON has no binary form, so null takes its place and the array or object around it stays
      // well formed.
      w.Null();
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) Encode(w, e);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The key must be written before its value, because Writer ties the next value to the last
        // key.
        w.Key(it.key());
        Encode(w, it.value());
      }
      w.EndObject();
      return;
  }
}

Result<void> Codec<nlohmann::json>::Decode(const Node& n, nlohmann::json& v) {
  v = n.value();
  return {};
}

bool Codec<nlohmann::json>::IsEmpty(const nlohmann::json& v) {
  // Only null and {} count as empty. An empty array, "", 0 and false are values of their own and
  // do not.
  return v.is_null() || (v.is_object() && v.empty());
}

}  // namespace mv::json
