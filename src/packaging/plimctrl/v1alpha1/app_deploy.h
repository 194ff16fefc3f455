// The deploy step of an application: one AppDeploy entry per deployment
// tool; plim is the only one. The system asks for plim with nothing set,
// which is written as "plim": {}.
//
// JSON: every member is left out when empty. Plain values: a copy is a deep
// copy, and keeps absent lists apart from present empty ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "com/json.h"

namespace mv::packaging::plimctrl::v1alpha1 {

struct AppDeployPlimInspect {
  std::optional<std::vector<std::string>> raw_options;  // rawOptions
  bool operator==(const AppDeployPlimInspect&) const = default;
};
MV_JSON_DECLARE(AppDeployPlimInspect)

struct AppDeployPlimDelete {
  std::optional<std::vector<std::string>> raw_options;  // rawOptions
  bool operator==(const AppDeployPlimDelete&) const = default;
};
MV_JSON_DECLARE(AppDeployPlimDelete)

struct AppDeployPlim {
  std::string into_ns;                                  // intoNs: target namespace
  std::optional<std::vector<std::string>> map_ns;       // mapNs: namespace mappings
  std::optional<std::vector<std::string>> raw_options;  // rawOptions
  std::optional<AppDeployPlimInspect> inspect;
  std::optional<AppDeployPlimDelete> delete_;           // delete
  bool operator==(const AppDeployPlim&) const = default;
};
MV_JSON_DECLARE(AppDeployPlim)

struct AppDeploy {
  std::optional<AppDeployPlim> plim;
  bool operator==(const AppDeploy&) const = default;
};
MV_JSON_DECLARE(AppDeploy)

}  // namespace mv::packaging::plimctrl::v1alpha1
