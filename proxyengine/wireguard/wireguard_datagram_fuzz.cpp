// libFuzzer program for what the tunnel does with a datagram from the network. The first byte
// picks plain or obfuscated framing and whether the responder is under load; the rest is the
// datagram. It is classified, its MACs checked, and handed to the consumer of its type (the
// responder's initiation reader, an initiator's response reader, the cookie taker, a keypair's
// opener). Nothing may crash; a classified message must lie inside the datagram with its type's
// size; a forged message must never pass the AEAD checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto_wg.h"
#include "proxyengine/wireguard/cookie.h"
#include "proxyengine/wireguard/noise.h"
#include "proxyengine/wireguard/obfuscation.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

namespace base = quilo::base;
namespace wg = quilo::wireguard;
using quilo::fuzzcheck::Require;

wg::LocalIdentity identity(char fill) {
  return wg::LocalIdentity::FromPrivateKey(base::Secret(std::string(32, fill))).value();
}

struct World {
  World()
      : local(identity('\x11')),
        peer(identity('\x22')),
        checker(local.public_key, base::RealClock()),
        marks(peer.public_key, base::RealClock()),
        handshake(wg::Handshake::Create(local, peer.public_key).value()),
        keypair(wg::Keypair::Create(base::Secret(std::string(32, 'a')),
                                    base::Secret(std::string(32, 'b')), 1, 2, true, {})
                    .value()) {
    // An initiation in progress with index 7, so responses reach the decryption.
    (void)handshake->CreateInitiation(7, base::RealClock().Now());
  }
  wg::LocalIdentity local, peer;
  wg::CookieChecker checker;
  wg::CookieGenerator marks;
  std::unique_ptr<wg::Handshake> handshake;
  std::unique_ptr<wg::Keypair> keypair;
};

const wg::ObfuscationParams kParams[2] = {
    {}, {.jc = 4, .jmin = 10, .jmax = 50, .s1 = 10, .s2 = 20, .h1 = 5, .h2 = 6, .h3 = 7, .h4 = 8}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  const wg::ObfuscationParams& params = kParams[data[0] & 1];
  const bool under_load = (data[0] & 2) != 0;
  std::vector<uint8_t> datagram(data + 1, data + size);
  auto got = wg::Classify(params, datagram);
  if (!got) return 0;
  Require(got->message.data() >= datagram.data() &&
              got->message.data() + got->message.size() <= datagram.data() + datagram.size(),
          "message outside the datagram");
  Require(got->type == wg::MessageType::kTransport
              ? got->message.size() >= wg::kTransportMinSize
              : got->message.size() == wg::MessageSize(got->type),
          "message of the wrong size");
  const auto source = base::IpAddress::Parse("198.18.0.9").value();
  switch (got->type) {
    case wg::MessageType::kInitiation:
    case wg::MessageType::kResponse:
      if (world.checker.Check(got->type, got->message, source, 1, under_load) ==
          wg::MacVerdict::kSendCookie) {
        (void)world.checker.CreateReply(got->type, got->message, 1, source, 1);
      }
      if (got->type == wg::MessageType::kInitiation) {
        Require(!wg::ConsumeInitiation(world.local, got->message).has_value(),
                "a forged initiation decrypted");
      } else {
        Require(!world.handshake->ConsumeResponse(got->message, {}).has_value(),
                "a forged response decrypted");
      }
      break;
    case wg::MessageType::kCookieReply:
      Require(static_cast<bool>(world.marks.ConsumeReply(got->message)),
              "a forged cookie reply opened");
      break;
    case wg::MessageType::kTransport:
      Require(!world.keypair->Open(got->message).has_value(), "a forged packet opened");
      break;
  }
  return 0;
}
