// The VLESS wire forms shared by both proxy engines and the test server: the request header a
// client writes before its first bytes, the answer header a server puts before its first bytes,
// and the length framing of UDP datagrams carried over one stream.
//
// Request: version 0, the 16-byte user id, an addons block (length byte, then that many bytes),
// the command, the port (big-endian), the address type (1 IPv4, 2 name, 3 IPv6) and the address.
// The addons carry the account's flow when it has one: the byte 0x0a, the flow's length (one
// byte, below 128), the flow's text. The flow only names the account's kind: the bytes after the
// header are written as they are (a "xtls-rprx-vision" flow unpadded).
// Answer: version 0 and an addons block. A UDP datagram on the stream: its two-byte big-endian
// length, then its bytes.
//
// Parsing never reads past what it was given and never trusts a length it has not checked; a
// malformed input is a fixed sentinel error, and the connection that carried it is to be ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/frames.h"
#include "base/uuid.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::vless {

inline constexpr uint8_t kVersion = 0;
// The largest datagram a two-byte length can frame.
inline constexpr size_t kMaxDatagram = 0xFFFF;

enum class Command : uint8_t { kTcp = 1, kUdp = 2 };

// A request header that is short, of another version, or names a command other than TCP or UDP.
inline const base::Error ErrInvalidRequest = base::Error::New("invalid VLESS request");
inline const base::Error ErrUnknownAddressType = base::Error::New("unknown VLESS address type");
// A short address, or a name of zero length.
inline const base::Error ErrInvalidAddress = base::Error::New("invalid VLESS address");
// A target with no VLESS form: a name longer than 255 bytes, or neither a name nor a valid IP.
inline const base::Error ErrUnencodableAddress = base::Error::New("address has no VLESS form");
inline const base::Error ErrAnswerVersion = base::Error::New("VLESS answer of another version");
inline const base::Error ErrDatagramTooLong = base::Error::New("datagram too long for VLESS");

// The target is a name when its domain is set, else its IP address.
struct Request {
  base::Uuid user;
  Command command = Command::kTcp;
  socks5::Address target;
  std::string flow;  // "" for none
  friend bool operator==(const Request&, const Request&) = default;
};

// The header a client writes (addons only for a flow). ErrUnencodableAddress for a target without
// a form; ErrInvalidRequest for a flow of 128 bytes or more.
base::Result<std::string> EncodeRequest(const Request& request);

// Reads exactly one request header from in; addons of the flow's form give the flow, others
// are skipped. ErrInvalidRequest for a header that
// ends early, another version or an unknown command; ErrUnknownAddressType; ErrInvalidAddress for
// a short address or an empty name. The user id is returned as sent: checking it is the caller's.
base::Result<Request> ReadRequest(base::ByteReader& in);

// The answer header a server writes: version 0, no addons.
std::string EncodeAnswer();

// Takes the answer header off the front of a response stream, however the stream's reads split
// it. Feed each read's bytes in order until Done(); the bytes after the header are payload.
class AnswerStripper {
 public:
  // Consumes header bytes from the front of in and returns how many it took (all of in while the
  // header is still incomplete, fewer once it ends inside in). ErrAnswerVersion when the first
  // byte is not version 0; after an error or once done it takes nothing more.
  base::Result<size_t> Consume(std::span<const uint8_t> in);
  bool Done() const { return state_ == State::kDone; }
  // True once some of the header has been seen: a stream that ends then was cut short.
  bool Started() const { return state_ != State::kVersion; }

 private:
  enum class State { kVersion, kAddonsLength, kAddons, kDone, kFailed };
  State state_ = State::kVersion;
  size_t addons_left_ = 0;
};

// Appends payload to out behind its two-byte length. ErrDatagramTooLong above kMaxDatagram
// (out unchanged).
base::Error AppendFrame(std::string& out, std::span<const uint8_t> payload);

// Cuts the datagrams out of the bytes of a UDP stream, however its reads split them. Holds at
// most one incomplete frame beside what was last fed.
class FrameDecoder {
 public:
  void Feed(std::span<const uint8_t> in);
  // The next whole datagram, or nothing until more bytes are fed.
  std::optional<std::vector<uint8_t>> Next();
  // Bytes fed and not yet returned: non-zero at the stream's end means a cut-off frame.
  size_t Buffered() const { return buffer_.size() - at_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;  // start of the first unread frame
};

}  // namespace quilo::vless
