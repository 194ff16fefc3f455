// SplitHostPort splits a network address "host:port", "[v6]:port" or
// "[v6%zone]:port" into host and port, as the platform's network library
// does: a bracketed IPv6 literal loses its brackets, the port may be empty
// or a name, and an address without a port (or with an unbracketed IPv6
// literal) is an error.
#pragma once

#include <string>
#include <string_view>

#include "com/error.h"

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

}  // namespace mv::maravels::legacy
