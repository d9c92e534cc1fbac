// The companion's front door: a minimal SOCKS5 server on a loopback TCP listener and a SOCKS5
// UDP relay on a loopback UDP socket. Every stream a client asks for is dialled inside the
// user-space stack and copied both ways; every relay datagram is sent inside the stack and
// answered with the first reply.
//
// Failures never reach anyone: malformed greetings, requests and datagrams are dropped without a
// SOCKS error reply; a target that cannot be dialled gets "connection refused"; a datagram that
// cannot be resolved, dialled or answered within 3 s gets no reply. A client that sends no
// complete handshake within 10 s is dropped. Accepts and reads that keep failing are retried
// after a pause of 5 ms doubling to 500 ms, cut short when the tunnel retires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "platform/socket/socket.h"
#include "proxyengine/socks5/protocol.h"
#include "service/amneziawg/platform.h"
#include "service/amneziawg/resources.h"

namespace quilo::amneziawg {

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kDatagramTimeout{3};
inline constexpr size_t kMaxDatagram = 65536;

// The pause before retrying an operation that failed again: 5 ms, doubling up to 500 ms; back to
// 5 ms after a success.
class RetryPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{500};
  // The pause to take now; the next one is twice as long (at most kMax).
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

using LookupFunc = std::function<base::Result<std::vector<base::IpAddress>>(std::string_view host)>;

// Where a relay datagram goes: an IP (an IPv4-mapped one as IPv4) directly, also when the name is
// an IP literal; otherwise the first answer of lookup that is an IP address
// (ErrUdpNoAddress when none is), or lookup's own error.
base::Result<socket::Address> resolveUDPTargetWithLookup(const socks5::Address& target,
                                                         const LookupFunc& lookup);

// What the relay is given by the tunnel that owns it; everything outlives the relay's tasks.
struct RelayParts {
  StreamListener* tcp = nullptr;
  PacketSocket* udp = nullptr;
  NetStack* net = nullptr;
  std::shared_ptr<Resources> resources;  // owns what the relay opens (ownConnection)
  const base::Context* life = nullptr;   // ends when the tunnel retires
  base::Clock* clock = nullptr;
  base::TaskGroup* work = nullptr;  // every task of the relay
};

class Relay {
 public:
  explicit Relay(RelayParts parts) : p_(std::move(parts)) {}

  // Task: accepts clients until the tunnel retires, one task each.
  void AcceptLoop();
  // Task: serves relay datagrams one after another until the tunnel retires.
  void UdpLoop();

 private:
  void handleSOCKS(StreamConn& client);
  base::Result<socks5::Request> handshake(StreamConn& client);
  void connect(StreamConn& client, const socks5::Address& target);
  void associate(StreamConn& client);
  void proxy(StreamConn& client, StreamConn& upstream);
  void serveDatagram(std::span<const uint8_t> datagram, const socket::Address& sender);

  RelayParts p_;
};

}  // namespace quilo::amneziawg
