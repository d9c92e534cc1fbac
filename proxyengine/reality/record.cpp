/*
 * Turns the bytes a server sends into TLS records, then handshake messages, then plain structs. A
 * caller feeds RecordReader, passes the bodies of handshake records to MessageReader, and hands
 * each message's body to the parser for its type. Both readers keep unread bytes between calls,
 * while the parsers hold no state. Malformed input comes back as an ErrRecord error, and an empty
 * optional from a reader only means that more bytes are needed.
 */
#include "proxyengine/reality/record.h"

#include <unordered_set>

#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"
#include "proxyengine/reality/wire.h"

namespace quilo::reality {
namespace {

// The reason is joined into the format string itself, so callers here pass only fixed text and
// decimal numbers.
base::Error malformed(const std::string& why) { return base::Wrap(ErrRecord, "%w: " + why); }

// ParseServerHello compares a hello's whole random with these bytes to tell a retry request from
// an ordinary hello.
constexpr uint8_t kRetryRandom[] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

}  // namespace

base::Result<std::optional<Record>> RecordReader::Next() {
  // Once a header is bad there is no way to find the next record boundary, so the failure is
  // permanent.
  if (failed_) return base::Fail(malformed("after an earlier fault"));
  if (buffered() < kRecordHeaderSize) return std::optional<Record>();
  const auto* h = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  // The length is big-endian: bytes 0x01 0x02 give 258.
  const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
  if (h[0] < 20 || h[0] > 23 || h[1] != 3) {
    failed_ = true;
    return base::Fail(malformed("record header"));
  }
  // Checked before waiting for the body, so an oversized length fails at once instead of buffering
  // towards it.
  if (len > kMaxCiphertext) {
    failed_ = true;
    return base::Fail(malformed("record of " + std::to_string(len) + " bytes"));
  }
  if (buffered() < kRecordHeaderSize + len) return std::optional<Record>();
  // Header and body are copied out here because the erase below invalidates h and shifts the
  // buffer.
  Record r{static_cast<ContentType>(h[0]), buf_.substr(pos_, kRecordHeaderSize),
           buf_.substr(pos_ + kRecordHeaderSize, len)};
  pos_ += kRecordHeaderSize + len;
  // Erasing only when the buffer is drained or over 64 KiB is consumed avoids moving the remaining
  // bytes after every record.
  if (pos_ == buf_.size() || pos_ > 64 * 1024) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return std::optional<Record>(std::move(r));
}

base::Result<std::optional<Message>> MessageReader::Next() {
  const size_t have = buf_.size() - pos_;
  if (have < 4) return std::optional<Message>();
  const auto* h = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
  const size_t len = static_cast<size_t>(h[1]) << 16 | static_cast<size_t>(h[2]) << 8 | h[3];
  // There is no failure flag here: pos_ stays put, so a later call meets the same header and fails
  // again.
  if (len > kMaxHandshakeMessage) {
    return base::Fail(malformed("handshake message of " + std::to_string(len) + " bytes"));
  }
  if (have < 4 + len) return std::optional<Message>();
  Message m{static_cast<HandshakeType>(h[0]), buf_.substr(pos_, 4 + len)};
  pos_ += 4 + len;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<Message>(std::move(m));
}

base::Result<ServerHello> ParseServerHello(std::string_view body) {
  WireReader r(body);
  ServerHello sh;
  auto version = r.U16();
  auto random = r.Bytes(kRandomSize);
  auto id = r.Vector(1);
  auto suite = r.U16();
  auto compression = r.U8();
  if (!version || !random || !id || id->size() > kSessionIdSize || !suite || !compression) {
    return base::Fail(malformed("server hello"));
  }
  sh.legacy_version = *version;
  sh.random = std::string(*random);
  // Must be set before the extensions are read, since it decides the layout expected of key_share.
  sh.retry = sh.random == std::string_view(reinterpret_cast<const char*>(kRetryRandom), 32);
  sh.session_id = std::string(*id);
  sh.cipher_suite = *suite;
  sh.compression = *compression;
  if (r.empty()) return sh;  // an older server's hello without extensions
  auto exts = r.Vector(2);
  if (!exts || !r.empty()) return base::Fail(malformed("server hello extensions"));
  WireReader er(*exts);
  std::unordered_set<uint16_t> seen;
  while (!er.empty()) {
    auto type = er.U16();
    auto data = er.Vector(2);
    // A repeated extension type is an error, even for types that are otherwise ignored.
    if (!type || !data || !seen.insert(*type).second) {
      return base::Fail(malformed("server hello extension"));
    }
    WireReader d(*data);
    if (*type == 43) {  // supported_versions
      auto v = d.U16();
      if (!v || !d.empty()) return base::Fail(malformed("supported_versions"));
      sh.selected_version = *v;
    } else if (*type == 51) {  // key_share
      auto group = d.U16();
      if (!group) return base::Fail(malformed("key_share"));
      sh.key_share_group = *group;
      // A retry request names only the group it wants; an ordinary hello also carries the server's
      // key.
      if (!sh.retry) {
        auto key = d.Vector(2);
        if (!key || !d.empty()) return base::Fail(malformed("key_share"));
        sh.key_share = std::string(*key);
      }
    }
  }
  return sh;
}

base::Result<std::string> ParseEncryptedExtensions(std::string_view body) {
  WireReader r(body);
  auto exts = r.Vector(2);
  if (!exts || !r.empty()) return base::Fail(malformed("encrypted extensions"));
  WireReader er(*exts);
  std::unordered_set<uint16_t> seen;
  std::string alpn;
  while (!er.empty()) {
    auto type = er.U16();
    auto data = er.Vector(2);
    if (!type || !data || !seen.insert(*type).second) {
      return base::Fail(malformed("encrypted extension"));
    }
    if (*type == 16) {
      WireReader d(*data);
      auto list = d.Vector(2);
      if (!list || !d.empty()) return base::Fail(malformed("alpn"));
      WireReader l(*list);
      auto proto = l.Vector(1);
      // Exactly one non-empty protocol is accepted: data 00 03 02 68 32 yields "h2", and a second
      // name would leave l non-empty.
      if (!proto || proto->empty() || !l.empty()) return base::Fail(malformed("alpn"));
      alpn = std::string(*proto);
    }
  }
  return alpn;
}

base::Result<std::vector<std::string>> ParseCertificateChain(std::string_view body) {
  WireReader r(body);
  auto context = r.Vector(1);
  auto list = r.Vector(3);
  if (!context || !list || !r.empty()) return base::Fail(malformed("certificate message"));
  if (!context->empty()) return base::Fail(malformed("certificate with a request context"));
  WireReader l(*list);
  std::vector<std::string> chain;
  while (!l.empty()) {
    auto cert = l.Vector(3);
    auto exts = l.Vector(2);
    // The entry's extensions are read only to step past them to the next certificate.
    if (!cert || !exts || cert->empty()) return base::Fail(malformed("certificate entry"));
    chain.emplace_back(*cert);
  }
  // ParseCertificateLeaf relies on this when it takes front().
  if (chain.empty()) return base::Fail(malformed("no certificate"));
  return chain;
}

base::Result<std::string> ParseCertificateLeaf(std::string_view body) {
  auto chain = ParseCertificateChain(body);
  if (!chain) return base::Fail(chain.error());
  return std::move(chain->front());
}

// Only splits the message; checking the signature and choosing acceptable schemes are left to the
// caller.
base::Result<CertificateVerify> ParseCertificateVerify(std::string_view body) {
  WireReader r(body);
  auto scheme = r.U16();
  auto sig = r.Vector(2);
  if (!scheme || !sig || sig->empty() || !r.empty()) {
    return base::Fail(malformed("certificate verify"));
  }
  return CertificateVerify{*scheme, std::string(*sig)};
}

}  // namespace quilo::reality
