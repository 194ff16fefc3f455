// Registry maps a maravel type name to its driver. The process-wide one is
// filled once at start-up, before the manager starts any thread, and is only
// read afterwards; reading then needs no lock because nothing writes again.
// Add and ReplaceForTest must not run while other threads read.
//
//   core::Registry reg;
//   reg.Add(std::make_unique<mysql::Driver>(client, config));
//   const core::Solution* d = reg.Get(instance.spec.solution_type);
//   if (d == nullptr) { /* "solution type %s is not supported" into status */ }
//
// Lookups are by exact, case-sensitive name. The registry reports nothing on
// a miss; the callers report an unregistered type in the status of the
// resource they handle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "maravels/core/solution.h"

namespace mv::maravels::core {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the driver under its Type(); an entry of the same type is
  // replaced (and destroyed). A null driver is ignored.
  void Add(std::unique_ptr<Solution> driver);

  // The driver of `type`, or nullptr when none is registered. The pointer
  // lives as long as the entry, that is the registry for a process.
  const Solution* Get(std::string_view type) const;

  // Every driver, in no particular order (the map's, by type name).
  std::vector<const Solution*> List() const;

  // Swaps in `driver` (not null) under its Type() until the guard is destroyed, which
  // puts the previous entry back (or removes the type when there was none).
  // Guards must end in the reverse order of their making.
  class [[nodiscard]] ReplaceGuard {
   public:
    ReplaceGuard(ReplaceGuard&& other) noexcept;
    ReplaceGuard& operator=(ReplaceGuard&&) = delete;
    ~ReplaceGuard();

   private:
    friend class Registry;
    ReplaceGuard(Registry* reg, std::string type, std::unique_ptr<Solution> previous)
        : reg_(reg), type_(std::move(type)), previous_(std::move(previous)) {}
    Registry* reg_;  // null once moved from
    std::string type_;
    std::unique_ptr<Solution> previous_;
  };
  ReplaceGuard ReplaceForTest(std::unique_ptr<Solution> driver);

 private:
  std::map<std::string, std::unique_ptr<Solution>, std::less<>> entries_;
};

}  // namespace mv::maravels::core
