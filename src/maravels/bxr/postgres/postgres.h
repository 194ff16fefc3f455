// The driver of maravel type "BXR Postgres": a tenant's instance of this type
// carries a BXR PostgresCluster (group "databases.bexarhubs.zorvane.com").
// The twin of "BXR MySQL" but for its names, the Secrets it publishes (the
// password Secret, then the credentials of each requested replication slot)
// and an archive without a recorded spec, which is no error.
#pragma once

#include <memory>
#include <string_view>

#include "maravels/bxr/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::bxr::postgres {

inline constexpr std::string_view kType = "BXR Postgres";

// Keeps `client`, which must outlive the driver.
std::unique_ptr<Solution> New(runtime::Client& client);

}  // namespace mv::maravels::bxr::postgres
