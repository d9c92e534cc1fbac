/*
 * Derives a time-bound key from a password and uses it to seal outgoing segments and open incoming
 * ones. A sealer and the opener at the other end each keep their own nonce and must step it alike:
 * once for the metadata, once more when there is a payload, not for padding. A server starts
 * without knowing the key, so it reads the head with ReadFirstSegmentHead, tries keys on it with
 * OpenFirstSegment, and hands the nonce and metadata of the match to a SegmentOpener, which goes
 * on with that segment's body.
 */
#include "proxyengine/mierumux/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "base/random.h"

namespace quilo::mierumux {
namespace {

// Borrows the caller's bytes without copying, so the view must not outlive them.
std::string_view view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view view(const std::array<uint8_t, kNonceSize>& nonce) {
  return {reinterpret_cast<const char*>(nonce.data()), nonce.size()};
}

// Fills from the last byte to the front: 300 in 2 bytes becomes 0x01 0x2c. Higher bytes that do
// not fit are dropped, so the width has to suit the value.
void putBig(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

uint64_t getBig(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// Relies on the numbering of SegmentType: client types are odd, server types even. A new type has
// to keep to that, or DecodeMetadata would accept it from the wrong side.
bool sentBy(SegmentType type, Side side) {
  const bool from_client = static_cast<uint8_t>(type) % 2 == 1;
  return from_client == (side == Side::kClient);
}

bool carriesPayload(SegmentType type) {
  return type == SegmentType::kOpenRequest || type == SegmentType::kClientData ||
         type == SegmentType::kServerData;
}

}  // namespace

base::Secret HashedPassword(std::string_view user, const base::Secret& password) {
  std::string input = password.Reveal();
  // The zero byte marks the boundary: without it, password "ab" with user "c" and password "a"
  // with user "bc" would hash the same input.
  input.push_back('\0');
  input.append(user);
  base::Secret out(base::Sha256(input));
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

int64_t TimeSlot(base::WallTime now) {
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t half = kSaltSeconds / 2;
  // Adding half a slot turns rounding down into rounding to the nearest: 59 s becomes 119 and
  // gives slot 0, 60 s becomes 120 and gives slot 120.
  const int64_t shifted = seconds + half;
  int64_t slot = shifted / kSaltSeconds;
  // Division truncates towards zero, so a negative remainder means the quotient is one too high:
  // -61 s shifts to -1, divides to 0 and is lowered to -1, slot -120.
  if (shifted % kSaltSeconds < 0) --slot;  // floor for times before 1970
  return slot * kSaltSeconds;
}

base::Secret DeriveKey(const base::Secret& hashed_password, int64_t slot) {
  uint8_t be[8];
  // Both ends must hash the same eight bytes, so the byte order is fixed and not left to the
  // machine.
  putBig(be, static_cast<uint64_t>(slot), 8);
  const std::string salt = base::Sha256(std::string_view(reinterpret_cast<char*>(be), 8));
  std::string key(32, '\0');
  const std::string& pass = hashed_password.Reveal();
  // PBKDF2 over SHA-256 fails only when OpenSSL itself cannot run; a zero key then opens
  // nothing the peer sealed, so the underlay fails at its first segment.
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPbkdf2Rounds, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    std::fill(key.begin(), key.end(), '\0');
  }
  base::Secret out(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& metadata) {
  // Zeroed first, so bytes 9 to 31, which no field fills, go out as zeros; DecodeMetadata does not
  // look at them.
  std::array<uint8_t, kMetadataSize> out{};
  out[0] = static_cast<uint8_t>(metadata.type);
  out[1] = metadata.status;
  putBig(&out[2], metadata.session, 4);
  putBig(&out[6], metadata.payload_length, 2);
  out[8] = metadata.padding_length;
  return out;
}

base::Result<Metadata> DecodeMetadata(std::span<const uint8_t> bytes, Side reader) {
  if (bytes.size() != kMetadataSize) return base::Fail(ErrSegmentLength);
  const uint8_t type = bytes[0];
  // Comes before the cast, so that the checks below deal with named segment types only.
  if (type < 1 || type > 6) return base::Fail(ErrSegmentType);
  Metadata m;
  m.type = static_cast<SegmentType>(type);
  m.status = bytes[1];
  m.session = static_cast<uint32_t>(getBig(&bytes[2], 4));
  m.payload_length = static_cast<uint16_t>(getBig(&bytes[6], 2));
  m.padding_length = bytes[8];
  // A server as reader refuses the even types here and a client the odd ones, so an end does not
  // accept its own segments sent back to it.
  if (sentBy(m.type, reader) || m.session == 0) return base::Fail(ErrSegmentType);
  // Also bounds what readBody allocates for a decoded segment: 16384 bytes plus the 16-byte tag.
  if (m.payload_length > kMaxPayload) return base::Fail(ErrSegmentLength);
  if (!carriesPayload(m.type) && m.payload_length != 0) return base::Fail(ErrSegmentLength);
  const bool data = m.type == SegmentType::kClientData || m.type == SegmentType::kServerData;
  if (data && m.payload_length == 0) return base::Fail(ErrSegmentLength);
  return m;
}

void NextNonce(std::array<uint8_t, kNonceSize>& nonce) {
  // Carries from the last byte: an ending of 00 ff becomes 01 00, because a byte that wraps to
  // zero passes the increment on. With all 24 bytes at 0xff the nonce wraps to zeros.
  for (size_t i = kNonceSize; i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

base::Result<SegmentSealer> SegmentSealer::New(base::Secret key) {
  auto bytes = base::RandomBytes(kNonceSize);
  if (!bytes) return base::Fail(bytes.error());
  std::array<uint8_t, kNonceSize> nonce{};
  std::memcpy(nonce.data(), bytes->data(), kNonceSize);
  return SegmentSealer(std::move(key), nonce);
}

base::Result<std::string> SegmentSealer::Seal(Metadata metadata, std::span<const uint8_t> payload) {
  auto pad = base::RandomBytes(1);
  if (!pad) return base::Fail(pad.error());
  // Large segments already hide their size well; keep their padding short.
  uint8_t padding = static_cast<uint8_t>((*pad)[0]);
  // A random byte of 200 stays 200 for a 1024-byte payload but becomes 200 % 32 = 8 for one of
  // 1025 bytes.
  if (payload.size() > 1024) padding %= 32;
  return SealPadded(metadata, payload, padding);
}

base::Result<std::string> SegmentSealer::SealPadded(Metadata metadata,
                                                    std::span<const uint8_t> payload,
                                                    uint8_t padding) {
  if (payload.size() > kMaxPayload) return base::Fail(ErrSegmentLength);
  metadata.payload_length = static_cast<uint16_t>(payload.size());
  metadata.padding_length = padding;
  std::string out;
  out.reserve(kNonceSize + kSealedMetadataSize + payload.size() + kTagSize + padding);
  // Must go out before the first NextNonce, because the peer opens this segment's metadata with
  // exactly this value.
  if (!sent_nonce_) out.append(view(nonce_));
  const auto head = EncodeMetadata(metadata);
  auto sealed = base::XChaCha20Poly1305Seal(key_.Reveal(), view(nonce_), view(head));
  if (!sealed) return base::Fail(sealed.error());
  // The payload must not reuse the metadata's nonce under the same key. The peer steps at the
  // matching points in readMetadata and readBody.
  NextNonce(nonce_);
  out.append(*sealed);
  // An empty payload gets no sealed part, not even a tag, and no nonce step; the opener decides
  // the same way from payload_length.
  if (!payload.empty()) {
    auto body = base::XChaCha20Poly1305Seal(key_.Reveal(), view(nonce_), view(payload));
    if (!body) return base::Fail(body.error());
    NextNonce(nonce_);
    out.append(*body);
  }
  if (padding > 0) {
    auto bytes = base::RandomBytes(padding);
    if (!bytes) return base::Fail(bytes.error());
    out.append(*bytes);
  }
  // Set last, so that when a first call fails, the next one still sends the nonce, at the value it
  // has by then.
  sent_nonce_ = true;
  return out;
}

// Loops because one read may return fewer bytes than asked for. A read of 0 is taken as the end of
// the stream, and got tells the caller whether that came at a boundary or midway.
ReadOutcome ReadFully(lifetime::Connection& conn, std::span<uint8_t> buf) {
  ReadOutcome out;
  while (out.got < buf.size()) {
    auto n = conn.Read(buf.subspan(out.got));
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.got += *n;
  }
  return out;
}

namespace {

// Fills buf or reports why not: nullopt when every byte came, else the error to give.
std::optional<base::Error> fill(lifetime::Connection& conn, std::span<uint8_t> buf) {
  ReadOutcome r = ReadFully(conn, buf);
  if (r.err) return r.err;
  // Callers use this inside a segment, so an end before the first byte of buf is truncation too.
  if (r.got < buf.size()) return ErrSegmentTruncated;
  return std::nullopt;
}

}  // namespace

SegmentOpener::SegmentOpener(base::Secret key, Side reader, std::array<uint8_t, kNonceSize> nonce,
                             Metadata first)
    : key_(std::move(key)), reader_(reader), nonce_(nonce), have_nonce_(true), pending_(first) {
  // The given nonce was spent on the first metadata, so the body needs the next one.
  NextNonce(nonce_);
}

base::Result<std::optional<Metadata>> SegmentOpener::readMetadata(lifetime::Connection& conn) {
  // Tells two ends apart when no sealed byte arrives: right after a fresh nonce the stream is
  // truncated, between segments it is a clean end.
  bool began = false;
  if (!have_nonce_) {
    ReadOutcome r = ReadFully(conn, nonce_);
    if (r.err) return base::Fail(r.err);
    if (r.got == 0) return std::optional<Metadata>();
    if (r.got < kNonceSize) return base::Fail(ErrSegmentTruncated);
    have_nonce_ = true;
    began = true;
  }
  std::array<uint8_t, kSealedMetadataSize> sealed{};
  ReadOutcome r = ReadFully(conn, sealed);
  if (r.err) return base::Fail(r.err);
  if (r.got == 0 && !began) return std::optional<Metadata>();
  if (r.got < sealed.size()) return base::Fail(ErrSegmentTruncated);
  auto plain = base::XChaCha20Poly1305Open(key_.Reveal(), view(nonce_), view(sealed));
  if (!plain) return base::Fail(ErrSegmentOpen);
  NextNonce(nonce_);
  auto metadata = DecodeMetadata(
      std::span(reinterpret_cast<const uint8_t*>(plain->data()), plain->size()), reader_);
  if (!metadata) return base::Fail(metadata.error());
  return std::optional<Metadata>(*metadata);
}

base::Result<Segment> SegmentOpener::readBody(lifetime::Connection& conn,
                                              const Metadata& metadata) {
  Segment segment{metadata, {}};
  if (metadata.payload_length > 0) {
    std::string sealed(metadata.payload_length + kTagSize, '\0');
    if (auto err =
            fill(conn, std::span(reinterpret_cast<uint8_t*>(sealed.data()), sealed.size()))) {
      return base::Fail(*err);
    }
    // The tag is checked before any payload byte is handed on, and the nonce moves only after the
    // open succeeds.
    auto plain = base::XChaCha20Poly1305Open(key_.Reveal(), view(nonce_), sealed);
    if (!plain) return base::Fail(ErrSegmentOpen);
    NextNonce(nonce_);
    segment.payload = std::move(*plain);
  }
  if (metadata.padding_length > 0) {
    // Read and thrown away: left in the stream, these bytes would be taken for the next segment's
    // sealed metadata. A one-byte length cannot exceed the 255-byte array.
    std::array<uint8_t, kMaxPadding> padding{};
    if (auto err = fill(conn, std::span(padding.data(), metadata.padding_length))) {
      return base::Fail(*err);
    }
  }
  return segment;
}

base::Result<std::optional<Segment>> SegmentOpener::Read(lifetime::Connection& conn) {
  Metadata metadata;
  if (pending_) {
    metadata = *pending_;
    // Cleared before the body is read, so the given metadata serves one segment and later calls
    // read theirs from conn.
    pending_.reset();
  } else {
    auto head = readMetadata(conn);
    if (!head) return base::Fail(head.error());
    if (!*head) return std::optional<Segment>();
    metadata = **head;
  }
  auto segment = readBody(conn, metadata);
  if (!segment) return base::Fail(segment.error());
  return std::optional<Segment>(std::move(*segment));
}

base::Result<std::optional<FirstSegmentHead>> ReadFirstSegmentHead(lifetime::Connection& conn) {
  FirstSegmentHead head;
  ReadOutcome r = ReadFully(conn, head.nonce);
  if (r.err) return base::Fail(r.err);
  if (r.got == 0) return std::optional<FirstSegmentHead>();
  if (r.got < kNonceSize) return base::Fail(ErrSegmentTruncated);
  if (auto err = fill(conn, head.sealed)) return base::Fail(*err);
  return std::optional<FirstSegmentHead>(head);
}

// Reads nothing from a connection and leaves head unchanged, so the same head can be tried with
// one key after another. ErrSegmentOpen means the key did not fit; an error from DecodeMetadata
// means it did, but the contents were refused.
base::Result<Metadata> OpenFirstSegment(const base::Secret& key, const FirstSegmentHead& head) {
  auto plain = base::XChaCha20Poly1305Open(key.Reveal(), view(head.nonce), view(head.sealed));
  if (!plain) return base::Fail(ErrSegmentOpen);
  return DecodeMetadata(std::span(reinterpret_cast<const uint8_t*>(plain->data()), plain->size()),
                        Side::kServer);
}

std::string FramePacket(std::span<const uint8_t> packet) {
  std::string out(2, '\0');
  // The size has to fit in the two length bytes, which do not count themselves.
  putBig(reinterpret_cast<uint8_t*>(out.data()), packet.size(), 2);
  out.append(view(packet));
  return out;
}

}  // namespace quilo::mierumux
