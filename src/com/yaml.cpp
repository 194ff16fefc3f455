/*
 * Converts between YAML text and nlohmann::json values. Reading splits the text into documents,
 * loads each with yaml-cpp, measures its size with aliases expanded, and only then converts it
 * node by node, resolving plain scalars to null, booleans, numbers or strings. Writing walks the
 * JSON value into a yaml-cpp emitter. Both directions share ResolvePlain: the writer quotes any
 * string that it would read as something else, so a change to its rules also changes the output.
 */
#include "com/yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <nlohmann/json.hpp>

namespace mv::com {
namespace {

// Bounds the recursion of both ExpandedSize and Convert, and with it their stack use.
constexpr int kMaxYamlDepth = 1000;
constexpr size_t kMaxNodes = 5'000'000;  // after alias expansion

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

// Gives nullopt for whatever is not an integer in range, and the caller then tries a float and
// last a string. "0x1F" gives 31, "0o17" and "017" both give 15, and a sign may precede any of
// these forms.
std::optional<nlohmann::json> ResolveInteger(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o') {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    // A leading zero means octal, so "010" is 8. "08" has no octal reading and is returned as
    // nullopt, after which the float rule makes it 8.0.
    base = 8;
    body.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;  // falls through to double
  if (ec != std::errc()) return std::nullopt;
  if (neg) {
    // The magnitude may be one above INT64_MAX, since -9223372036854775808 is a valid int64_t.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, which is well defined: for 5 it gives 2^64 -
    // 5, and the cast turns that into -5. Negating a signed value would overflow for the smallest
    // int64_t.
    return nlohmann::json(static_cast<int64_t>(0 - u));
  }
  if (u <= static_cast<uint64_t>(INT64_MAX)) return nlohmann::json(static_cast<int64_t>(u));
  // Values from 2^63 to 2^64 - 1 stay exact as unsigned numbers.
  return nlohmann::json(u);
}

bool LooksLikeFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on either side of the dot count together, so "5." and ".5" pass while "." and "-" do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover text means no number: "1.2.3" stops at its second dot and stays a string.
  return i == s.size();
}

// The order of the tests matters: integers come before floats so that "12" does not become 12.0,
// and a string is what remains. Text that is a number but has no finite double, such as "1e999",
// is an error rather than a string.
Result<nlohmann::json> ResolvePlain(const std::string& s) {
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return nlohmann::json(nullptr);
  if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return nlohmann::json(true);
  if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return nlohmann::json(false);
  if (auto i = ResolveInteger(s)) return *i;
  if (LooksLikeFloat(s)) {
    double d = 0;
    // std::from_chars accepts a leading minus but no plus, so the plus is skipped.
    auto [p, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size() && std::isfinite(d)) return nlohmann::json(d);
    return Err("yaml: number " + s + " is out of range");
  }
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "-.inf", ".nan", ".NaN", ".NAN"})) {
    return Err("yaml: " + s + " has no JSON form");
  }
  return nlohmann::json(s);
}

// The size the document would have with every alias expanded, computed once
// per distinct node (aliases share the mark of the node they name), so a
// billion-laughs input is refused before anything is expanded.
size_t ExpandedSize(const YAML::Node& node, std::unordered_map<int, size_t>& memo, int depth) {
  // Too deep counts as too large: this value pushes each ancestor's total over the limit, and
  // ParseYaml refuses the document.
  if (depth > kMaxYamlDepth) return kMaxNodes + 1;
  if (!node.IsSequence() && !node.IsMap()) return 1;
  const int pos = node.Mark().pos;
  if (pos >= 0) {
    if (auto it = memo.find(pos); it != memo.end()) return it->second;
  }
  size_t total = 1;
  for (const auto& item : node) {
    if (node.IsMap()) total += ExpandedSize(item.first, memo, depth + 1) + ExpandedSize(item.second, memo, depth + 1);
    else total += ExpandedSize(item, memo, depth + 1);
    // Past the limit the exact size no longer matters, so counting stops early.
    if (total > kMaxNodes) break;
  }
  if (pos >= 0) memo[pos] = total;
  return total;
}

struct Converter {
  // Runs over the whole conversion, so each document needs a fresh Converter.
  size_t nodes = 0;

  Result<nlohmann::json> Convert(const YAML::Node& node, int depth) {
    // Still needed after ExpandedSize, whose memo returns a known subtree's size without checking
    // its depth again. A subtree 600 levels deep, first met near the root and then aliased at
    // level 600, is caught only here.
    if (depth > kMaxYamlDepth) return Err("yaml: document nested too deeply");
    if (++nodes > kMaxNodes) return Err("yaml: document too large after alias expansion");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nlohmann::json(nullptr);
      case YAML::NodeType::Scalar: {
        const std::string& s = node.Scalar();
        // "!" marks a quoted (non-plain) scalar; explicit tags such as !!str too.
        if (node.Tag() == "?") return ResolvePlain(s);
        // With one of these tags even a quoted scalar is resolved by its text: !!int "5" becomes
        // the number 5.
        if (node.Tag() == "tag:yaml.org,2002:int" || node.Tag() == "tag:yaml.org,2002:float" ||
            node.Tag() == "tag:yaml.org,2002:bool" || node.Tag() == "tag:yaml.org,2002:null") {
          return ResolvePlain(s);
        }
        return nlohmann::json(s);
      }
      case YAML::NodeType::Sequence: {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& item : node) {
          auto v = Convert(item, depth + 1);
          if (!v) return v;
          arr.push_back(std::move(*v));
        }
        return arr;
      }
      case YAML::NodeType::Map: {
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& kv : node) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) return Err("yaml: map keys must be scalars");
          // Keys keep their text unresolved, because JSON keys are strings: a key 1 becomes "1".
          std::string key = kv.first.IsNull() ? "null" : kv.first.Scalar();
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          // When a key is repeated, the last value wins.
          obj[key] = std::move(*v);
        }
        return obj;
      }
    }
    return Err("yaml: unknown node type");
  }
};

}  // namespace

// The pieces are views into text, which must outlive them. "a: 1\n---\nb: 2" gives "a: 1" and
// "\nb: 2".
std::vector<std::string_view> SplitYamlDocuments(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t from = 0;
  while (true) {
    size_t at = text.find("\n---", from);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    // Skips the newline and the three dashes.
    start = at + 4;
    from = start;
  }
  // The remainder is pushed even when empty, so there is at least one piece.
  pieces.push_back(text.substr(start));
  // A leading "---" is no split point: the first piece then starts after it.
  if (!pieces.empty() && pieces.front().starts_with("---")) pieces.front().remove_prefix(3);
  return pieces;
}

Result<nlohmann::json> ParseYaml(std::string_view text) {
  // yaml-cpp reports malformed input by throwing; the handlers turn that, and other standard
  // exceptions, into an error result.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    std::unordered_map<int, size_t> memo;
    // Must come before Convert, which copies an aliased subtree in full at each mention.
    if (ExpandedSize(root, memo, 0) > kMaxNodes) return Err("yaml: document too large after alias expansion");
    Converter c;
    return c.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Err(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Err(std::string("yaml: ") + e.what());
  }
}

Result<std::vector<nlohmann::json>> ParseYamlDocuments(std::string_view text) {
  std::vector<nlohmann::json> docs;
  for (std::string_view piece : SplitYamlDocuments(text)) {
    auto doc = ParseYaml(piece);
    // One bad document fails the whole call, and those already parsed are discarded.
    if (!doc) return Err(doc.error());
    // Drops the empty pieces around separators, and equally a document that consists of an
    // explicit null.
    if (!doc->is_null()) docs.push_back(std::move(*doc));
  }
  return docs;
}

namespace {

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  auto plain = ResolvePlain(s);
  // Without quotes these would read back as another type or fail: "yes" as true, "012" as 10,
  // "1e999" as an error.
  if (!plain || !plain->is_string()) return true;
  static constexpr std::string_view kSpecialFirst = "-?:,[]{}#&*!|>'\"%@`";
  // Errs towards quoting: "-x" would be valid plain YAML, yet it is quoted for its first
  // character.
  if (kSpecialFirst.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  // A colon followed by a space, or at the end, would read as a map key, and a space followed by #
  // starts a comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return true;
  for (char c : s) {
    // Control characters, newline and tab included, can be written as escapes only inside double
    // quotes.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

void Emit(YAML::Emitter& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      // Block style has no notation for an empty map or sequence, so these are written in flow
      // style as {} and [].
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key;
        if (NeedsQuotes(it.key())) out << YAML::DoubleQuoted;
        out << it.key() << YAML::Value;
        Emit(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case nlohmann::json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
      out << s;
      return;
    }
    case nlohmann::json::value_t::null:
      out << YAML::Null;
      return;
    default:
      // Booleans and numbers go out as their JSON text. A double keeps its fraction, so 1.0 reads
      // back as a double and not as an integer.
      out << v.dump();
      return;
  }
}

}  // namespace

std::string ToYaml(const nlohmann::json& value) {
  YAML::Emitter out;
  Emit(out, value);
  std::string s = out.c_str();
  // Ends non-empty output with a newline, adding one only when the emitter left none.
  if (!s.empty() && s.back() != '\n') s.push_back('\n');
  return s;
}

}  // namespace mv::com
