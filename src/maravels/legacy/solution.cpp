#include "maravels/legacy/solution.h"

#include <utility>

namespace mv::maravels::legacy {

// The contract's empty driver is header-only; this checks that it stays
// complete (not abstract).
static_assert(!std::is_abstract_v<EmptySolution>);

Error NewVersionPending(std::string message) { return Error::WithPayload(std::move(message), VersionPending{}); }

bool IsVersionPending(const Error& err) { return err.As<VersionPending>() != nullptr; }

}  // namespace mv::maravels::legacy
