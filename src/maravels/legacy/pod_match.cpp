#include "maravels/legacy/pod_match.h"

namespace mv::maravels::legacy {

std::pair<bool, std::string> MatchPod(const PodMatch& match, const std::map<std::string, std::string>& labels) {
  if (match.label.empty()) return {false, {}};
  auto it = labels.find(match.label);
  if (it == labels.end() || (match.value && it->second != *match.value)) return {false, {}};
  auto instance = labels.find(match.instance_label);
  return {true, instance == labels.end() ? std::string() : instance->second};
}

}  // namespace mv::maravels::legacy
