// BLAKE2b with a chosen digest length and no key (the crypto library at hand only gives the
// 64-byte form, and a shorter BLAKE2b is not a cut of it): the key of each obfuscated packet.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quilo::hysteria2 {

// The unkeyed BLAKE2b digest of the pieces, one after the other, of out.size() bytes (1 to 64).
void Blake2b(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out);

}  // namespace quilo::hysteria2
