// The wire pieces of the proxy protocol that carries TCP streams and UDP messages over one QUIC
// connection, shared by its client (the engine's outbound) and our test peer.
//
// A connection is authenticated first with one HTTP/3 request (kAuthPath, the password in a
// header); the server's answer says whether it carries UDP and what receive rate it suggests.
// After that each TCP stream is a bidirectional QUIC stream that opens with a request naming the
// target ("host:port") and is answered with a status byte and a message; its bytes follow raw.
// UDP messages travel as QUIC datagrams: a session id, a packet id, the fragment's place, the
// address and the payload. A message larger than one datagram is cut into fragments that carry
// the same header; the receiver puts them back together (Reassembler).
//
// Integers other than the fixed-size ids are QUIC variable-length integers. Padding fields carry
// random bytes that the receiver skips.
//
// Failure: a malformed piece is ErrProtocol from the functions below; nothing here does I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::hysteria2 {

inline const base::Error ErrProtocol = base::Error::New("hysteria2 protocol error");
// The server answered the authentication with another status than kAuthOkStatus: the password
// is wrong (a server that refuses shows a web site instead, whatever the status).
inline const base::Error ErrAuthRefused = base::Error::New("hysteria2 server refused the password");
// The server refused to reach a stream's target; the error text carries its message.
inline const base::Error ErrTargetRefused =
    base::Error::New("hysteria2 server could not reach the target");

// The authentication request: its method, authority and path, and its headers.
inline constexpr char kAuthMethod[] = "POST";
inline constexpr char kAuthAuthority[] = "hysteria";
inline constexpr char kAuthPath[] = "/auth";
inline constexpr char kAuthHeader[] = "hysteria-auth";
inline constexpr char kCcRxHeader[] = "hysteria-cc-rx";  // receive rate, bytes per second
inline constexpr char kPaddingHeader[] = "hysteria-padding";
inline constexpr char kUdpHeader[] = "hysteria-udp";
inline constexpr int kAuthOkStatus = 233;

// A stream's request opens with this frame type.
inline constexpr uint64_t kTcpRequestType = 0x401;
// Caps on what a peer may make the other side hold.
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// QUIC variable-length integers (at most 2^62 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
void AppendVarint(std::string& out, uint64_t v);
// The integer at data[pos], advancing pos past it; nothing when data ends inside it.
std::optional<uint64_t> ReadVarint(std::string_view data, size_t& pos);

// Headers of an HTTP message as name and value, names in lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The request headers (besides the pseudo-headers) that authenticate with password; rx is the
// client's receive rate in bytes per second, 0 for unknown. Padding of random length is added.
base::Result<Headers> AuthRequestHeaders(std::string_view password, uint64_t rx);

// What the server's answer to the authentication says.
struct AuthAnswer {
  bool udp = false;
  // The server's receive-rate hint: "auto" (the client picks its own congestion control) or a
  // rate in bytes per second, 0 when the server gave none.
  bool rx_auto = false;
  uint64_t rx = 0;
};
// The answer of a status and headers: ErrAuthRefused for any status but kAuthOkStatus.
// Unreadable hints are taken as absent, as a server may leave them out.
base::Result<AuthAnswer> ReadAuthAnswer(int status, const Headers& headers);
// The password a request's headers carry (the server's side); empty when there is none.
std::string AuthPasswordOf(const Headers& headers);
// The server's answer headers (besides the status): UDP carried or not, "auto" rate, padding.
base::Result<Headers> AuthAnswerHeaders(bool udp);

// The "host:port" form of an address (IPv6 literals in brackets) and back. SplitAddress refuses
// a form without a port, with a port that is not a plain 16-bit number, or with an empty host.
std::string JoinAddress(std::string_view host, uint16_t port);
base::Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address);

// A stream's request: the type, the address and padding of padding bytes.
base::Result<std::string> EncodeTcpRequest(std::string_view address, size_t padding);
// A stream's answer: the status (true: the target is reached), the message and padding.
base::Result<std::string> EncodeTcpResponse(bool ok, std::string_view message, size_t padding);

// A request or answer read from the front of data: complete says whether it is all there (then
// used is its length); an error when it is malformed or breaks a cap, whatever follows.
struct TcpRequest {
  bool complete = false;
  size_t used = 0;
  std::string address;
};
struct TcpResponse {
  bool complete = false;
  size_t used = 0;
  bool ok = false;
  std::string message;
};
base::Result<TcpRequest> DecodeTcpRequest(std::string_view data);
base::Result<TcpResponse> DecodeTcpResponse(std::string_view data);

// One UDP message or fragment of one.
struct UdpMessage {
  uint32_t session = 0;
  uint16_t packet = 0;
  uint8_t fragment = 0;        // its place, from 0
  uint8_t fragment_count = 1;  // 1: not cut
  std::string address;         // "host:port"
  std::string payload;
};
// Fixed header bytes before the address length.
inline constexpr size_t kUdpFixedHeader = 8;
std::string EncodeUdpMessage(const UdpMessage& m);
// A whole datagram as one message; ErrProtocol when it is short, its address breaks the cap, or
// its fragment fields disagree (count 0, place at or past count).
base::Result<UdpMessage> DecodeUdpMessage(std::span<const uint8_t> datagram);

// The datagrams that carry payload to address as message packet of session, each at most
// max_datagram bytes: one when it fits, else fragments. ErrProtocol when even an empty fragment
// does not fit, or when it would take more than 255 fragments.
base::Result<std::vector<std::string>> FragmentUdp(uint32_t session, uint16_t packet,
                                                   std::string_view address,
                                                   std::string_view payload, size_t max_datagram);

// Puts fragmented messages back together for one side of a connection. A message whose fragment
// was lost never completes; it is dropped when kMaxPending newer messages are waiting, so a loss
// costs only its own message and the table stays small. Not thread-safe.
class Reassembler {
 public:
  static constexpr size_t kMaxPending = 16;
  // The whole message once m completes one (m itself when it is not cut); nothing while parts
  // are missing, for a repeated fragment, and for one that disagrees with its message's count.
  std::optional<UdpMessage> Add(UdpMessage m);
  size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    uint32_t session;
    uint16_t packet;
    uint8_t count;
    uint8_t have = 0;
    std::vector<std::optional<std::string>> parts;
    std::string address;
  };
  std::deque<Pending> pending_;  // oldest first
};

}  // namespace quilo::hysteria2
