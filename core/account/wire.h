// Helpers shared by the account client's senders.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/secret.h"
#include "core/http/http.h"

namespace quilo::account {

// Empty or white space only.
bool blankBody(std::string_view body);

// The code of an error answer {"error": {"code": "..."}}, read leniently from at most cap bytes;
// "" when the body does not decode.
std::string errorCodeOf(std::string_view body, size_t cap);

// Appends the header "name: prefix secret", built in place in the request so that no other copy
// of the secret is made; wipeRequest wipes it.
void addSecretHeader(http::Request& request, std::string_view name, std::string_view prefix,
                     const base::Secret& secret);

// Wipes the copies of credentials a sent request carried (header values and body).
void wipeRequest(http::Request& request);
// Wipes an answer's body, which may hold tokens, before it is dropped.
void wipeResponse(http::Response& response);

// Wipes the keys and strings of a parsed document before it is dropped (numbers carry no
// secrets).
void wipeJson(json::Value& v);

}  // namespace quilo::account
