// EmptyCommon answers the twelve common operations of Solution with their
// "none" values (empty texts, lists and roles, nullopt, no change). A
// family's contract derives from core::Solution; its empty driver derives
// from EmptyCommon<its contract> and adds the none answers of the family's
// own operations:
//
//   class EmptySolution : public core::EmptyCommon<Solution> {
//    public:
//     std::string BackupFromScheduleLabel() const override { return {}; }
//     ...
//   };
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maravels/core/solution.h"

namespace mv::maravels::core {

template <class Family>
class EmptyCommon : public Family {
 public:
  std::string BaseType() const override { return {}; }
  const kube::builtin::ClusterRole& ClusterRole() const override {
    static const kube::builtin::ClusterRole kEmpty;
    return kEmpty;
  }
  Result<std::vector<meta::Condition>> Conditions(const kube::Unstructured&) const override {
    return std::vector<meta::Condition>{};
  }
  Result<std::optional<core::EngineVersion>> EngineVersion(const Context&, const kube::Unstructured&) const override {
    return std::optional<core::EngineVersion>{};
  }
  Result<std::vector<core::EngineVersion>> EngineVersions(const Context&) const override {
    return std::vector<core::EngineVersion>{};
  }
  meta::GroupVersionKind MainGVK() const override { return {}; }
  Result<std::vector<std::string>> Manifests(const Context&, std::string_view, std::string_view, std::string_view,
                                             const std::map<std::string, std::string>&,
                                             std::string_view) const override {
    return std::vector<std::string>{};
  }
  std::string PackageRefName() const override { return {}; }
  Result<void> Redact(kube::Unstructured&, const kube::Unstructured&) const override { return {}; }
  std::string SystemNamespace() const override { return {}; }
  Result<std::optional<core::Transport>> Transport(const Context&, const kube::Unstructured&) const override {
    return std::optional<core::Transport>{};
  }
  std::string Type() const override { return {}; }
};

}  // namespace mv::maravels::core
