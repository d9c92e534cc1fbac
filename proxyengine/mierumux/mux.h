// The client multiplexer of the Mieru protocol: proxied TCP streams and UDP associations carried
// as sessions over encrypted, padded TCP underlays to one server.
//
// The client never opens a socket by itself: every underlay is a connection that the Dialer it
// was given opens (the companion pins and owns those sockets). How many sessions share one
// underlay follows the profile's multiplexing level; an underlay that carries no session is
// closed again, except that levels above "off" keep one such underlay for the next session.
//
// Each session holds up to 256 KiB received and not yet read; a session whose reader falls that
// far behind holds up the other sessions of its underlay until it reads or closes.
//
// Inside a session the first bytes are a SOCKS5 request (RFC 1928 form, the destination's
// address form) and the server's SOCKS5 reply; after it, the session carries the stream's bytes,
// or for a UDP association one length-framed packet per datagram.
//
// Failures: a segment that does not authenticate, is cut short or carries a bad length or type
// ends its underlay with that error, and every session on it fails with it; nothing is read past
// a buffer. A server reply that is malformed (an unknown address type included) or refuses the
// request ends that one session. After Close every operation fails with
// lifetime::ErrConnectionClosed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "platform/socket/socket.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::mierumux {

// How many sessions may share one underlay.
enum class Multiplexing : uint8_t { kOff, kLow, kMiddle, kHigh };
inline constexpr json::EnumText<Multiplexing> kMultiplexingTexts[] = {
    {Multiplexing::kOff, "MULTIPLEXING_OFF"},
    {Multiplexing::kLow, "MULTIPLEXING_LOW"},
    {Multiplexing::kMiddle, "MULTIPLEXING_MIDDLE"},
    {Multiplexing::kHigh, "MULTIPLEXING_HIGH"},
};
inline std::span<const json::EnumText<Multiplexing>> JsonEnum(json::Tag<Multiplexing>) {
  return kMultiplexingTexts;
}
// The most sessions one underlay carries at once at level: 1, 4, 16 and 64.
size_t SessionsPerUnderlay(Multiplexing level);

// Whether opening a stream waits for the server. Standard: OpenStream returns once the server
// has opened the session and answered the request. No-wait: OpenStream returns once it has an
// underlay, without any exchange with the server; the session is opened with the request and
// the first data (or at the first read or CloseWrite), and the server's reply is checked and
// taken off the stream when it is first read.
enum class Handshake : uint8_t { kStandard, kNoWait };
inline constexpr json::EnumText<Handshake> kHandshakeTexts[] = {
    {Handshake::kStandard, "HANDSHAKE_STANDARD"},
    {Handshake::kNoWait, "HANDSHAKE_NO_WAIT"},
};
inline std::span<const json::EnumText<Handshake>> JsonEnum(json::Tag<Handshake>) {
  return kHandshakeTexts;
}

inline constexpr uint32_t kMinMtu = 1280;
inline constexpr uint32_t kMaxMtu = 1500;

struct Profile {
  // The server's TCP endpoints; a new underlay goes to the first one (the others are tried in
  // order when a dial fails).
  std::vector<socket::Address> servers;
  std::string user;
  base::Secret password;
  Multiplexing multiplexing = Multiplexing::kLow;
  Handshake handshake = Handshake::kStandard;
  // 0, or kMinMtu..kMaxMtu. Segments over TCP are not bound by it; kept for the profile check.
  uint32_t mtu = 0;
};

// The profile is not usable: no server, a server without a valid address or with port 0, an
// empty user or password, a user name longer than 255 bytes, or an MTU outside its range.
inline const base::Error ErrInvalidProfile = base::Error::New("mieru client profile is invalid");
// The profile check of Client::New alone, for a caller that checks before it builds anything:
// empty, or ErrInvalidProfile.
base::Error CheckProfile(const Profile& profile);

// New was given no dialer.
inline const base::Error ErrNoDialer = base::Error::New("mieru client has no dialer");
// Segments that end their underlay.
inline const base::Error ErrSegmentOpen = base::Error::New("mieru segment failed to open");
inline const base::Error ErrSegmentTruncated = base::Error::New("mieru segment is cut short");
inline const base::Error ErrSegmentLength = base::Error::New("mieru segment length is invalid");
inline const base::Error ErrSegmentType = base::Error::New("mieru segment type is invalid");
// The underlay's connection ended (the server closed it, or it was closed under the session).
inline const base::Error ErrUnderlayClosed = base::Error::New("mieru underlay closed");
// The server refused to open the session, or reset it.
inline const base::Error ErrSessionRefused = base::Error::New("mieru session refused");
inline const base::Error ErrSessionReset = base::Error::New("mieru session reset");
// The server's SOCKS5 reply refused the request (the reply code is not "succeeded").
inline const base::Error ErrRequestRefused = base::Error::New("mieru request refused");
// The server's SOCKS5 reply is malformed: short, another version, an unknown address type (then
// joined with the SOCKS5 codec's error, socks5::ErrUnknownAddressType for instance).
inline const base::Error ErrBadReply = base::Error::New("mieru server reply is invalid");
// A packet of an association that is empty or longer than kMaxPacket.
inline const base::Error ErrPacketSize = base::Error::New("mieru packet size is invalid");

inline const base::Error ErrCleanupIncomplete = base::Error::New("mieru client cleanup incomplete");

// The largest datagram (SOCKS5 UDP header included) an association carries.
inline constexpr size_t kMaxPacket = 65535;

// Opens one TCP connection to address for an underlay, until ctx ends. The connection is the
// caller's socket as the client will own it: the client reads, writes and closes it exactly once.
using Dialer = std::function<base::Result<std::shared_ptr<lifetime::Connection>>(
    const base::Context& ctx, const socket::Address& address)>;

struct Options {
  Dialer dial;
  // Wall time for the key's time salt; null: the real clock. Not used for any timer.
  base::Clock* clock = nullptr;
};

// One proxied TCP stream. Read, Write and CloseWrite as lifetime::Connection says; CloseWrite
// ends the session's sending side (the server passes it on as a half-close). Abort makes
// blocked and later reads and writes fail; Close also resets the session at the server unless
// both sides had ended it, and releases its place on the underlay.
class Stream : public lifetime::Connection {
 public:
  // The server endpoint the session runs to (for a no-wait CONNECT reply).
  virtual socket::Address RemoteAddress() const = 0;
  // The bound address of the server's reply once it has been read (at once after a standard
  // OpenStream; after the first read of a no-wait one); empty before.
  virtual std::optional<socks5::Address> BoundAddress() const = 0;
};

// One UDP association: a session that carries one SOCKS5 UDP datagram (header included, as
// socks5::ParseUdpRequest reads it) per packet each way.
class Association {
 public:
  virtual ~Association() = default;
  // Sends one packet of 1..kMaxPacket bytes (ErrPacketSize otherwise).
  virtual base::Error WritePacket(std::span<const uint8_t> packet) = 0;
  // Blocks for the next packet: its size (ErrPacketSize when buf is shorter than it; the packet
  // is dropped). 0 once the server ended the session.
  virtual base::Result<size_t> ReadPacket(std::span<uint8_t> buf) = 0;
  // The bound address of the server's reply to the UDP ASSOCIATE request.
  virtual socks5::Address BoundAddress() const = 0;
  virtual socket::Address RemoteAddress() const = 0;
  // Makes blocked and later calls fail. Any thread.
  virtual void Abort() = 0;
  // Abort, reset the session and release it; lifetime::ErrConnectionClosed when closed before.
  virtual base::Error Close() = 0;
};

class Client {
 public:
  // Checks the profile (ErrInvalidProfile) and the options (ErrNoDialer). Opens nothing.
  static base::Result<std::unique_ptr<Client>> New(Profile profile, Options options);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream to destination through the server, with the profile's handshake. Dials an underlay
  // when none has room (no-wait: that dial is the only I/O before it returns). Fails with the
  // dialer's error of the last endpoint tried (wrapped, Is finds it), the underlay's or the
  // reply's error, ctx's error when ctx ends first, lifetime::ErrConnectionClosed after Close.
  base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx,
                                                   const socks5::Address& destination);
  // A UDP association through the server. Always waits for the server's reply.
  base::Result<std::shared_ptr<Association>> OpenAssociation(const base::Context& ctx);

  // Underlays open now (dialled and not yet ended).
  size_t Underlays() const;

  // Ends every session and closes every underlay, cancels dials in flight and waits for every
  // task of the client. Runs once; every caller gets the stored result: empty, or the joined
  // close errors of underlays whose close failed (lifetime::ErrConnectionClosed counts as
  // success). ErrCleanupIncomplete until it has finished.
  base::Error Close();

 private:
  Client(Profile profile, Options options);
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quilo::mierumux
