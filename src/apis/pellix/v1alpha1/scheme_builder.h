// SchemeBuilder is the ordered list of operations that register this
// package's types in a scheme; AddToScheme runs them in order and stops at
// the first error. Each kind is registered with its list under GroupVersion
// (kind "MVInstance" and "MVInstanceList"), followed by the platform's meta
// kinds; OperatorConfig comes last, without a list.
//
// The kinds are listed in register.cpp, one line each:
//   b.RegisterKind<MVInstance, MVInstanceList>("MVInstance");
// Registration is explicit (no static initialisers: they are dropped from
// static libraries). Start-up calls AddToScheme once, before any thread
// reads the scheme.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pellix/v1alpha1/group_version.h"
#include "com/error.h"
#include "kube/scheme.h"

namespace mv::pellix::v1alpha1 {

class SchemeBuilder {
 public:
  using Operation = std::function<Result<void>(kube::Scheme&)>;

  void Register(Operation op) { ops_.push_back(std::move(op)); }

  // Kind and List under GroupVersion as `kind` and `kind` + "List", then
  // the meta kinds.
  template <class Kind, class List>
  void RegisterKind(std::string_view kind) {
    Register([k = std::string(kind)](kube::Scheme& s) -> Result<void> {
      if (auto r = s.AddKnownType<Kind>(GroupVersion.WithKind(k)); !r) return r;
      if (auto r = s.AddKnownType<List>(GroupVersion.WithKind(k + "List")); !r) return r;
      return s.AddMetaTypes(GroupVersion);
    });
  }
  // A kind without a list type.
  template <class Kind>
  void RegisterSingle(std::string_view kind) {
    Register([k = std::string(kind)](kube::Scheme& s) -> Result<void> {
      if (auto r = s.AddKnownType<Kind>(GroupVersion.WithKind(k)); !r) return r;
      return s.AddMetaTypes(GroupVersion);
    });
  }

  [[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme) const;
  size_t size() const { return ops_.size(); }

 private:
  std::vector<Operation> ops_;
};

// Appends the sixteen kinds, in order (register.cpp).
void RegisterKinds(SchemeBuilder& b);

// The package's builder: the kinds, then OperatorConfig.
const SchemeBuilder& GetSchemeBuilder();

// Registers every type of the package in `scheme`.
[[nodiscard]] Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace mv::pellix::v1alpha1
