#include "maravels/legacy/solution.h"

namespace mv::maravels::legacy {

// The contract's empty driver is header-only; this unit keeps the module a
// library and checks that EmptySolution stays complete (not abstract).
static_assert(!std::is_abstract_v<EmptySolution>);

}  // namespace mv::maravels::legacy
