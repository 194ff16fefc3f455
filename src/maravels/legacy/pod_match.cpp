/*
 * Decides from a pod's labels whether a driver claims it, then derives the instance name by
 * stripping one engine suffix.
 */
#include "maravels/legacy/pod_match.h"

#include <string_view>

namespace mv::maravels::legacy {

std::pair<bool, std::string> MatchPod(const PodMatch& match, const std::map<std::string, std::string>& labels) {
  if (match.label.empty()) return {false, {}};
  auto it = labels.find(match.label);
  if (it == labels.end() || (match.value && it->second != *match.value)) return {false, {}};
  auto instance = labels.find(match.instance_label);
  if (instance == labels.end()) return {true, {}};
  std::string_view name = instance->second;
  for (std::string_view suffix : match.instance_suffixes) {
    // The size check keeps the subtraction from wrapping around. With "-svc" first in the list,
    // "db1-svc" becomes "db1".
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  return {true, std::string(name)};
}

}  // namespace mv::maravels::legacy
