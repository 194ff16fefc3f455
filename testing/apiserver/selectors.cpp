/*
 * Turns selector text into a list of requirements and tests JSON against that list, where every
 * requirement has to hold. Label text is read by Scanner, a cursor that steps over whitespace
 * before each token, while field text is cut at commas and searched for an operator. Both parsers
 * stop at the first fault with a bad request error, so a selector that is returned has had each of
 * its keys, values or field names checked. Matching therefore never has to report an error.
 */
#include "apiserver/selectors.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "apiserver/validation.h"

namespace mv::testing::apiserver {

using nlohmann::json;

namespace {

// A small scanner over the selector grammar; every position check is
// bounded so that malformed text ends in an error, never a bad read.
class Scanner {
 public:
  // Keeps a view and not a copy, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size();
  }
  // Moves past the token only on a match, so callers can try one token after another. The position
  // never exceeds the size, which keeps substr from throwing at the end of the text.
  bool Consume(std::string_view tok) {
    SkipSpace();
    if (s_.substr(pos_, tok.size()) == tok) {
      pos_ += tok.size();
      return true;
    }
    return false;
  }
  // A word ends at whitespace or one of the operator characters.
  std::string Word() {
    SkipSpace();
    // The result may be empty, when the next character is an operator or the end. Parse relies on
    // this for empty values and rejects an empty key later.
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '=' || c == '!' || c == '(' || c == ')') break;
      ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }
  // True when the next word is `kw` followed by a non-word character.
  bool Keyword(std::string_view kw) {
    SkipSpace();
    // Reads a whole word and goes back if it differs, so "in" is not found at the start of
    // "inside".
    size_t save = pos_;
    if (Word() == kw) return true;
    pos_ = save;
    return false;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Error Bad(std::string_view text, std::string_view why) {
  return NewBadRequest("unable to parse requirement: " + std::string(why) + " in selector \"" + std::string(text) + "\"");
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  Scanner sc(text);
  if (sc.AtEnd()) return sel;
  // A requirement is expected on each pass, so after the comma in "app=web," the key comes out
  // empty and is refused below.
  while (true) {
    Requirement r;
    if (sc.Consume("!")) {
      r.key = sc.Word();
      r.op = Op::kDoesNotExist;
    } else {
      r.key = sc.Word();
      // The longer token goes first. With "=" first, "a==b" would give an empty value and then
      // stop at the second "=".
      if (sc.Consume("==") || sc.Consume("=")) {
        r.op = Op::kEquals;
        r.values.push_back(sc.Word());
      } else if (sc.Consume("!=")) {
        r.op = Op::kNotEquals;
        r.values.push_back(sc.Word());
      } else if (sc.Keyword("in")) {
        r.op = Op::kIn;
      } else if (sc.Keyword("notin")) {
        r.op = Op::kNotIn;
      } else {
        // Anything else counts as a bare key. For "bad key=x" the key is "bad", and the missing
        // comma before "key" is what raises the error.
        r.op = Op::kExists;
      }
      if (r.op == Op::kIn || r.op == Op::kNotIn) {
        if (!sc.Consume("(")) return Err(Bad(text, "expected '('"));
        // "()" leaves the set empty and is refused below, while "(,)" reads an empty word on each
        // side of the comma and yields two empty values.
        if (!sc.Consume(")")) {
          while (true) {
            r.values.push_back(sc.Word());
            if (sc.Consume(")")) break;
            if (!sc.Consume(",")) return Err(Bad(text, "expected ',' or ')'"));
          }
        }
        if (r.values.empty()) return Err(Bad(text, "for 'in', 'notin' operators, values set can't be empty"));
      }
    }
    if (!IsQualifiedName(r.key)) return Err(Bad(text, "invalid label key \"" + r.key + "\""));
    for (const auto& v : r.values) {
      if (!IsLabelValue(v)) return Err(Bad(text, "invalid label value \"" + v + "\""));
    }
    sel.reqs_.push_back(std::move(r));
    if (sc.AtEnd()) break;
    if (!sc.Consume(",")) return Err(Bad(text, "expected ','"));
  }
  return sel;
}

bool LabelSelector::Matches(const json& labels) const {
  for (const auto& r : reqs_) {
    const json* v = nullptr;
    if (labels.is_object()) {
      // A label whose value is not a string is treated as absent.
      if (auto it = labels.find(r.key); it != labels.end() && it->is_string()) v = &*it;
    }
    // False for an absent label, which is why != and notin accept objects that lack the key.
    auto in = [&] {
      return v != nullptr &&
             std::find(r.values.begin(), r.values.end(), v->get_ref<const std::string&>()) != r.values.end();
    };
    switch (r.op) {
      case Op::kEquals:
      case Op::kIn:
        if (!in()) return false;
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        if (in()) return false;
        break;
      case Op::kExists:
        if (v == nullptr) return false;
        break;
      case Op::kDoesNotExist:
        if (v != nullptr) return false;
        break;
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  size_t start = 0;
  // The bound includes the size itself, since a trailing comma puts start there. Empty parts are
  // skipped, unlike in label selectors.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) {
      Requirement r;
      // "!=" and "==" are looked for before "=", which both contain; otherwise "metadata.name!=b"
      // would split into the field "metadata.name!" and the value "b".
      size_t op = part.find("!=");
      size_t len = 2;
      r.equals = false;
      if (op == std::string_view::npos) {
        r.equals = true;
        op = part.find("==");
        if (op == std::string_view::npos) {
          op = part.find('=');
          len = 1;
        }
      }
      if (op == std::string_view::npos) {
        return Err(NewBadRequest("invalid selector: '" + std::string(text) + "'; can't understand '" + std::string(part) + "'"));
      }
      r.field = std::string(part.substr(0, op));
      r.value = std::string(part.substr(op + len));
      if (r.field != "metadata.name" && r.field != "metadata.namespace") {
        return Err(NewBadRequest("field label not supported: " + r.field));
      }
      sel.reqs_.push_back(std::move(r));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return sel;
}

bool FieldSelector::Matches(const json& obj) const {
  for (const auto& r : reqs_) {
    // Stays empty when the member is missing, so "metadata.namespace=" selects objects without a
    // namespace.
    std::string actual;
    if (obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object()) {
      const json& meta = obj["metadata"];
      const char* key = r.field == "metadata.name" ? "name" : "namespace";
      if (auto it = meta.find(key); it != meta.end() && it->is_string()) actual = it->get<std::string>();
    }
    // With name "a", "!=b" gives false != false, so the requirement holds; "=b" gives false !=
    // true and rejects the object.
    if ((actual == r.value) != r.equals) return false;
  }
  return true;
}

}  // namespace mv::testing::apiserver
