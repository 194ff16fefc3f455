// SchemeBuilder registers one BXR API group in a scheme: one step per kind,
// in the order the kinds were added, each registering the kind and its list
// ("PostgresCluster", "PostgresClusterList") under the group's version and
// then the platform's meta kinds of that version. AddToScheme runs the steps
// in order and stops at the first error.
//
// A group package fills its builder once, in a function-local static, and
// never changes it afterwards, so the builder is safe to share; the scheme it
// fills is not (registration runs at start-up, before any thread reads it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::bxrapis::api::common {

class SchemeBuilder {
 public:
  explicit SchemeBuilder(meta::GroupVersion gv) : gv_(std::move(gv)) {}

  template <class Kind, class List>
  void Register(std::string_view kind) {
    kinds_.emplace_back(kind);
    steps_.push_back([gv = gv_, k = std::string(kind)](kube::Scheme& s) -> Result<void> {
      if (auto r = s.AddKnownType<Kind>(gv.WithKind(k)); !r) return r;
      if (auto r = s.AddKnownType<List>(gv.WithKind(k + "List")); !r) return r;
      return s.AddMetaTypes(gv);
    });
  }

  [[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme) const {
    for (const auto& step : steps_) {
      if (auto r = step(scheme); !r) return r;
    }
    return {};
  }

  const meta::GroupVersion& group_version() const { return gv_; }
  // The kinds (without their lists), in registration order.
  const std::vector<std::string>& kinds() const { return kinds_; }

 private:
  meta::GroupVersion gv_;
  std::vector<std::string> kinds_;
  std::vector<std::function<Result<void>(kube::Scheme&)>> steps_;
};

}  // namespace mv::bxrapis::api::common
