/*
 * Turns selector text, records and plain label sets into lists of requirements, and matches labels
 * against them. Text is first split at the commas outside parentheses, then each piece is parsed
 * and checked on its own. The first bad piece ends the parse with an error, so no partial selector
 * is returned.
 */
#include "client/labels.h"

#include <algorithm>
#include <cctype>

namespace mv::runtime {

namespace {

bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > 316) return false;
  // The unsigned char parameter matters: std::isalnum is undefined for negative char values, which
  // bytes above 127 could give.
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

// An empty value passes, so "app=" is a valid requirement for an empty label value.
bool ValidValue(std::string_view v) {
  if (v.size() > 63) return false;
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Error Invalid(std::string_view what, std::string_view part) {
  return Error::New("invalid label selector: " + std::string(what) + " in \"" + std::string(part) + "\"");
}

// One requirement's text, without the separating commas.
Result<LabelSelector::Requirement> ParseRequirement(std::string_view text) {
  using Op = LabelSelector::Op;
  const std::string_view part = Trim(text);
  if (part.empty()) return Err(Invalid("empty requirement", text));
  LabelSelector::Requirement req;
  // A leading '!' must be handled before the search for '!' and '=' below, which would report it
  // as an unknown operator.
  if (part.front() == '!') {
    req.key = std::string(Trim(part.substr(1)));
    req.op = Op::kDoesNotExist;
    if (!ValidKey(req.key)) return Err(Invalid("invalid key", part));
    return req;
  }
  // Set-based: "key in (a,b)" / "key notin (a,b)".
  if (const auto open = part.find('('); open != std::string_view::npos) {
    if (part.back() != ')') return Err(Invalid("unclosed value list", part));
    const std::string_view head = Trim(part.substr(0, open));
    // The last blank before the parenthesis separates key from operator: "tier in (a,b)" has the
    // head "tier in", giving "tier" and "in".
    const auto space = head.find_last_of(" \t");
    if (space == std::string_view::npos) return Err(Invalid("missing operator", part));
    const std::string_view op = head.substr(space + 1);
    req.key = std::string(Trim(head.substr(0, space)));
    if (op == "in") req.op = Op::kIn;
    else if (op == "notin") req.op = Op::kNotIn;
    else return Err(Invalid("unknown operator \"" + std::string(op) + "\"", part));
    if (!ValidKey(req.key)) return Err(Invalid("invalid key", part));
    // Drops both parentheses. For "tier in (a,b)" the size is 13 and open is 8, so 3 characters
    // from position 9 give "a,b". The closing parenthesis checked above keeps the length from
    // going below zero.
    std::string_view list = part.substr(open + 1, part.size() - open - 2);
    // Runs at least once, so "()" yields one empty value rather than none.
    while (true) {
      const auto comma = list.find(',');
      const std::string_view v = Trim(list.substr(0, comma));
      if (!ValidValue(v)) return Err(Invalid("invalid value \"" + std::string(v) + "\"", part));
      req.values.emplace_back(v);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    // Matching does not need the order; sorting makes "(b,a)" and "(a,b)" store the same list.
    // Duplicates stay.
    std::sort(req.values.begin(), req.values.end());
    return req;
  }
  if (const auto pos = part.find_first_of("!="); pos != std::string_view::npos) {
    std::string_view rest = part.substr(pos);
    // The two-character operators are tested before "=". Otherwise "a==b" would leave "=b" as the
    // value, which ValidValue rejects.
    if (rest.starts_with("!=")) {
      req.op = Op::kNotEquals;
      rest.remove_prefix(2);
    } else if (rest.starts_with("==")) {
      req.op = Op::kEquals;
      rest.remove_prefix(2);
    } else if (rest.starts_with("=")) {
      req.op = Op::kEquals;
      rest.remove_prefix(1);
    } else {
      return Err(Invalid("unknown operator", part));
    }
    req.key = std::string(Trim(part.substr(0, pos)));
    const std::string_view v = Trim(rest);
    if (!ValidKey(req.key)) return Err(Invalid("invalid key", part));
    // Only the first operator splits the piece, so "a=b=c" has the value "b=c" and fails here on
    // its '='.
    if (!ValidValue(v)) return Err(Invalid("invalid value \"" + std::string(v) + "\"", part));
    req.values.emplace_back(v);
    return req;
  }
  req.key = std::string(part);
  req.op = Op::kExists;
  if (!ValidKey(req.key)) return Err(Invalid("invalid key", part));
  return req;
}

}  // namespace

bool LabelSelector::Requirement::Matches(const Labels& labels) const {
  const auto it = labels.find(key);
  const bool has = it != labels.end();
  // Checking has first keeps the end iterator from being dereferenced. It also makes an absent
  // label count as not in the values, so the negated operators accept it.
  auto in_values = [&] { return has && std::find(values.begin(), values.end(), it->second) != values.end(); };
  switch (op) {
    case Op::kEquals:
    case Op::kIn:
      return in_values();
    case Op::kNotEquals:
    case Op::kNotIn:
      return !in_values();
    case Op::kExists:
      return has;
    case Op::kDoesNotExist:
      return !has;
  }
  return false;
}

bool LabelSelector::Matches(const Labels& labels) const {
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const Requirement& r) { return r.Matches(labels); });
}

Result<LabelSelector> ParseLabelSelector(std::string_view text) {
  std::vector<LabelSelector::Requirement> reqs;
  // Blank text is answered here because ParseRequirement rejects an empty piece.
  if (Trim(text).empty()) return LabelSelector();
  size_t start = 0;
  int depth = 0;
  // The index runs one past the last character so that the end of the text closes the final piece.
  // In "app=web,tier in (a,b)" the comma at 7 splits, the one at 18 is inside parentheses, and
  // index 21 ends the second piece. A trailing comma leaves an empty piece, which is an error.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      if (text[i] == '(') ++depth;
      // The depth drops only on a closing parenthesis; going below zero means it had no opening
      // one.
      if (text[i] == ')' && --depth < 0) return Err(Invalid("unbalanced parenthesis", text));
      if (text[i] != ',' || depth > 0) continue;
    } else if (depth != 0) {
      return Err(Invalid("unclosed value list", text));
    }
    auto req = ParseRequirement(text.substr(start, i - start));
    if (!req) return Err(req.error());
    reqs.push_back(std::move(*req));
    start = i + 1;
  }
  return LabelSelector(std::move(reqs));
}

Result<LabelSelector> LabelSelectorAsSelector(const meta::LabelSelector& selector) {
  using Op = LabelSelector::Op;
  std::vector<LabelSelector::Requirement> reqs;
  for (const auto& [k, v] : selector.match_labels) {
    if (!ValidKey(k) || !ValidValue(v)) return Err(Invalid("invalid matchLabels entry", k + "=" + v));
    reqs.push_back({k, Op::kEquals, {v}});
  }
  for (const auto& e : selector.match_expressions) {
    LabelSelector::Requirement r{e.key, Op::kExists, e.values};
    if (e.operator_ == meta::kLabelSelectorOpIn) r.op = Op::kIn;
    else if (e.operator_ == meta::kLabelSelectorOpNotIn) r.op = Op::kNotIn;
    else if (e.operator_ == meta::kLabelSelectorOpExists) r.op = Op::kExists;
    else if (e.operator_ == meta::kLabelSelectorOpDoesNotExist) r.op = Op::kDoesNotExist;
    else return Err(Invalid("unknown operator \"" + e.operator_ + "\"", e.key));
    const bool set_based = r.op == Op::kIn || r.op == Op::kNotIn;
    // One comparison covers both mistakes: a set-based operator with no values (true == true) and
    // an existence operator with some (false == false).
    if (set_based == r.values.empty()) {
      return Err(Invalid(set_based ? "values required" : "values not allowed", e.key));
    }
    if (!ValidKey(r.key)) return Err(Invalid("invalid key", r.key));
    reqs.push_back(std::move(r));
  }
  return LabelSelector(std::move(reqs));
}

// Pairs are taken as given, without the key and value checks of the parsers, so there is no error
// to return. An empty set gives a selector that matches everything.
LabelSelector SelectorFromSet(const Labels& set) {
  std::vector<LabelSelector::Requirement> reqs;
  for (const auto& [k, v] : set) reqs.push_back({k, LabelSelector::Op::kEquals, {v}});
  return LabelSelector(std::move(reqs));
}

}  // namespace mv::runtime
