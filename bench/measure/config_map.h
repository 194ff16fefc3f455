// The ConfigMap the list benchmarks fill the in-memory API server with: an
// operator's small settings object in namespace "bench", padded by a "notes"
// value of `padding` bytes when asked (about 1 KB with 560).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace mv::bench {

inline nlohmann::json BenchConfigMap(int i, std::string name, size_t padding = 0) {
  nlohmann::json data = {{"values.yml", "mysql:\n  replicas: 3\n  storage: 10Gi\n"},
                         {"endpoint", "https://mysql.example.com:3306"},
                         {"user", "operator"}};
  if (padding > 0) data["notes"] = std::string(padding, static_cast<char>('a' + i % 26));
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", std::move(name)},
            {"namespace", "bench"},
            {"labels", {{"app.kubernetes.io/created-by", "tzl-mv"}, {"tier", i % 2 ? "odd" : "even"}}},
            {"annotations", {{"tzl-mv-meta/mvprovisioning-ref", "tzl-system/tzl-mv-mysql"}}}}},
          {"data", std::move(data)}};
}

}  // namespace mv::bench
