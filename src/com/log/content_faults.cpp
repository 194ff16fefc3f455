/*
 * Keeps one content hash per key under a single mutex, so that a repeated fault is told from a new
 * one by comparing hashes.
 */
#include "com/log/content_faults.h"

#include <functional>

namespace mv::log {

bool ContentFaults::Remember(std::string_view key, std::string_view content) {
  return Remember(key, std::hash<std::string_view>{}(content));
}

bool ContentFaults::Remember(std::string_view key, size_t hash) {
  std::lock_guard l(mu_);
  auto it = logged_.find(std::string(key));
  if (it != logged_.end()) {
    if (it->second == hash) return false;
    it->second = hash;
    return true;
  }
  // Reached only for a key not yet held: a changed hash above replaces its entry without growing
  // the map.
  if (logged_.size() >= kCapacity) logged_.clear();
  logged_.emplace(std::string(key), hash);
  return true;
}

bool ContentFaults::Holds(std::string_view key, size_t hash) {
  std::lock_guard l(mu_);
  if (logged_.empty()) return false;
  auto it = logged_.find(std::string(key));
  return it != logged_.end() && it->second == hash;
}

bool ContentFaults::Forget(std::string_view key) {
  std::lock_guard l(mu_);
  return !logged_.empty() && logged_.erase(std::string(key)) > 0;
}

}  // namespace mv::log
