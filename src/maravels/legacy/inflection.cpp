/*
 * Turns a kind name into its lower-case plural and looks that plural up in the rules of a cluster
 * role. Pluralize finds the last camel-case word, tries the whole-word tables on it, then runs
 * through the suffix rules, where the first match returns. RoleAllowsKind compares the result with
 * the resources as exact text, so a change to a suffix rule can change which kinds a role allows.
 */
#include "maravels/legacy/inflection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "com/strconv.h"

namespace mv::maravels::legacy {
namespace {

bool IsVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Where the last word of a camel-case name starts: "NetworkPolicy" -> 7,
// "HTTPProxy" -> 4 (a run of capitals ends one before the next lower-case
// letter), "ingress" -> 0.
size_t LastWordStart(std::string_view s) {
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  // Stops at index 1, so s[i - 1] exists and an empty name skips the loop. "MySQL" gives 2: the S
  // is the first capital from the right that follows a lower-case letter.
  for (size_t i = s.size(); i-- > 1;) {
    if (upper(s[i]) && lower(s[i - 1])) return i;
    if (upper(s[i]) && upper(s[i - 1]) && i + 1 < s.size() && lower(s[i + 1])) return i;
  }
  return 0;
}

// Whole words whose plural is not formed by a suffix rule.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kIrregular{{
    {"person", "people"},
    {"man", "men"},
    {"woman", "women"},
    {"child", "children"},
    {"foot", "feet"},
    {"tooth", "teeth"},
    {"goose", "geese"},
    {"mouse", "mice"},
    {"ox", "oxen"},
}};

// Whole words that are their own plural.
constexpr std::array<std::string_view, 10> kUncountable{
    "equipment", "information", "rice", "money", "species", "series", "fish", "sheep", "jeans", "police",
};

}  // namespace

std::string Pluralize(std::string_view kind) {
  if (kind.empty()) return {};
  std::string s = com::ToLower(kind);
  // Measured on the original spelling, because s has lost its capitals. The offset is then used on
  // s, which relies on lowering to keep the length.
  const size_t start = LastWordStart(kind);
  const std::string_view word = std::string_view(s).substr(start);
  for (std::string_view u : kUncountable) {
    if (word == u) return s;
  }
  for (const auto& [singular, plural] : kIrregular) {
    if (word == singular) return s.substr(0, start) + std::string(plural);
  }

  const std::string_view v = s;
  const size_t n = s.size();
  auto stem = [&](size_t drop) { return s.substr(0, n - drop); };
  // From here on the order matters: "index" must be met before the plain "x" rule, and "sis"
  // before the final "s" that counts as already plural.
  if (v.ends_with("quiz")) return s + "zes";
  if (v.ends_with("matrix") || v.ends_with("vertex") || v.ends_with("index")) return stem(2) + "ices";
  if (v.ends_with("x") || v.ends_with("ch") || v.ends_with("ss") || v.ends_with("sh")) return s + "es";
  if (n >= 2 && v[n - 1] == 'y' && (!IsVowel(v[n - 2]) && v[n - 2] != 'y')) return stem(1) + "ies";
  // The u counts as a vowel in the rule above, so "soliloquy" needs this one to become
  // "soliloquies".
  if (v.ends_with("quy")) return stem(1) + "ies";
  if (v.ends_with("hive")) return s + "s";
  // "knife" has n = 5 and an i at index 2, so it becomes "kni" + "ves"; a word in "ffe" such as
  // "giraffe" falls through and takes a plain s.
  if (n >= 3 && v.ends_with("fe") && v[n - 3] != 'f') return stem(2) + "ves";
  if (v.ends_with("lf") || v.ends_with("rf")) return stem(1) + "ves";
  if (word == "axis" || word == "testis") return stem(2) + "es";
  if (v.ends_with("sis")) return stem(2) + "es";
  if (v.ends_with("tum") || v.ends_with("ium")) return stem(2) + "a";
  if (v.ends_with("buffalo") || v.ends_with("tomato")) return s + "es";
  if (v.ends_with("octopus") || v.ends_with("virus")) return stem(2) + "i";
  // A singular name ending in -us or -as ("Status", "Alias", "Prometheus")
  // takes -es; any other final "s" is taken as already plural ("Endpoints").
  if (v.ends_with("us") || v.ends_with("as")) return s + "es";
  if (v.ends_with("s")) return s;
  return s + "s";
}

bool RoleAllowsKind(const kube::builtin::ClusterRole& role, const meta::GroupVersionKind& gvk) {
  const std::string plural = Pluralize(gvk.kind);
  for (const auto& rule : role.rules) {
    // Group and resource have to match within one rule; a group from one rule and a resource from
    // another do not add up.
    const bool group =
        std::ranges::any_of(rule.api_groups, [&](const std::string& g) { return g == "*" || g == gvk.group; });
    const bool resource =
        std::ranges::any_of(rule.resources, [&](const std::string& r) { return r == "*" || r == plural; });
    if (group && resource) return true;
  }
  return false;
}

}  // namespace mv::maravels::legacy
