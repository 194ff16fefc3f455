/*
 * Keeps one owned driver for each type name in a map and hands out plain pointers to them. A test
 * replacement moves the old driver into a guard, whose destructor puts it back.
 */
#include "maravels/core/registry.h"

#include <utility>

namespace mv::maravels::core {

void Registry::Add(std::unique_ptr<Solution> driver) {
  if (driver == nullptr) return;
  // Read before the driver is moved into the map.
  std::string type = driver->Type();
  entries_.insert_or_assign(std::move(type), std::move(driver));
}

const Solution* Registry::Get(std::string_view type) const {
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::vector<const Solution*> Registry::List() const {
  std::vector<const Solution*> out;
  out.reserve(entries_.size());
  for (const auto& [type, driver] : entries_) out.push_back(driver.get());
  return out;
}

Registry::ReplaceGuard Registry::ReplaceForTest(std::unique_ptr<Solution> driver) {
  std::string type = driver->Type();
  std::unique_ptr<Solution> previous;
  // Taken out first, since insert_or_assign would destroy the driver still held by the entry.
  if (auto it = entries_.find(type); it != entries_.end()) previous = std::move(it->second);
  entries_.insert_or_assign(type, std::move(driver));
  return ReplaceGuard(this, std::move(type), std::move(previous));
}

// Clearing the source's reg_ turns its destructor into a no-op, so the entry is restored only
// once.
Registry::ReplaceGuard::ReplaceGuard(ReplaceGuard&& other) noexcept
    : reg_(std::exchange(other.reg_, nullptr)), type_(std::move(other.type_)), previous_(std::move(other.previous_)) {}

Registry::ReplaceGuard::~ReplaceGuard() {
  if (reg_ == nullptr) return;
  if (previous_) {
    reg_->entries_.insert_or_assign(type_, std::move(previous_));
  } else {
    reg_->entries_.erase(type_);
  }
}

}  // namespace mv::maravels::core
