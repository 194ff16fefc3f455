// What the runtime's tests share: kinds, requests, an object maker, a bounded
// wait and the process's thread count.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "apis/meta/group_version.h"
#include "kube/unstructured.h"
#include "runtime/reconcile.h"

namespace mv::runtime {

inline const meta::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
inline const meta::GroupVersionKind kSecret{"", "v1", "Secret"};
inline const meta::GroupVersionKind kWidget{"example.com", "v1", "Widget"};
inline const meta::GroupVersionKind kGadget{"example.com", "v1", "Gadget"};
inline const meta::GroupVersionKind kLease{"coordination.k8s.io", "v1", "Lease"};

inline const Request kA{"ns", "a"};
inline const Request kB{"ns", "b"};

// A ConfigMap with the given identity, generation and labels.
inline kube::ObjectPtr Obj(std::string ns, std::string name, int64_t generation = 1,
                           std::map<std::string, std::string> labels = {}) {
  auto u = std::make_shared<kube::Unstructured>(kConfigMap);
  auto& md = u->GetMetadata();
  md.namespace_ = std::move(ns);
  md.name = std::move(name);
  md.generation = generation;
  md.labels = std::move(labels);
  return u;
}

// Waits, bounded, until `cond` holds.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads of this process.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace mv::runtime
