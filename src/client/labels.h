// LabelSelector matches label sets: the parsed form of a selector text
// ("app=web,tier in (a,b),!legacy") or of a meta::LabelSelector record. Every
// requirement must hold; an empty selector matches everything.
//
//   auto sel = ParseLabelSelector("app=web,tier notin (db)");
//   if (sel && sel->Matches(obj.GetMetadata().labels)) ...
//
// Operators: "=" and "==" (equal), "!=" (unequal or absent), "in", "notin"
// (absent counts as not in), a bare key (exists) and "!key" (absent).
// A plain value; immutable once built, so it may be shared across threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/label_selector.h"
#include "com/error.h"

namespace mv::runtime {

using Labels = std::map<std::string, std::string>;

class LabelSelector {
 public:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Op op = Op::kExists;
    std::vector<std::string> values;  // one for (not) equals, some for (not)in, none otherwise
    bool Matches(const Labels& labels) const;
  };

  // Matches everything.
  LabelSelector() = default;
  explicit LabelSelector(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {}

  bool Matches(const Labels& labels) const;
  bool Empty() const { return requirements_.empty(); }
  const std::vector<Requirement>& requirements() const { return requirements_; }

 private:
  std::vector<Requirement> requirements_;
};

// Parses selector text. Malformed text (an unknown operator, an unclosed
// list, an invalid key or value) is an error that names the offending part.
[[nodiscard]] Result<LabelSelector> ParseLabelSelector(std::string_view text);

// The selector of a record: matchLabels as equalities, then the expressions.
// An unknown operator, In/NotIn without values or Exists/DoesNotExist with
// values is an error.
[[nodiscard]] Result<LabelSelector> LabelSelectorAsSelector(const meta::LabelSelector& selector);

// Equalities for every pair of the set.
LabelSelector SelectorFromSet(const Labels& set);

}  // namespace mv::runtime
