// SplitHostPort splits a network address "host:port", "[v6]:port" or
// "[v6%zone]:port" into host and port, as the platform's network library
// does: a bracketed IPv6 literal loses its brackets, the port may be empty
// or a name, and an address without a port (or with an unbracketed IPv6
// literal) is an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "com/error.h"
#include "kube/unstructured.h"

namespace mv::maravels::legacy {

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// Errors: "address <a>: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// The host names of a list of connectivity horizons at `path`: each item a
// map whose values are "host:port" texts, each giving its host, items in list
// order (the values of one item in key order). Absent: none. Errors:
// "failed to get <label>: %w" (not a list), "<label> format error" (an item
// that is not a map), "<items_label> items format error: %w" (a value that
// is not a text or does not split).
[[nodiscard]] Result<std::vector<std::string>> HorizonHosts(const nlohmann::json& obj, const kube::FieldPath& path,
                                                           std::string_view label, std::string_view items_label);

}  // namespace mv::maravels::legacy
