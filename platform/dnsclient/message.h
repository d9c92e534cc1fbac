// DNS messages as the client needs them: a query for one name and type, and the checks and
// parse of the response to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::dnsclient {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeNameError = 3;

// The response does not parse, or does not answer the query it was read for.
inline const base::Error ErrMalformed = base::Error::New("malformed DNS message");

// The name in the form queries carry: lower case is kept as given, a trailing dot dropped.
// Fails for an empty name, an empty label, a label over 63 bytes, a name over 253 bytes, or a
// byte other than letters, digits, '-' and '_'.
base::Result<std::string> CanonicalName(std::string_view host);

// The most compression pointers one name may follow. A compressor writes a name as labels and at
// most one pointer to a name written the same way, so a name of at most 127 labels needs at most
// 127 pointers; the cap bounds the work per name whatever the message holds.
inline constexpr int kMaxPointerHops = 127;

// Reads the name that starts at pos in msg (labels joined with '.', case kept, no trailing dot;
// the root is the empty name) and moves pos past it. Fails with ErrMalformed, pos unchanged, for a
// name cut short, a reserved label type, a pointer that does not point back (the first before
// itself, each further one before where the previous one landed), more than kMaxPointerHops
// pointers, or a name over 255 bytes on the wire.
base::Result<std::string> ReadName(std::string_view msg, size_t& pos);

// A standard query with recursion desired.
std::string EncodeQuery(uint16_t id, std::string_view name, uint16_t type);

struct Response {
  uint16_t id = 0;
  uint8_t rcode = 0;
  bool truncated = false;
  std::vector<base::IpAddress> addresses;  // of the queried type, for the name or its aliases
};

// Parses a response to the query (id, name, type). A message with another id, that is not a
// response, or whose question differs gives ErrMalformed.
base::Result<Response> ParseResponse(std::string_view msg, uint16_t id, std::string_view name,
                                     uint16_t type);

}  // namespace quilo::dnsclient
