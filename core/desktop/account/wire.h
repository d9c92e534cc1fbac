// Helpers shared by the account client's senders.
#pragma once

#include <string>
#include <string_view>

#include "core/http/http.h"

namespace quilo::account {

// Empty or white space only.
bool blankBody(std::string_view body);

// The code of an error answer {"error": {"code": "..."}}, read leniently from at most cap bytes;
// "" when the body does not decode.
std::string errorCodeOf(std::string_view body, size_t cap);

// Wipes the copies of credentials a sent request carried (header values and body).
void wipeRequest(http::Request& request);

}  // namespace quilo::account
