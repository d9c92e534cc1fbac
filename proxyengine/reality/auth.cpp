/*
 * Builds and checks the proof that ties a Reality client to a server key. X25519 gives both ends
 * the same shared secret, AuthKey turns it into a key for one hello, and that key then seals or
 * opens the claim in the session id and makes the certificate binding. The two ends have to cut
 * the client random and the claim in exactly the same way, so the sizes and labels below are part
 * of the wire format. The functions keep no state; the parsers and key helpers at the end prepare
 * their inputs.
 */
#include "proxyengine/reality/auth.h"

#include "base/crypto_wg.h"
#include "base/encoding.h"
#include "proxyengine/reality/crypto.h"
#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"

namespace quilo::reality {
namespace {

constexpr std::string_view kAuthInfo = "quilo reality auth key";
constexpr std::string_view kBindingLabel = "quilo reality certificate";
constexpr size_t kSaltSize = 20;
constexpr size_t kNonceSize = 12;
constexpr size_t kClaimSize = 16;
constexpr size_t kTagSize = 16;

// In a ClientHello message the id follows 4 bytes of header, 2 of version, 32 of random and 1 of
// length, so offset 39 blanks bytes 39 to 70. The length must stay the same, since the copy has to
// equal what the sender authenticated.
std::string helloWithZeroId(std::string_view hello, size_t offset) {
  std::string aad(hello);
  if (offset + kSessionIdSize <= aad.size()) aad.replace(offset, kSessionIdSize, kSessionIdSize, 0);
  return aad;
}

}  // namespace

// Serves two exchanges: with the server's Reality key it leads to the auth key, and with the
// server's key share it gives the TLS handshake secret.
base::Result<std::string> X25519(std::string_view private_key, std::string_view public_key) {
  if (private_key.size() != kKeySize || public_key.size() != kKeySize) {
    return base::Fail(base::Wrap(ErrOptions, "%w: an X25519 key is not 32 bytes"));
  }
  auto priv = base::X25519PrivateKeyFromBytes(private_key);
  if (!priv) return base::Fail(base::Join({ErrOptions, priv.error()}));
  // A result of all zeros (a public key of small order) is refused.
  auto shared = base::X25519SharedSecret(*priv, public_key);
  if (!shared) return base::Fail(base::Join({ErrOptions, shared.error()}));
  return shared->Reveal();
}

base::Result<std::string> AuthKey(std::string_view shared, std::string_view client_random) {
  if (client_random.size() != kRandomSize) return base::Fail(ErrOptions);
  // The first 20 bytes of the random are the salt and the other 12 the AEAD nonce (20 + 12 = 32),
  // so one random feeds both without overlap.
  return Hkdf(Hash::kSha256, client_random.substr(0, kSaltSize), shared, kAuthInfo, kAuthKeySize);
}

// Cuts at 8 bytes, then fills with zeros: ab becomes ab 00 00 00 00 00 00 00. Short ids that
// differ only in trailing zero bytes are therefore equal in a claim.
std::string PaddedShortId(std::string_view short_id) {
  std::string out(short_id.substr(0, kMaxShortIdSize));
  out.resize(kMaxShortIdSize, '\0');
  return out;
}

base::Result<std::string> SealSessionId(std::string_view auth_key, std::string_view client_random,
                                        const Claim& claim, std::string_view hello) {
  if (client_random.size() != kRandomSize || claim.short_id.size() > kMaxShortIdSize) {
    return base::Fail(ErrOptions);
  }
  std::string plain(kClaimSize, '\0');
  plain[0] = static_cast<char>(claim.version);
  // Most significant byte first: 1700000000 is 0x6553F100, so plain[4] to plain[7] become 65 53 F1
  // 00.
  for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<char>(claim.unix_time >> (24 - 8 * i));
  plain.replace(8, kMaxShortIdSize, PaddedShortId(claim.short_id));
  return AeadSeal(Aead::kAes256Gcm, auth_key, client_random.substr(kSaltSize, kNonceSize), plain,
                  hello);
}

base::Result<Claim> OpenSessionId(std::string_view auth_key, std::string_view client_random,
                                  std::string_view hello, size_t session_id_offset) {
  if (client_random.size() != kRandomSize || session_id_offset + kSessionIdSize > hello.size()) {
    return base::Fail(ErrSealed);
  }
  std::string_view sealed = hello.substr(session_id_offset, kSessionIdSize);
  // The whole hello is authenticated, so a change to any byte outside the session id makes this
  // fail just as a wrong key does.
  auto plain = AeadOpen(Aead::kAes256Gcm, auth_key, client_random.substr(kSaltSize, kNonceSize),
                        sealed, helloWithZeroId(hello, session_id_offset));
  if (!plain || plain->size() != kClaimSize) return base::Fail(ErrSealed);
  static_assert(kClaimSize + kTagSize == kSessionIdSize);
  Claim claim;
  claim.version = static_cast<uint8_t>((*plain)[0]);
  claim.unix_time = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast matters where char is signed: without it a byte such as 0xF1 would extend to
    // 0xFFFFFFF1 and overwrite the higher bytes already gathered.
    claim.unix_time = (claim.unix_time << 8) | static_cast<uint8_t>((*plain)[4 + i]);
  }
  claim.short_id = plain->substr(8, kMaxShortIdSize);
  return claim;
}

// The auth key depends on the client random, so a binding holds for one hello and one certificate
// key.
std::string CertificateBinding(std::string_view auth_key, std::string_view spki_der) {
  std::string message(kBindingLabel);
  message += spki_der;
  return Hmac(Hash::kSha256, auth_key, message);
}

// 32 bytes make 43 characters of unpadded base64url.
base::Result<std::string> ParsePublicKey(std::string_view text) {
  auto key = base::Base64Decode(text, base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
  if (!key || key->size() != kKeySize) {
    return base::Fail(base::Wrap(ErrOptions, "%w: the public key is not 32 bytes in base64url"));
  }
  return *key;
}

base::Result<std::string> ParseShortId(std::string_view text) {
  auto id = base::HexDecode(text);
  if (!id || id->size() > kMaxShortIdSize) {
    return base::Fail(base::Wrap(ErrOptions, "%w: the short id is not hex of at most 8 bytes"));
  }
  return *id;
}

base::Result<KeyPair> GenerateKeyPair() {
  auto priv = base::X25519GeneratePrivateKey();
  if (!priv) return base::Fail(base::Join({ErrOptions, priv.error()}));
  auto pub = base::X25519PublicKey(*priv);
  if (!pub) return base::Fail(base::Join({ErrOptions, pub.error()}));
  return KeyPair{priv->Reveal(), *pub};
}

base::Result<std::string> PublicKeyOf(std::string_view private_key) {
  auto priv = base::X25519PrivateKeyFromBytes(private_key);
  if (!priv) return base::Fail(base::Join({ErrOptions, priv.error()}));
  auto pub = base::X25519PublicKey(*priv);
  if (!pub) return base::Fail(base::Join({ErrOptions, pub.error()}));
  return *pub;
}

}  // namespace quilo::reality
