// libFuzzer program for management requests over arbitrary bytes: a request the decoder accepts
// encodes, and the text decodes to the same request and encodes identically; one that it refuses
// gives the protocol's error and no record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/management/authorize.h"
#include "core/management/protocol.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace management = quilo::management;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto request = management::DecodeRequest(payload);
  if (!request) {
    Require(request.error() == management::ErrRequest, "a refusal is not management_request");
    return 0;
  }
  Require(request->version == 1, "an accepted request of another version");
  Require(
      management::ownerCommand(request->command) || management::privilegedCommand(request->command),
      "an accepted request with an unknown command");
  auto encoded = management::EncodeRequest(*request);
  Require(encoded.has_value(), "an accepted request does not encode");
  Require(encoded->size() <= management::kMaxFrame, "an accepted request outgrows a frame");
  auto back = management::DecodeRequest(*encoded);
  Require(back.has_value(), "an encoded request does not decode");
  Require(*back == *request, "an encoded request decodes to another request");
  auto again = management::EncodeRequest(*back);
  Require(again.has_value() && *again == *encoded, "encoding is not stable");
  return 0;
}
