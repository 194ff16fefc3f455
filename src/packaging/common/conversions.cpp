/*
 * Stores conversion functions under their source and target type ids and finds them again by exact
 * match. The header's templates wrap typed functions into untyped ones for AddErased, and Convert
 * calls what Find returns or reports Unknown. Field-label functions are kept apart, keyed by kind.
 */
#include "packaging/common/conversions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace mv::packaging::common {
namespace {

std::string TypeName(std::type_index t) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. On failure the
  // mangled name is used, so error messages still name the type.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || text == nullptr) return t.name();
  return text.get();
}

}  // namespace

void Conversions::AddErased(std::type_index in, std::type_index out, Erased fn) {
  Key key{in, out};
  auto [it, inserted] = funcs_.insert_or_assign(key, std::move(fn));
  // Only a new pair is appended; a replacement keeps its original place.
  if (inserted) order_.push_back(key);
}

const Conversions::Erased* Conversions::Find(std::type_index in, std::type_index out) const {
  auto it = funcs_.find(Key{in, out});
  return it == funcs_.end() ? nullptr : &it->second;
}

Error Conversions::NullFunc(std::type_index in, std::type_index out) {
  return Error::New("conversion function from " + TypeName(in) + " to " + TypeName(out) + " is null");
}

Error Conversions::Unknown(std::type_index in, std::type_index out) {
  return Error::New("converting (" + TypeName(in) + ") to (" + TypeName(out) + "): unknown conversion");
}

Result<void> Conversions::AddFieldLabelConversionFunc(const meta::GroupVersionKind& gvk, FieldLabelFunc fn) {
  // Rejected here because ConvertFieldLabel calls the stored pointer without checking it.
  if (fn == nullptr) return Err("field label conversion function for " + gvk.String() + " is null");
  field_labels_.insert_or_assign(gvk, fn);
  return {};
}

Result<FieldLabel> Conversions::ConvertFieldLabel(const meta::GroupVersionKind& gvk, std::string_view label,
                                                  std::string_view value) const {
  auto it = field_labels_.find(gvk);
  if (it == field_labels_.end()) return Err("no field label conversion registered for " + gvk.String());
  return it->second(label, value);
}

}  // namespace mv::packaging::common
