/*
 * Seals and opens the VMess request and response headers and derives the keys for them. A client
 * builds a request with NewRequest and writes what SealRequest returns; the server passes the
 * fixed-size head to RequestOpener::OpenHead, reads as many bytes as it says, and gives those to
 * OpenHeader. The request carries the random body key and IV, from which both ends derive the
 * response keys, so SealResponse, OpenResponseLength and OpenResponse need just the Request.
 * Headers travel as a sealed length followed by the sealed header, which lets the reader know how
 * much to wait for.
 */
#include "proxyengine/vmess/vmess.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>

#include "base/crypto.h"
#include "base/random.h"
#include "base/secret.h"

namespace quilo::vmess {
namespace {

base::Error fail(std::string_view what) {
  return base::Wrap(ErrProtocol, "%w: " + std::string(what));
}

// Part of the protocol: both ends must mix in the same text or their command keys differ.
const std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
const std::string_view kKdfRoot = "VMess AEAD KDF";

// A view without ownership. The temporaries wrapped in it below, such as bytes(kdf16(...)), live
// until the end of the full call expression; storing the view in a variable first would leave it
// dangling.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

uint32_t crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : data) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// 32-bit FNV-1a: XOR first, then multiply, with the product wrapping modulo 2^32. It detects
// damage and is no authentication; that comes from the GCM tag around the header.
uint32_t fnv1a(std::span<const uint8_t> data) {
  uint32_t h = 0x811C9DC5;
  for (uint8_t b : data) {
    h ^= b;
    h *= 0x01000193;
  }
  return h;
}

// Big-endian, like the other numbers in these headers: 443 becomes 01 bb.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// A hash function of the nested derivation: SHA-256 at the root, HMAC of the one below it
// keyed by a path element above.
using HashFn = std::function<std::string(std::string_view)>;
constexpr size_t kBlock = 64;

// HMAC built over any hash function, including another HMAC, which a library call tied to a fixed
// digest could not express.
HashFn hmacOver(HashFn inner, std::string_view key) {
  std::string k(key);
  // A key longer than a block is first hashed, by the inner function and not by plain SHA-256; a
  // shorter one is filled with zeros.
  if (k.size() > kBlock) k = inner(k);
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5C);
  }
  // The closure owns its inner function and both pads, so it does not depend on the key view after
  // the return.
  return [inner = std::move(inner), ipad, opad](std::string_view m) {
    return inner(opad + inner(ipad + std::string(m)));
  };
}

// One AES-GCM seal or open with a 12-byte nonce and additional data.
base::Result<std::string> gcm(bool seal, std::span<const uint8_t> key,
                              std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                              std::span<const uint8_t> ad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  // Opening needs at least a whole tag, otherwise the subtraction below would wrap.
  if (!c || in.size() < (seal ? 0 : kTag)) return base::Fail(fail("sealed field too short"));
  const size_t n = seal ? in.size() : in.size() - kTag;
  std::string out(n + (seal ? kTag : 0), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // Additional data goes in before the text, with a null output: it is authenticated but not
  // encrypted. Responses have none and skip that step.
  if (EVP_CipherInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data(),
                        seal ? 1 : 0) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(c.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_CipherUpdate(c.get(), o, &len, in.data(), static_cast<int>(n)) != 1) {
    return base::Fail(fail("header cipher failed"));
  }
  if (seal) {
    // GCM encrypts without padding, so the final call adds no bytes and the tag can go directly at
    // o + n.
    if (EVP_CipherFinal_ex(c.get(), o + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + n) != 1) {
      return base::Fail(fail("header cipher failed"));
    }
    return out;
  }
  std::array<uint8_t, kTag> tag;
  // The input is const while the control call takes a mutable pointer, hence the copy.
  std::memcpy(tag.data(), in.data() + n, kTag);
  // The final call is where the tag is compared; until it succeeds the text in out is unproven and
  // is not returned.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_CipherFinal_ex(c.get(), o + n, &len) != 1) {
    return base::Fail(fail("header does not authenticate"));
  }
  return out;
}

// The first 16 of the 32 derived bytes, the size of an AES-128 key. Nonces are cut to 12 bytes in
// the same way by the callers.
std::string kdf16(std::string_view key, std::initializer_list<std::string_view> path) {
  return Kdf(key, path).substr(0, 16);
}

std::array<uint8_t, kAuthIdSize> aesBlock(std::span<const uint8_t> key, const uint8_t* in,
                                          bool encrypt) {
  std::array<uint8_t, kAuthIdSize> out{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  int len = 0;
  if (c && EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                             encrypt ? 1 : 0) == 1) {
    // With padding on, a decryption would hold back its last block, here the only one, and out
    // would not be filled by the update.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EVP_CipherUpdate(c.get(), out.data(), &len, in, kAuthIdSize);
  }
  return out;
}

std::string_view keyText(const Key16& k) { return text(k); }

// The request header's plaintext: everything the FNV hash covers, then the hash.
base::Result<std::string> encodeHeader(const Request& r) {
  auto pad = base::RandomBytes(1);
  if (!pad) return base::Fail(pad.error());
  // The low four bits give 0 to 15 bytes of padding, which is what fits in the half byte written
  // below.
  const uint8_t padding = static_cast<uint8_t>((*pad)[0]) & 0x0F;
  std::string h;
  h.push_back(static_cast<char>(kVersion));
  h.append(keyText(r.body_iv)).append(keyText(r.body_key));
  h.push_back(static_cast<char>(r.response_auth));
  h.push_back(static_cast<char>(r.option));
  // The padding length is the high half and the cipher the low half: padding 5 with cipher 3 is
  // 0x53.
  h.push_back(static_cast<char>(padding << 4 | static_cast<uint8_t>(r.security)));
  // A zero byte at offset 36; decodeHeader steps over it without looking at it.
  h.push_back('\0');
  h.push_back(static_cast<char>(r.command));
  put16(h, r.target.port);
  if (r.target.IsDomain()) {
    // The name's length has one byte; a longer name would be cut to a wrong length without this
    // check.
    if (r.target.domain.size() > 255) return base::Fail(fail("target name too long"));
    h.push_back(2);
    h.push_back(static_cast<char>(r.target.domain.size()));
    h.append(r.target.domain);
  } else if (r.target.ip.IsV4()) {
    h.push_back(1);
    h.append(text(std::span(r.target.ip.bytes()).first(4)));
  } else if (r.target.ip.IsV6()) {
    h.push_back(3);
    h.append(text(r.target.ip.bytes()));
  } else {
    return base::Fail(fail("target has no address"));
  }
  auto random = base::RandomBytes(padding);
  if (!random) return base::Fail(random.error());
  h.append(*random);
  // The hash is computed before put32 appends to h, so it covers everything up to itself.
  put32(h, fnv1a(bytes(h)));
  return h;
}

// Reads a request header's plaintext.
base::Result<Request> decodeHeader(std::span<const uint8_t> h) {
  // The address type sits at offset 40, so 41 bytes and the 4-byte checksum are the least that
  // make the fixed offsets below readable.
  if (h.size() < 41 + 4) return base::Fail(fail("request header too short"));
  // From here on body marks the end of the checked content; the address and the padding must stop
  // there and not run into the checksum.
  const size_t body = h.size() - 4;
  const uint32_t sum = uint32_t(h[body]) << 24 | uint32_t(h[body + 1]) << 16 |
                       uint32_t(h[body + 2]) << 8 | h[body + 3];
  if (fnv1a(h.first(body)) != sum) return base::Fail(fail("request header checksum"));
  if (h[0] != kVersion) return base::Fail(fail("request header version"));
  Request r;
  std::memcpy(r.body_iv.data(), &h[1], 16);
  std::memcpy(r.body_key.data(), &h[17], 16);
  r.response_auth = h[33];
  r.option = h[34];
  const uint8_t padding = h[35] >> 4;
  auto security = h[35] & 0x0F;
  // Checked before the cast, so that Security holds only the values 3 to 5.
  if (security < 3 || security > 5) return base::Fail(fail("body cipher not supported"));
  r.security = static_cast<Security>(security);
  if (h[37] != 1 && h[37] != 2) return base::Fail(fail("command not supported"));
  r.command = static_cast<Command>(h[37]);
  r.target.port = static_cast<uint16_t>(h[38] << 8 | h[39]);
  size_t at = 41;
  switch (h[40]) {
    case 1:
      if (body < at + 4) return base::Fail(fail("request header too short"));
      r.target.ip = base::IpAddress::V4({h[at], h[at + 1], h[at + 2], h[at + 3]});
      at += 4;
      break;
    case 3: {
      if (body < at + 16) return base::Fail(fail("request header too short"));
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &h[at], 16);
      r.target.ip = base::IpAddress::V6(a);
      at += 16;
      break;
    }
    case 2: {
      // The first test guards the length byte itself, the second the name it announces. A 12-byte
      // name starting at 41 needs body to be at least 54.
      if (body < at + 1 || body < at + 1 + h[at]) {
        return base::Fail(fail("request header too short"));
      }
      r.target.domain = std::string(text(h.subspan(at + 1, h[at])));
      if (r.target.domain.empty()) return base::Fail(fail("empty target name"));
      at += 1 + h[at];
      break;
    }
    default:
      return base::Fail(fail("address type"));
  }
  // Equality refuses both missing and surplus bytes: with that 12-byte name and padding 5, body
  // must be exactly 59.
  if (at + padding != body) return base::Fail(fail("request header length"));
  return r;
}

}  // namespace

// No text and "auto" both choose AES-128-GCM; other text has to be the name of a Security value.
std::optional<Security> SecurityOf(std::string_view t) {
  if (t.empty() || t == "auto") return Security::kAes128Gcm;
  return json::EnumValue<Security>(t);
}

// MD5 over the 16 raw id bytes, not their text form, followed by the salt. The result depends on
// the user alone, so it can be kept per account.
Key16 CmdKey(const base::Uuid& id) {
  std::string in(text(id.bytes));
  in.append(kCmdKeySalt);
  Key16 k{};
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), k.data(), &n, EVP_md5(), nullptr);
  return k;
}

// Builds one HMAC layer per path element around the root layer, then hashes key as the message.
// The order of the path matters. Each layer calls the one below twice, so a path of three elements
// costs 2^4 = 16 SHA-256 runs.
std::string Kdf(std::string_view key, std::initializer_list<std::string_view> path) {
  HashFn h = [](std::string_view m) { return base::Sha256(m); };
  h = hmacOver(std::move(h), kKdfRoot);
  for (std::string_view p : path) h = hmacOver(std::move(h), p);
  return h(key);
}

// The first half of a SHA-256. It is applied to the body key and the body IV alike, which gives
// the response its own pair without sending one.
Key16 ResponseKey(const Key16& request_key) {
  std::string d = base::Sha256(keyText(request_key));
  Key16 k;
  std::memcpy(k.data(), d.data(), 16);
  return k;
}

base::Result<Request> NewRequest(Security security, Command command, socks5::Address target) {
  Request r;
  // The keys and the response byte are fresh for each request; OpenResponse later expects that
  // byte back.
  if (RAND_bytes(r.body_iv.data(), 16) != 1 || RAND_bytes(r.body_key.data(), 16) != 1 ||
      RAND_bytes(&r.response_auth, 1) != 1) {
    return base::Fail(fail("no random keys"));
  }
  r.security = security;
  r.command = command;
  r.target = std::move(target);
  // Without a body cipher the option is set to exactly these two flags, so lengths are masked but
  // chunks carry no padding.
  if (security == Security::kNone) r.option = kOptionChunkStream | kOptionChunkMasking;
  return r;
}

base::Result<std::string> SealRequest(const Request& r, const Key16& cmd_key, int64_t now) {
  auto header = encodeHeader(r);
  if (!header) return base::Fail(header.error());
  const std::string_view key = keyText(cmd_key);
  std::array<uint8_t, kAuthIdSize> plain{};
  // The authentication id holds the time in 8 big-endian bytes, 4 random bytes and a CRC-32 of
  // those 12. The random part makes two requests of the same second differ.
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(uint64_t(now) >> (56 - 8 * i));
  if (RAND_bytes(plain.data() + 8, 4) != 1) return base::Fail(fail("no random auth id"));
  const uint32_t c = crc32(std::span(plain).first(12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
  // Encrypted as a single block under a key derived from the user's, which lets the server
  // recognise the user before it knows anything else.
  const auto auth = aesBlock(bytes(kdf16(key, {"AES Auth ID Encryption"})), plain.data(), true);
  std::array<uint8_t, kNonceSize> nonce;
  if (RAND_bytes(nonce.data(), kNonceSize) != 1) return base::Fail(fail("no random nonce"));
  // The id and the nonce enter every derivation below, so the header keys belong to this one
  // request. Both are views and need auth and nonce to stay alive.
  const std::string_view a = text(auth), n = text(nonce);
  std::string length;
  // The length without the tag; OpenHead adds it. The longest header is 41 + 256 + 15 + 4 = 316
  // bytes, well within 16 bits.
  put16(length, static_cast<uint16_t>(header->size()));
  auto sealed_length = gcm(true, bytes(kdf16(key, {"VMess Header AEAD Key_Length", a, n})),
                           bytes(Kdf(key, {"VMess Header AEAD Nonce_Length", a, n}).substr(0, 12)),
                           bytes(length), auth);
  auto sealed =
      gcm(true, bytes(kdf16(key, {"VMess Header AEAD Key", a, n})),
          bytes(Kdf(key, {"VMess Header AEAD Nonce", a, n}).substr(0, 12)), bytes(*header), auth);
  // The plaintext holds the body key and IV, so it is wiped before the results are checked and no
  // return can skip it.
  base::Wipe(*header);
  if (!sealed_length || !sealed) return base::Fail(fail("header cipher failed"));
  // The first three parts have fixed sizes and together form the head that OpenHead takes.
  return std::string(a) + *sealed_length + std::string(n) + *sealed;
}

base::Result<size_t> RequestOpener::OpenHead(std::span<const uint8_t> head) {
  if (head.size() != kAuthIdSize + kSealedLengthSize + kNonceSize) {
    return base::Fail(fail("request head size"));
  }
  const std::string_view key = keyText(cmd_key_);
  std::memcpy(auth_id_.data(), head.data(), kAuthIdSize);
  // Under another user's key this gives unrelated bytes, and the CRC below fails except by a
  // chance of 1 in 2^32. That is how a key is told to be the wrong one.
  const auto plain =
      aesBlock(bytes(kdf16(key, {"AES Auth ID Encryption"})), auth_id_.data(), false);
  const uint32_t c =
      uint32_t(plain[12]) << 24 | uint32_t(plain[13]) << 16 | uint32_t(plain[14]) << 8 | plain[15];
  if (crc32(std::span(plain).first(12)) != c) return base::Fail(fail("authentication id"));
  int64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  // Both ends of the window are accepted: a time exactly kMaxSkewSeconds away still passes.
  if (t < now_ - kMaxSkewSeconds || t > now_ + kMaxSkewSeconds) {
    return base::Fail(fail("authentication id out of time"));
  }
  // Kept in the object, like auth_id_, because OpenHeader derives its keys from both.
  std::memcpy(nonce_.data(), head.data() + kAuthIdSize + kSealedLengthSize, kNonceSize);
  const std::string_view a = text(auth_id_), n = text(nonce_);
  auto length = gcm(false, bytes(kdf16(key, {"VMess Header AEAD Key_Length", a, n})),
                    bytes(Kdf(key, {"VMess Header AEAD Nonce_Length", a, n}).substr(0, 12)),
                    head.subspan(kAuthIdSize, kSealedLengthSize), auth_id_);
  if (!length) return base::Fail(length.error());
  // The sealed header's size including its tag, that is, how many bytes to read and pass to
  // OpenHeader.
  return (static_cast<uint8_t>((*length)[0]) << 8 | static_cast<uint8_t>((*length)[1])) + kTag;
}

// Call after a successful OpenHead on the same object, with exactly the number of bytes it
// returned. The head's id is the additional data, so a header joined to another head does not
// open.
base::Result<Request> RequestOpener::OpenHeader(std::span<const uint8_t> sealed) {
  const std::string_view key = keyText(cmd_key_);
  const std::string_view a = text(auth_id_), n = text(nonce_);
  auto header =
      gcm(false, bytes(kdf16(key, {"VMess Header AEAD Key", a, n})),
          bytes(Kdf(key, {"VMess Header AEAD Nonce", a, n}).substr(0, 12)), sealed, auth_id_);
  if (!header) return base::Fail(header.error());
  auto r = decodeHeader(bytes(*header));
  // Wiped whether or not the decoding succeeded; the Request has its own copies of the keys.
  base::Wipe(*header);
  return r;
}

base::Result<std::string> SealResponse(const Request& r) {
  const Key16 key = ResponseKey(r.body_key), iv = ResponseKey(r.body_iv);
  // Four bytes: the request's response byte, then three zeros. The explicit list matters, since a
  // string literal would end at the first zero.
  std::string header = {static_cast<char>(r.response_auth), 0, 0, 0};
  std::string length;
  put16(length, static_cast<uint16_t>(header.size()));
  // Key and nonce both come from the request's random values, so neither is sent, and the same
  // request gives the same sealed bytes.
  auto sealed_length =
      gcm(true, bytes(kdf16(keyText(key), {"AEAD Resp Header Len Key"})),
          bytes(Kdf(keyText(iv), {"AEAD Resp Header Len IV"}).substr(0, 12)), bytes(length), {});
  auto sealed =
      gcm(true, bytes(kdf16(keyText(key), {"AEAD Resp Header Key"})),
          bytes(Kdf(keyText(iv), {"AEAD Resp Header IV"}).substr(0, 12)), bytes(header), {});
  if (!sealed_length || !sealed) return base::Fail(fail("response cipher failed"));
  return *sealed_length + *sealed;
}

base::Result<size_t> OpenResponseLength(const Request& r, std::span<const uint8_t> sealed) {
  const Key16 key = ResponseKey(r.body_key), iv = ResponseKey(r.body_iv);
  auto length = gcm(false, bytes(kdf16(keyText(key), {"AEAD Resp Header Len Key"})),
                    bytes(Kdf(keyText(iv), {"AEAD Resp Header Len IV"}).substr(0, 12)), sealed, {});
  // Tells how many bytes to pass to OpenResponse. A failure here means damaged bytes or an answer
  // sealed for another request's keys.
  if (!length) return base::Fail(fail("response header does not authenticate"));
  return (static_cast<uint8_t>((*length)[0]) << 8 | static_cast<uint8_t>((*length)[1])) + kTag;
}

base::Error OpenResponse(const Request& r, std::span<const uint8_t> sealed) {
  const Key16 key = ResponseKey(r.body_key), iv = ResponseKey(r.body_iv);
  auto header = gcm(false, bytes(kdf16(keyText(key), {"AEAD Resp Header Key"})),
                    bytes(Kdf(keyText(iv), {"AEAD Resp Header IV"}).substr(0, 12)), sealed, {});
  if (!header) return fail("response header does not authenticate");
  // The size is tested first so that the index is valid. The echoed byte ties the answer to this
  // request; the three bytes after it are not looked at.
  if (header->size() < 4 || static_cast<uint8_t>((*header)[0]) != r.response_auth) {
    return fail("response header does not answer the request");
  }
  return {};
}

}  // namespace quilo::vmess
