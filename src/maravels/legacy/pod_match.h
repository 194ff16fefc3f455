// PodMatch is how an in-cluster driver recognises the pods of its instances
// for metering: one label (with a value, or present at all) claims the pod,
// and another label names the instance's main resource. Called for every pod
// on every metering pass, so it reads at most two labels.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mv::maravels::legacy {

struct PodMatch {
  std::string label;                 // empty: the driver claims no pod
  std::optional<std::string> value;  // nullopt: the label's presence claims the pod
  std::string instance_label;        // names the instance; empty when absent
  // Endings the engine adds to the instance's name in that label ("-svc"):
  // the first one that ends the value is removed, once.
  std::vector<std::string> instance_suffixes;
};

// (claimed, instance name). A claimed pod without the instance label gives
// (true, ""): it is claimed and, having no instance, not counted.
std::pair<bool, std::string> MatchPod(const PodMatch& match, const std::map<std::string, std::string>& labels);

}  // namespace mv::maravels::legacy
