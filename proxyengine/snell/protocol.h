// The request protocol of a pre-shared-key proxy, and the two disguises its stream may wear: the
// pieces its client (the engine's outbound) and our test peer share.
//
// The stream itself is AEAD-sealed as a Shadowsocks AEAD stream is (each direction a salt, then
// chunks of a sealed length and a sealed payload), under chacha20-ietf-poly1305 with the key
// SHA-256("snell" || psk). The client's first plaintext is the request: version 1, the command,
// the user key and the target host (each after a one-byte length), the port (big-endian). The
// server's first plaintext byte answers: kReplyTunnel, then the stream; or kReplyError, a code,
// a one-byte length and the reason.
//
// Disguises ("obfs"): "http" opens with an HTTP/1.1 upgrade request naming the obfs host and
// waits for a 101 answer; "tls" opens with a TLS ClientHello record naming the obfs host, is
// answered by a ServerHello and ChangeCipherSpec record, and after that every byte travels in TLS
// application-data records.
//
// Failure: nothing here does I/O; malformed input is ErrProtocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quilo::snell {

inline const base::Error ErrProtocol = base::Error::New("snell protocol error");

inline constexpr uint8_t kRequestVersion = 1;
inline constexpr uint8_t kCommandConnect = 0x05;
inline constexpr uint8_t kReplyTunnel = 0x00;
inline constexpr uint8_t kReplyError = 0x02;
inline constexpr const char* kMethod = "chacha20-ietf-poly1305";

// The AEAD master key of a psk.
std::string StreamKey(std::string_view psk);

struct Request {
  std::string userkey;
  std::string host;  // an IP literal or a name
  uint16_t port = 0;
};
// ErrProtocol for a user key or host of more than 255 bytes (or an empty host).
base::Result<std::string> EncodeRequest(const Request& r);
struct ParsedRequest {
  Request request;
  size_t size = 0;  // bytes the request took
};
// The request at the start of in; nothing when more bytes are needed; ErrProtocol when it is not
// one.
base::Result<std::optional<ParsedRequest>> ParseRequest(std::string_view in);

// An error reply with the reason (cut to 255 bytes).
std::string EncodeErrorReply(uint8_t code, std::string_view reason);

enum class Obfs { kNone, kHttp, kTls };
// "", "off", "http", "tls"; nothing for another text.
std::optional<Obfs> ObfsOf(std::string_view mode);

// The "http" disguise: the client's opening request, and the server's answer to it.
std::string HttpOpening(std::string_view host, std::string_view key_base64);
std::string HttpAnswer(std::string_view key_base64);
// The Sec-WebSocket-Key of an opening request; nothing when it has none.
std::optional<std::string> HttpOpeningKey(std::string_view head);

// The "tls" disguise: records, the client's hello record for host, and the server's answer.
inline constexpr uint8_t kTlsHandshake = 22;
inline constexpr uint8_t kTlsChangeCipherSpec = 20;
inline constexpr uint8_t kTlsApplicationData = 23;
inline constexpr size_t kTlsHeaderSize = 5;
inline constexpr size_t kTlsMaxPayload = 1 << 14;
std::string TlsRecord(uint8_t type, std::string_view payload);
base::Result<std::string> TlsHelloRecord(std::string_view host);
std::string TlsAnswerRecords();

}  // namespace quilo::snell
