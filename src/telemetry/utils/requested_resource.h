// What an instance asks for in CPU, memory and storage, worked out from the
// spec of its engine resource alone (nothing running is looked at),
// with one calculator per maravel type. Metering and telemetry share it.
//
//   auto r = utils::GetInstanceRequestedResource(instance);
//   if (!r) { /* logged by the caller; the instance is left out */ }
//
// Safe from any thread: the calculator table is fixed, and the two BXR
// calculators read the VM-class map (vm_class_map.h) under its lock.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apis/pellix/v1alpha1/instance.h"
#include "com/error.h"

namespace mv::telemetry::utils {

struct ComputeResource {
  int64_t cpu = 0;      // millicores
  int64_t memory = 0;   // bytes
  int64_t storage = 0;  // bytes; only the BXR types set it
  bool operator==(const ComputeResource&) const = default;
};

// Fails with "unknown solution type <type>" for a type without a
// calculator, or with the first failing read of its calculator.
[[nodiscard]] Result<ComputeResource> GetInstanceRequestedResource(const pellix::v1alpha1::MVInstance& instance);

// The field readers the calculators use; `path` is dotted ("spec.replicas").
// A present value is returned, one of the wrong type is an error, a missing
// one gives `fallback` unless `required` ("<path> is not found").
[[nodiscard]] Result<bool> GetBoolFromObj(const nlohmann::json& obj, std::string_view path, bool required,
                                          bool fallback);
[[nodiscard]] Result<int64_t> GetIntFromObj(const nlohmann::json& obj, std::string_view path, bool required,
                                            int64_t fallback);
[[nodiscard]] Result<std::string> GetStringFromObj(const nlohmann::json& obj, std::string_view path, bool required,
                                                   std::string_view fallback);
// The text at `inner` of container `index` of the list at `list`; a missing
// or empty list is "<list> is not found" whatever `required` says.
[[nodiscard]] Result<std::string> GetStrFromContainersObj(const nlohmann::json& obj, std::string_view list,
                                                          size_t index, std::string_view inner, bool required,
                                                          std::string_view fallback);

}  // namespace mv::telemetry::utils
