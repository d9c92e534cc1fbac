/*
 * Masks and unmasks packets with a key derived from the password and a salt carried in front of
 * each packet. Hide and Reveal both go through mask, since XOR with the same key undoes itself.
 * SalamanderFilter adapts this to the QUIC packet filter interface.
 */
#include "proxyengine/hysteria2/salamander.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "proxyengine/hysteria2/blake2b.h"

namespace quilo::hysteria2 {

base::Result<Salamander> Salamander::New(std::string_view password) {
  if (password.empty()) {
    return base::Fail(base::Wrap(ErrObfuscation, "salamander needs a password: %w"));
  }
  return Salamander(password);
}

// The digest takes the password first, then the salt; both ends need this order. The key repeats,
// so byte 32 of data meets key[0] again.
void Salamander::mask(std::span<const uint8_t> salt, std::span<uint8_t> data) const {
  const std::string& pw = password_.Reveal();
  const std::span<const uint8_t> pieces[] = {
      {reinterpret_cast<const uint8_t*>(pw.data()), pw.size()}, salt};
  std::array<uint8_t, kSalamanderKeySize> key;
  Blake2b(pieces, key);
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
  // A plain memset on a buffer about to go out of scope may be optimised away; this call is not.
  OPENSSL_cleanse(key.data(), key.size());
}

// salt must hold at least kSaltSize bytes; more are ignored. A 40-byte packet gives 48 bytes.
std::vector<uint8_t> Salamander::HideWithSalt(std::span<const uint8_t> packet,
                                              std::span<const uint8_t> salt) const {
  std::vector<uint8_t> out(kSaltSize + packet.size());
  std::copy_n(salt.begin(), kSaltSize, out.begin());
  std::copy(packet.begin(), packet.end(), out.begin() + kSaltSize);
  mask(salt.first(kSaltSize), std::span(out).subspan(kSaltSize));
  return out;
}

std::vector<uint8_t> Salamander::Hide(std::span<const uint8_t> packet) const {
  std::array<uint8_t, kSaltSize> salt{};
  RAND_bytes(salt.data(), salt.size());
  return HideWithSalt(packet, salt);
}

// Nothing here verifies the password: a wrong one yields garbage, not an error.
base::Result<std::vector<uint8_t>> Salamander::Reveal(std::span<const uint8_t> wire) const {
  if (wire.size() <= kSaltSize) {
    return base::Fail(base::Wrap(ErrObfuscation, "packet too short for salamander: %w"));
  }
  std::vector<uint8_t> out(wire.begin() + kSaltSize, wire.end());
  mask(wire.first(kSaltSize), out);
  return out;
}

namespace {

class SalamanderFilter final : public quic::PacketObfuscator {
 public:
  explicit SalamanderFilter(Salamander s) : s_(std::move(s)) {}
  size_t Overhead() const override { return kSaltSize; }
  void Obfuscate(std::span<const uint8_t> packet, std::vector<uint8_t>& out) override {
    out = s_.Hide(packet);
  }
  // On false, out is left as it was.
  bool Deobfuscate(std::span<const uint8_t> datagram, std::vector<uint8_t>& out) override {
    auto r = s_.Reveal(datagram);
    if (!r) return false;
    out = std::move(*r);
    return true;
  }

 private:
  const Salamander s_;
};

}  // namespace

std::shared_ptr<quic::PacketObfuscator> Obfuscator(Salamander s) {
  return std::make_shared<SalamanderFilter>(std::move(s));
}

}  // namespace quilo::hysteria2
