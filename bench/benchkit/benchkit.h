#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The median of v, which must not be empty.
inline double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Round-trip times in microseconds of round_trips 1-byte exchanges with an echo over conn (a
// stream with Write(span) and Read(span)), after 100 to warm up; empty when the stream fails.
template <typename Conn>
std::vector<double> PingPongMicros(Conn& conn, int round_trips) {
  constexpr int kWarmUp = 100;
  uint8_t b = 'p';
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(round_trips));
  for (int i = 0; i < round_trips + kWarmUp; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (conn.Write(std::span<const uint8_t>(&b, 1))) return {};
    auto n = conn.Read(std::span<uint8_t>(&b, 1));
    if (!n || *n != 1) return {};
    const std::chrono::duration<double, std::micro> us = std::chrono::steady_clock::now() - start;
    if (i >= kWarmUp) rtt.push_back(us.count());
  }
  return rtt;
}

}  // namespace quilo::benchkit
