/*
 * Builds and parses the opening messages of a connection: the request, the error reply, and the
 * HTTP or TLS look-alike exchanges that ObfsOf selects between. The functions keep no state and do
 * no I/O. ParseRequest starts again from the first byte on each call, so it can be given a growing
 * buffer until it yields a request or an error.
 */
#include "proxyengine/snell/protocol.h"

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/random.h"
#include "proxyengine/reality/hello.h"

namespace quilo::snell {
namespace {

base::Error malformed(std::string_view why) {
  return base::Wrap(ErrProtocol, "%w: " + std::string(why));
}

std::string sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string random(size_t n) {
  auto r = base::RandomBytes(n);
  return r ? *r : std::string(n, '\0');
}

}  // namespace

// The fixed label keeps this key different from a plain SHA-256 of the psk.
std::string StreamKey(std::string_view psk) { return base::Sha256("snell" + std::string(psk)); }

// The user key and host each follow a one-byte length, hence the limit of 255. With no user key,
// the host "a.io" and port 443, the result is version, command, 0, 4, the four host bytes, 1, 187:
// ten bytes.
base::Result<std::string> EncodeRequest(const Request& r) {
  if (r.userkey.size() > 255 || r.host.empty() || r.host.size() > 255) {
    return base::Fail(malformed("user key or host too long"));
  }
  std::string out = {static_cast<char>(kRequestVersion), static_cast<char>(kCommandConnect),
                     static_cast<char>(r.userkey.size())};
  out += r.userkey;
  out.push_back(static_cast<char>(r.host.size()));
  out += r.host;
  out.push_back(static_cast<char>(r.port >> 8));
  out.push_back(static_cast<char>(r.port));
  return out;
}

// An empty optional means that more bytes are needed; an error means that more bytes cannot help.
base::Result<std::optional<ParsedRequest>> ParseRequest(std::string_view in) {
  std::optional<ParsedRequest> none;
  if (in.size() < 3) return none;
  if (static_cast<uint8_t>(in[0]) != kRequestVersion)
    return base::Fail(malformed("request version"));
  if (static_cast<uint8_t>(in[1]) != kCommandConnect)
    return base::Fail(malformed("request command"));
  size_t at = 2;
  ParsedRequest p;
  size_t ulen = static_cast<uint8_t>(in[at++]);
  // The extra 1 covers the host length byte, which is read right after the user key.
  if (in.size() < at + ulen + 1) return none;
  p.request.userkey = std::string(in.substr(at, ulen));
  at += ulen;
  size_t hlen = static_cast<uint8_t>(in[at++]);
  // Rejected before the wait for the remaining bytes, since a zero length is already final.
  if (hlen == 0) return base::Fail(malformed("empty host"));
  if (in.size() < at + hlen + 2) return none;
  p.request.host = std::string(in.substr(at, hlen));
  at += hlen;
  p.request.port =
      static_cast<uint16_t>(static_cast<uint8_t>(in[at]) << 8 | static_cast<uint8_t>(in[at + 1]));
  // The count of bytes used, 10 for an empty user key and a four-byte host; whatever follows in
  // the buffer is not part of the request.
  p.size = at + 2;
  return std::optional<ParsedRequest>(std::move(p));
}

std::string EncodeErrorReply(uint8_t code, std::string_view reason) {
  // A longer reason is cut, not refused, so that its size fits the single length byte.
  reason = reason.substr(0, 255);
  std::string out = {static_cast<char>(kReplyError), static_cast<char>(code),
                     static_cast<char>(reason.size())};
  out += reason;
  return out;
}

// Matching is exact and case-sensitive. An unknown mode gives nullopt, which is distinct from
// kNone, the result for an empty mode or "off".
std::optional<Obfs> ObfsOf(std::string_view mode) {
  if (mode.empty() || mode == "off") return Obfs::kNone;
  if (mode == "http") return Obfs::kHttp;
  if (mode == "tls") return Obfs::kTls;
  return std::nullopt;
}

std::string HttpOpening(std::string_view host, std::string_view key_base64) {
  return "GET / HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         std::string(key_base64) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string HttpAnswer(std::string_view key_base64) {
  // The WebSocket handshake hashes the key as its base64 text, undecoded, joined to the protocol's
  // fixed GUID. The raw 20-byte digest is then encoded, giving 28 characters.
  std::string accept =
      base::Base64Encode(sha1(std::string(key_base64) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  return "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

std::optional<std::string> HttpOpeningKey(std::string_view head) {
  // The leading line break makes the name match only at the start of a line, and in this exact
  // spelling.
  constexpr std::string_view kName = "\r\nSec-WebSocket-Key: ";
  size_t at = head.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  at += kName.size();
  size_t end = head.find("\r\n", at);
  // Without the closing line break the value may be cut short, so no key is returned.
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(head.substr(at, end - at));
}

std::string TlsRecord(uint8_t type, std::string_view payload) {
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size())};
  r += payload;
  return r;
}

base::Result<std::string> TlsHelloRecord(std::string_view host) {
  reality::HelloSpec spec;
  spec.random = random(reality::kRandomSize);
  spec.session_id = random(reality::kSessionIdSize);
  spec.server_name = std::string(host);
  spec.alpn = {"h2", "http/1.1"};
  spec.x25519_share = random(32);
  spec.grease = random(2);
  auto hello = reality::BuildClientHello(spec);
  if (!hello) return base::Fail(hello.error());
  // The hello travels in a single record; a failure to build it was passed on unchanged above.
  return TlsRecord(kTlsHandshake, hello->message);
}

std::string TlsAnswerRecords() {
  // A ServerHello for TLS 1.2 with a random and session id, then ChangeCipherSpec.
  std::string body = {3, 3};
  body += random(32);
  body.push_back(32);
  body += random(32);
  // The explicit length is needed because the zero bytes would otherwise end the string at two
  // characters.
  body += std::string("\xc0\x2f\x00\x00\x00", 5);  // the suite, no compression, no extensions
  // The handshake length is three bytes, and its top byte can stay 0 because the body is 2 + 32 +
  // 1 + 32 + 5 = 72 bytes. With this four-byte header the first record carries 76.
  std::string hs = {2, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  hs += body;
  return TlsRecord(kTlsHandshake, hs) + TlsRecord(kTlsChangeCipherSpec, std::string(1, '\x01'));
}

}  // namespace quilo::snell
