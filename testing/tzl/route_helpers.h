// What the built-in and the administrative routes of the fake platform share.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tzl/fake_server.h"

namespace mv::testing::tzl {

// One page of `records` after the filter (the request's "filter"
// parameter, or *filter when given), as the platform pages.
Reply PageOf(const Call& c, const std::vector<nlohmann::json>& records, const std::string* filter = nullptr);

// The JWT-bearer grant of the token endpoint of `org_name`: the form's
// "assertion" (an access token of that organisation) is traded for a token
// of the registered OAuth client "client_id".
Reply JWTBearerGrant(Call& c, const std::string& org_name);

}  // namespace mv::testing::tzl
