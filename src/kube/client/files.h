// Small file reads for configuration: kubeconfigs, certificates, tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "com/error.h"

namespace mv::kube::client {

// Largest configuration file read (a kubeconfig with many embedded bundles
// stays far below).
inline constexpr size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// The whole file; an error names the path ("open <path>: <why>").
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path, size_t max_bytes = kMaxConfigFileBytes);

// `s` without leading and trailing blanks and line ends (token files end
// with a newline).
std::string TrimSpace(std::string_view s);

}  // namespace mv::kube::client
