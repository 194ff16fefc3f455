// SchemeBuilder is the ordered list of steps that register one API package's
// kinds in a scheme; AddToScheme runs them in order and stops at the first
// error, leaving what the earlier steps registered in place. A package builds
// its builder once (a function-local static) and never changes it afterwards,
// so the builder is safe to share; the scheme it fills is not (registration
// runs at start-up, before any thread reads the scheme).
//
// The platform's per-group-version kinds come in two helpers because groups
// differ: most register Status beside their kinds, some do not.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::packaging::common {

class SchemeBuilder {
 public:
  using Step = std::function<Result<void>(kube::Scheme&)>;

  SchemeBuilder() = default;
  explicit SchemeBuilder(std::vector<Step> steps) : steps_(std::move(steps)) {}

  void Register(Step step) { steps_.push_back(std::move(step)); }
  [[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme) const;
  size_t size() const { return steps_.size(); }

 private:
  std::vector<Step> steps_;
};

// The platform's group-version step: the watch-event kind and the option
// kinds (list, get, delete, create, update, patch) under gv, schemaless.
// Status is not among them: see AddStatusKind.
[[nodiscard]] Result<void> AddToGroupVersion(kube::Scheme& scheme, const meta::GroupVersion& gv);

// The platform's Status kind under gv, schemaless.
[[nodiscard]] Result<void> AddStatusKind(kube::Scheme& scheme, const meta::GroupVersion& gv);

// T under gv as `kind`.
template <class T>
[[nodiscard]] Result<void> AddKnownType(kube::Scheme& scheme, const meta::GroupVersion& gv, std::string_view kind) {
  return scheme.AddKnownType<T>(gv.WithKind(kind));
}

}  // namespace mv::packaging::common
