// libFuzzer program for the decoders a peer's bytes reach. The first byte picks the decoder: a
// stream request, a stream answer, or a run of UDP datagrams (two-byte lengths) through the
// reassembler. Requests and answers must read the same whole or as any prefix (a prefix never
// completes past what it holds); a completed one must encode back to a request that decodes to
// the same address; reassembly must keep its table bounded and give only messages whose
// fragments all arrived.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proxyengine/hysteria2/protocol.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

namespace h2 = quilo::hysteria2;
using quilo::fuzzcheck::Require;

void request(std::string_view data) {
  auto whole = h2::DecodeTcpRequest(data);
  if (!whole || !whole->complete) return;
  Require(whole->used <= data.size(), "used within the data");
  auto prefix = h2::DecodeTcpRequest(data.substr(0, whole->used - 1));
  Require(prefix && !prefix->complete, "a shorter prefix is incomplete");
  auto again = h2::EncodeTcpRequest(whole->address, 3);
  Require(again.has_value(), "a decoded address encodes");
  auto back = h2::DecodeTcpRequest(*again);
  Require(back && back->complete && back->address == whole->address, "round trip");
}

void response(std::string_view data) {
  auto whole = h2::DecodeTcpResponse(data);
  if (!whole || !whole->complete) return;
  Require(whole->message.size() <= h2::kMaxMessageLength, "message cap");
  auto prefix = h2::DecodeTcpResponse(data.substr(0, whole->used - 1));
  Require(prefix && !prefix->complete, "a shorter prefix is incomplete");
}

void datagrams(std::string_view data) {
  h2::Reassembler r;
  while (data.size() >= 2) {
    const size_t n = std::min<size_t>(
        data.size() - 2, static_cast<uint8_t>(data[0]) << 8 | static_cast<uint8_t>(data[1]));
    std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(data.data() + 2), n);
    data.remove_prefix(2 + n);
    auto m = h2::DecodeUdpMessage(d);
    if (!m) continue;
    Require(m->fragment < m->fragment_count, "fragment in place");
    auto whole = r.Add(*m);
    Require(r.pending() <= h2::Reassembler::kMaxPending, "table bounded");
    if (whole) Require(whole->fragment_count == 1, "a whole message is not cut");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      request(rest);
      break;
    case 1:
      response(rest);
      break;
    default:
      datagrams(rest);
      break;
  }
  return 0;
}
