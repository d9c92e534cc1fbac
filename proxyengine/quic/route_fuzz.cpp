// libFuzzer program for what the listener does with a datagram before any connection owns it:
// finding its connection ID, and reading it as a first packet of a new connection. Neither may
// crash, and a connection ID found is never longer than QUIC allows.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "proxyengine/quic/wire.h"
#include "testing/fuzzcheck/fuzzcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quilo::fuzzcheck::Require;
  auto key = quilo::quic::RouteKey(std::span<const uint8_t>(data, size));
  if (!key) return 0;
  Require(key->size() <= NGTCP2_MAX_CIDLEN, "a connection id longer than QUIC allows");
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) == 0) {
    Require(hd.dcid.datalen <= NGTCP2_MAX_CIDLEN && hd.scid.datalen <= NGTCP2_MAX_CIDLEN,
            "an accepted packet with an oversized connection id");
  }
  return 0;
}
