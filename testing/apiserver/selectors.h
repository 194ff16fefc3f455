// Label and field selectors as list and watch requests carry them.
//
//   auto sel = LabelSelector::Parse("app=web,tier in (front,back),!legacy");
//   if (sel && sel->Matches(obj["metadata"]["labels"])) ...
//
// Label selectors know =, ==, !=, in, notin, exists (a bare key) and !exists;
// field selectors know =, == and != on metadata.name and metadata.namespace.
// Parsed selectors are immutable values, safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"

namespace mv::testing::apiserver {

class LabelSelector {
 public:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Op op;
    std::vector<std::string> values;
  };

  // An empty text selects everything. A syntax error or an invalid key or
  // value is a 400 BadRequest.
  [[nodiscard]] static Result<LabelSelector> Parse(std::string_view text);

  // `labels` is the metadata.labels member: an object of strings, or null.
  bool Matches(const nlohmann::json& labels) const;
  bool Empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

class FieldSelector {
 public:
  [[nodiscard]] static Result<FieldSelector> Parse(std::string_view text);
  // `obj` is the whole object.
  bool Matches(const nlohmann::json& obj) const;
  bool Empty() const { return reqs_.empty(); }

 private:
  struct Requirement {
    std::string field;  // "metadata.name" or "metadata.namespace"
    bool equals;
    std::string value;
  };
  std::vector<Requirement> reqs_;
};

}  // namespace mv::testing::apiserver
