// Base64 in the standard alphabet (RFC 4648 section 4) and the URL alphabet
// (section 5), padded or raw. Decoding rejects anything that is not canonical
// text of the chosen form; standard decoding skips \r and \n as Go does.
#pragma once

#include <string>
#include <string_view>

#include "com/error.h"

namespace mv::com {

enum class Base64 { kStd, kRawStd, kURL, kRawURL };

std::string Base64Encode(std::string_view data, Base64 form = Base64::kStd);
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::kStd);

}  // namespace mv::com
