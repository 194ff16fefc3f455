// The manager settings of the operator's configuration file, merged into the
// manager's Options: a setting the options already hold wins over the
// file's, and what neither sets keeps the manager's default.
//
//   runtime::Options options{.scheme = &scheme, ...};
//   ApplyManagerConfiguration(options, config.manager);
//
// The file's webhook settings are read but not used: the operator serves no
// webhooks. A pure function of its arguments.
#pragma once

#include "apis/pellix/v1alpha1/operator_config.h"
#include "runtime/manager.h"

namespace mv::main {

void ApplyManagerConfiguration(runtime::Options& options, const pellix::v1alpha1::ControllerManagerConfigurationSpec& config);

}  // namespace mv::main
