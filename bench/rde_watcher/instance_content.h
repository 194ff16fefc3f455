// The content of a ready MySQL instance entity as the benchmarks of this
// directory list it: scoped to cluster "c1", its engine resource in
// namespace "ns".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mv::bench {

inline nlohmann::json InstanceContent(const std::string& name, const std::string& created) {
  return {{"apiVersion", "pellix.zorvane.com/v1alpha1"},
          {"kind", "MVInstance"},
          {"metadata",
           {{"name", name},
            {"creationTimestamp", created},
            {"annotations", {{"tzl-mv-meta/cluster-id", "c1"}}},
            {"finalizers", {"finalizers.mvinstances.pellix.zorvane.com/deletion"}}}},
          {"spec",
           {{"solutionType", "MySQL"},
            {"resource",
             {{"apiVersion", "with.sql.morvik.zorvane.com/v1"},
              {"kind", "MySQL"},
              {"metadata", {{"name", name}}},
              {"spec", {{"version", "8.0.36"}, {"members", 1}}}}}}},
          {"status",
           {{"conditions",
             {{{"type", "Ready"}, {"status", "True"}, {"reason", "MySQLAvailable"},
               {"lastTransitionTime", "2026-01-01T00:00:00Z"}, {"message", "Current phase: Running"}}}},
            {"transport", {{"port", 3306}, {"protocol", "TCP"}, {"hostname", name + ".ns"}}}}}};
}

}  // namespace mv::bench
