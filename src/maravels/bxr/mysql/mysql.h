// The driver of maravel type "BXR MySQL": a tenant's instance of this type
// carries a BXR MySQLCluster (group "databases.bexarhubs.zorvane.com"),
// which the BXR runs; its base type "Bexar Hub" installs the BXR's
// consumption operator. What it reads and refuses: ClusterDriver.
#pragma once

#include <memory>
#include <string_view>

#include "maravels/bxr/solution.h"

namespace mv::runtime {
class Client;
}

namespace mv::maravels::bxr::mysql {

inline constexpr std::string_view kType = "BXR MySQL";

// Keeps `client`, which must outlive the driver.
std::unique_ptr<Solution> New(runtime::Client& client);

}  // namespace mv::maravels::bxr::mysql
