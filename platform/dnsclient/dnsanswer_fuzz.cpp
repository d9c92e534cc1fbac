// libFuzzer program for DNS answers over arbitrary bytes (under AddressSanitizer, so that no read
// leaves the message). The first byte picks the query type; the rest is the answer to a query for
// "a.test" with the answer's own id. A parsed answer holds only addresses of the queried family;
// every name read stays inside the message, moves the position past itself and is at most 253
// characters, and a name that fails leaves the position alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dnsclient/message.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace dnsclient = quilo::dnsclient;

void checkName(std::string_view msg, size_t start) {
  size_t pos = start;
  auto name = dnsclient::ReadName(msg, pos);
  if (!name) {
    Require(pos == start, "a failed name moves the position");
    return;
  }
  Require(pos > start && pos <= msg.size(), "a name ends outside the message");
  // 255 bytes on the wire: the labels' lengths and the root take two of them.
  Require(name->size() <= 253, "a name over 253 characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t type = (data[0] & 1) ? dnsclient::kTypeAaaa : dnsclient::kTypeA;
  const std::string_view msg(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint16_t id = msg.size() >= 2 ? uint16_t(uint8_t(msg[0]) << 8 | uint8_t(msg[1])) : 0;

  auto response = dnsclient::ParseResponse(msg, id, "a.test", type);
  if (response) {
    Require(response->id == id, "an answer with another id");
    for (const auto& address : response->addresses) {
      Require(address.IsV4() == (type == dnsclient::kTypeA), "an address of the other family");
    }
  }
  // The question's name, and names at two places the input picks.
  checkName(msg, 12);
  if (msg.size() > 2) {
    checkName(msg, (data[0] >> 1) % msg.size());
    checkName(msg, uint8_t(msg.back()) % msg.size());
  }
  return 0;
}
