#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/engine.h"
#include "testing/netns/netns.h"
#include "testing/peers/peers.h"

namespace quilo::benchkit {

// Reads total bytes from each connection, then answers one byte.
class Sink : public peers::ConnServer {
 public:
  Sink(const peers::Netns& ns, const base::IpAddress& address, uint16_t port, size_t total);
};

// Writes all n bytes to the socket fd; false when the socket fails first.
bool SendAll(int fd, const uint8_t* p, size_t n);
// Reads exactly n bytes from the socket fd; false when it fails or ends first.
bool RecvAll(int fd, uint8_t* p, size_t n);
// Sends total bytes over the connected socket fd, in 256 KiB writes, and waits for the sink's
// one-byte answer; false when either fails.
bool SendToSink(int fd, size_t total);

// The engine on a TUN named tun (172.19.0.1/30 and fdfe:dcba:9876::1/126, MTU 9000, routes of
// its own) with the outbounds proxy and "direct"; final names the one for all traffic.
datapath::RunConfig TunConfig(const char* tun, const std::string& final,
                              datapath::OutboundConfig proxy);

// A network namespace of the benchmark's own that the calling thread has entered (left again on
// destruction, before the namespace goes).
struct OwnNamespace {
  netns::NetNamespace ns;
  std::unique_ptr<netns::NetNamespace::Entered> entered;
};
// Makes and enters it; without root, or when either step fails, marks state skipped and
// returns nothing.
std::optional<OwnNamespace> EnterOwnNamespace(benchmark::State& state);

}  // namespace quilo::benchkit
