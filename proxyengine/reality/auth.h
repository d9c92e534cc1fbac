// The Reality proof: how a client shows that it knows the server's Reality public key, and how
// the server's certificate is bound to that proof. Shared by the client and the test peer.
//
// Layout (all integers big-endian):
//   shared    = X25519(client key share's private key, server's Reality public key)
//             = X25519(server's Reality private key, client's key share)
//   auth key  = HKDF-SHA256(salt = client random[0..20), ikm = shared,
//                           info = "quilo reality auth key"), 32 bytes
//   claim     = 16 bytes: version (1 byte, kClaimVersion), 3 bytes zero, Unix time in seconds
//               (4 bytes), short id (8 bytes, left-aligned, zero-padded)
//   session id = AES-256-GCM(key = auth key, nonce = client random[20..32), plaintext = claim,
//               aad = the ClientHello handshake message with its 32 session id bytes zero):
//               16 bytes of ciphertext, then the 16-byte tag
//   binding   = HMAC-SHA256(auth key, "quilo reality certificate" || DER SubjectPublicKeyInfo
//               of the certificate's key), carried in the leaf certificate as the value of the
//               non-critical extension kBindingOid, DER-encoded as an OCTET STRING of 32 bytes
//
// The server opens the session id with its private key; one that does not open, names another
// version, a time outside its window or an unknown short id is not a Reality client, and its
// connection goes on, untouched, to the camouflage site. For one that opens, the server answers
// with a fresh certificate carrying the binding; its CertificateVerify proves it holds that
// certificate's key, and the binding proves it holds the Reality private key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::reality {

// A session id that does not open under the key (or has another size).
inline const base::Error ErrSealed = base::Error::New("reality session id does not open");

inline constexpr uint8_t kClaimVersion = 1;
inline constexpr size_t kAuthKeySize = 32;
inline constexpr size_t kBindingSize = 32;
// The certificate extension that carries the binding (an OID of the UUID arc 2.25).
inline constexpr std::string_view kBindingOid = "2.25.56653336294057628468897646815791637826";

struct Claim {
  uint8_t version = kClaimVersion;
  uint32_t unix_time = 0;
  std::string short_id;  // 8 bytes once opened (zero-padded); 0 to 8 when sealing
};

// X25519 of a 32-byte private key and a 32-byte public key; ErrOptions for other sizes, and for
// a public key of small order (an all-zero result).
base::Result<std::string> X25519(std::string_view private_key, std::string_view public_key);

// The auth key of an X25519 result and the hello's 32-byte random.
base::Result<std::string> AuthKey(std::string_view shared, std::string_view client_random);

// The 32-byte session id for claim; hello is the ClientHello message with the session id zero.
base::Result<std::string> SealSessionId(std::string_view auth_key, std::string_view client_random,
                                        const Claim& claim, std::string_view hello);
// The claim inside session_id; hello as sent, with the session id bytes at session_id_offset
// (they are taken as zero for the check). ErrSealed when it does not open.
base::Result<Claim> OpenSessionId(std::string_view auth_key, std::string_view client_random,
                                  std::string_view hello, size_t session_id_offset);

// The binding of a certificate key (its DER SubjectPublicKeyInfo) to the auth key.
std::string CertificateBinding(std::string_view auth_key, std::string_view spki_der);

// A short id padded to the 8 bytes a claim carries.
std::string PaddedShortId(std::string_view short_id);

}  // namespace quilo::reality
