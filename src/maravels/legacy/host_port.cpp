/*
 * Cuts network addresses into host and port, and gathers the hosts from a JSON list of maps.
 * HorizonHosts gets the list through ReadList, passes each text value to SplitHostPort and keeps
 * the host part alone. The first bad item or value ends the walk with an error, so a caller gets
 * the full list or none of it.
 */
#include "maravels/legacy/host_port.h"

#include <nlohmann/json.hpp>

#include "maravels/legacy/fields.h"

namespace mv::maravels::legacy {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Err("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon is the one before the port. Looking for it first also turns away an empty
  // address, on which front() below would be undefined.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t after_host = 0;  // where text not belonging to the host starts, for the bracket checks
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // "[::1]" gets this far because the colons inside the brackets satisfied the check above.
    // Returning here also keeps address[close + 1] in range below.
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // Either "]" is followed by something other than the last colon, or
      // there is a colon after "]:".
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    // For "[::1]:80", close is 4 and colon is 5, so this takes the three characters "::1".
    host = address.substr(1, close - 1);
    after_host = close + 1;
    if (address.substr(1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (address.substr(after_host).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (address.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (address.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  return HostPort{.host = std::string(host), .port = std::string(address.substr(colon + 1))};
}

Result<std::vector<std::string>> HorizonHosts(const nlohmann::json& obj, const kube::FieldPath& path,
                                             std::string_view label, std::string_view items_label) {
  auto items = ReadList(obj, path, label);
  if (!items) return Err(items.error());
  std::vector<std::string> hosts;
  for (const auto& item : *items) {
    if (!item.is_object()) return Err(std::string(label) + " format error");
    for (const auto& [key, value] : item.items()) {
      // A value of another type becomes an error of the same Result type, so both kinds of failure
      // get the same wrapping below.
      Result<HostPort> hp = value.is_string()
                                ? SplitHostPort(value.get_ref<const std::string&>())
                                : Result<HostPort>(Err(key + " is of the type " + std::string(value.type_name()) +
                                                       ", expected string"));
      if (!hp) return Err(Wrap(hp.error(), std::string(items_label) + " items format error"));
      hosts.push_back(std::move(hp->host));
    }
  }
  return hosts;
}

}  // namespace mv::maravels::legacy
