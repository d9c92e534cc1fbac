// The "salamander" obfuscation: every QUIC packet on the wire is an 8-byte random salt followed
// by the packet XORed with a 32-byte key, the BLAKE2b-256 digest of the password and that salt.
// Both ends share the password; to anyone else the packets are random bytes. It hides the
// protocol, it does not protect it (that is QUIC's job).
//
// Failure: an empty password refuses to make one (it would hide nothing); a packet too short to
// hold a salt and one byte is refused by Reveal and should be dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "proxyengine/quic/quic.h"

namespace quilo::hysteria2 {

inline const base::Error ErrObfuscation = base::Error::New("hysteria2 obfuscation error");

inline constexpr char kSalamander[] = "salamander";
inline constexpr size_t kSaltSize = 8;
inline constexpr size_t kSalamanderKeySize = 32;

class Salamander {
 public:
  // One for password; ErrObfuscation when it is empty.
  static base::Result<Salamander> New(std::string_view password);

  // The wire form of packet: a fresh salt, then the packet masked. Any thread.
  std::vector<uint8_t> Hide(std::span<const uint8_t> packet) const;
  // Hide with a given salt (kSaltSize bytes), for tests and for Hide itself.
  std::vector<uint8_t> HideWithSalt(std::span<const uint8_t> packet,
                                    std::span<const uint8_t> salt) const;
  // The packet of a wire form; ErrObfuscation when it is no longer than a salt. Any thread.
  base::Result<std::vector<uint8_t>> Reveal(std::span<const uint8_t> wire) const;

 private:
  explicit Salamander(std::string_view password) : password_(std::string(password)) {}
  // XORs data with the key of salt.
  void mask(std::span<const uint8_t> salt, std::span<uint8_t> data) const;

  base::Secret password_;
};

// s as the packet filter of a QUIC connection or listener.
std::shared_ptr<quic::PacketObfuscator> Obfuscator(Salamander s);

}  // namespace quilo::hysteria2
