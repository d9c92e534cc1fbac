// BLAKE3's key derivation mode (the library at hand has no BLAKE3), for the session keys of the
// 2022 Shadowsocks ciphers.
#pragma once

#include <string>
#include <string_view>

namespace quilo::datapath {

// derive_key(context, material) with out_len bytes of output.
std::string Blake3DeriveKey(std::string_view context, std::string_view material, size_t out_len);
// The plain hash of input with out_len bytes of output.
std::string Blake3Hash(std::string_view input, size_t out_len);

}  // namespace quilo::datapath
