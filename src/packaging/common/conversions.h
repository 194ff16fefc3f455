// Conversions holds what an API group registers beside its kinds when it has
// more than one version: the conversion functions between the versions'
// records, one per (source type, target type) pair, and the field-label
// conversions of its kinds (which field selectors a kind accepts).
//
//   common::Conversions conversions;
//   if (auto r = v1alpha1::RegisterConversions(conversions); !r) return r;
//   datapackaging::Package internal;
//   if (auto r = conversions.Convert(pkg, internal); !r) ...
//
// kube::Scheme holds kinds only, so packages with conversions register them
// here, next to the scheme. Registration runs at start-up; afterwards the
// registry is read-only and safe to share without a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "apis/meta/group_version.h"
#include "com/error.h"

namespace mv::packaging::common {

// Handed to every conversion function. The conversions of the packaging
// groups use nothing from it; it keeps their signature uniform.
class ConversionScope {
 public:
  virtual ~ConversionScope() = default;
};

// The label and value a field selector is rewritten to.
struct FieldLabel {
  std::string label;
  std::string value;
  bool operator==(const FieldLabel&) const = default;
};

class Conversions {
 public:
  template <class In, class Out>
  using Func = Result<void> (*)(const In&, Out&, ConversionScope*);
  // Given a label and its value: the pair to use, or an error for a label the
  // kind does not support.
  using FieldLabelFunc = Result<FieldLabel> (*)(std::string_view label, std::string_view value);

  Conversions() = default;
  Conversions(const Conversions&) = delete;
  Conversions& operator=(const Conversions&) = delete;

  // Registers fn for In -> Out, replacing an earlier one for that pair. A
  // null fn is an error.
  template <class In, class Out>
  [[nodiscard]] Result<void> AddConversionFunc(Func<In, Out> fn) {
    if (fn == nullptr) return Err(NullFunc(typeid(In), typeid(Out)));
    AddErased(typeid(In), typeid(Out),
              [fn](const void* in, void* out, ConversionScope* scope) {
                return fn(*static_cast<const In*>(in), *static_cast<Out*>(out), scope);
              });
    return {};
  }

  // Converts through the function registered for exactly In -> Out. An
  // unregistered pair is an error and leaves `out` untouched.
  template <class In, class Out>
  [[nodiscard]] Result<void> Convert(const In& in, Out& out, ConversionScope* scope = nullptr) const {
    const auto* fn = Find(typeid(In), typeid(Out));
    if (fn == nullptr) return Err(Unknown(typeid(In), typeid(Out)));
    return (*fn)(&in, &out, scope);
  }

  // The registered pairs, in the order they were first registered.
  const std::vector<std::pair<std::type_index, std::type_index>>& Pairs() const { return order_; }

  // Registers the field-label conversion of a kind, replacing an earlier one.
  // A null fn is an error.
  [[nodiscard]] Result<void> AddFieldLabelConversionFunc(const meta::GroupVersionKind& gvk, FieldLabelFunc fn);
  // Through the kind's field-label conversion; a kind without one is an error.
  [[nodiscard]] Result<FieldLabel> ConvertFieldLabel(const meta::GroupVersionKind& gvk, std::string_view label,
                                                     std::string_view value) const;
  bool HasFieldLabelConversion(const meta::GroupVersionKind& gvk) const { return field_labels_.contains(gvk); }

 private:
  using Erased = std::function<Result<void>(const void*, void*, ConversionScope*)>;
  using Key = std::pair<std::type_index, std::type_index>;

  void AddErased(std::type_index in, std::type_index out, Erased fn);
  const Erased* Find(std::type_index in, std::type_index out) const;
  static Error NullFunc(std::type_index in, std::type_index out);
  static Error Unknown(std::type_index in, std::type_index out);

  std::map<Key, Erased> funcs_;
  std::vector<Key> order_;
  std::map<meta::GroupVersionKind, FieldLabelFunc> field_labels_;
};

}  // namespace mv::packaging::common
