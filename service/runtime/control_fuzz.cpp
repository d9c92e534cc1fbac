// libFuzzer program for control requests over arbitrary bytes: a request the decoder accepts
// (with a known command) encodes, and the text decodes to the same request and encodes identically.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/controlproto/protocol.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace controlproto = quilo::controlproto;

bool same(const controlproto::Request& a, const controlproto::Request& b) {
  return a.account_origin == b.account_origin && a.version == b.version && a.command == b.command &&
         a.epoch == b.epoch && a.generation == b.generation &&
         a.device_token.Reveal() == b.device_token.Reveal() && a.selection == b.selection &&
         a.map_origin == b.map_origin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto request = controlproto::DecodeRequest(payload);
  // A command the decoder does not know is read so that it can be refused; it has no text.
  if (!request || request->command == controlproto::Command::kUnknown) return 0;
  auto encoded = quilo::json::Encode(*request);
  Require(encoded.has_value(), "an accepted request does not encode");
  // The writer escapes <, > and &, so the text may outgrow a frame; the record must still read
  // back.
  auto back = encoded->size() <= controlproto::kFrameCap
                  ? controlproto::DecodeRequest(*encoded)
                  : quilo::json::DecodeStrict<controlproto::Request>(*encoded, encoded->size());
  Require(back.has_value(), "an encoded request does not decode");
  Require(same(*back, *request), "an encoded request decodes to another request");
  auto again = quilo::json::Encode(*back);
  Require(again.has_value() && *again == *encoded, "encoding is not stable");
  return 0;
}
