#include "maravels/legacy/solution.h"

#include <utility>

namespace mv::maravels::legacy {

// The contract's empty driver is header-only; this checks that it stays
// complete (not abstract).
static_assert(!std::is_abstract_v<EmptySolution>);

Error NewVersionPending(std::string message) { return Error::WithPayload(std::move(message), VersionPending{}); }

bool IsVersionPending(const Error& err) { return err.As<VersionPending>() != nullptr; }

const Solution* Find(const core::Registry& drivers, std::string_view type) {
  return dynamic_cast<const Solution*>(drivers.Get(type));
}

}  // namespace mv::maravels::legacy
