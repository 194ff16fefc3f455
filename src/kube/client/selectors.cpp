/*
 * Turns a map of match pairs plus an optional ready-made selector into the single comma-joined
 * text a request carries. Label keys and values are tested against the Kubernetes name grammar and
 * refused when they do not fit, while field values are escaped instead. Both builders walk a
 * sorted map, so equal maps give equal text, and both finish in Join. They stop at the first bad
 * pair and return an error with no partial text.
 */
#include "kube/client/selectors.h"

#include "com/strconv.h"

namespace mv::kube::client {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// [A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?, at most 63 characters.
bool IsLabelName(std::string_view s) {
  // The empty test has to come first, since front() and back() on the next line need at least one
  // character.
  if (s.empty() || s.size() > 63) return false;
  if (!IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A DNS subdomain: dot-separated lower-case labels, at most 253 characters.
bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The bound is <=, so a trailing dot still gets a pass: "a." leaves start at 2, equal to the
  // size, and the empty label found there is refused.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    for (char c : label) {
      if (!lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsQualifiedName(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return IsLabelName(s);
  // Only the first slash splits. In "a/b/c" the name part is "b/c", which IsLabelName refuses, and
  // "/a" fails on its empty prefix.
  return IsDNSSubdomain(s.substr(0, slash)) && IsLabelName(s.substr(slash + 1));
}

std::string Join(std::string text, std::string_view extra) {
  if (extra.empty()) return text;
  if (text.empty()) return std::string(extra);
  return text + "," + std::string(extra);
}

}  // namespace

Result<std::string> LabelSelectorText(const std::map<std::string, std::string>& labels, std::string_view extra) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!IsQualifiedName(k)) return Err("invalid label selector key " + com::Quote(k));
    // An empty value is legal and is written as "k=", which asks for a label that is present but
    // empty.
    if (!v.empty() && !IsLabelName(v)) return Err("invalid label selector value " + com::Quote(v) + " of key " + k);
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  // The extra text is a whole selector of its own and is appended as given, without the checks
  // made on the pairs.
  return Join(std::move(out), extra);
}

Result<std::string> FieldSelectorText(const std::map<std::string, std::string>& fields, std::string_view extra) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (k.empty() || k.find_first_of(",=! \t\\") != std::string::npos) {
      return Err("invalid field selector key " + com::Quote(k));
    }
    if (!out.empty()) out += ",";
    out += k + "=";
    // Escaping goes character by character, so a,b=c\d becomes a\,b\=c\\d and stays one
    // requirement.
    for (char c : v) {
      if (c == '\\' || c == ',' || c == '=') out += '\\';
      out += c;
    }
  }
  return Join(std::move(out), extra);
}

}  // namespace mv::kube::client
