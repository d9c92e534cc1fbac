#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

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
// Asks the SOCKS5 proxy that the socket fd is connected to (no authentication) for a connection
// to the IPv4 address dest:port; false when the proxy refuses or the socket fails.
bool SocksConnect(int fd, const base::IpAddress& dest, uint16_t port);
// Sends total bytes over the connected socket fd, in 256 KiB writes, and waits for the sink's
// one-byte answer; false when either fails.
bool SendToSink(int fd, size_t total);

// One side of a throughput pair: its name in the counters, one transfer of the pair's total bytes
// (the wall-clock seconds it took, or a negative number on failure), and the processes outside
// this one whose CPU time counts for it.
struct Side {
  std::string name;
  std::function<double()> transfer;
  std::vector<pid_t> processes;
};

// Sends total bytes from inside ns to the sink at sink:port, the socket pinned to bind_index when
// not 0, straight or, when proxy is valid, through the SOCKS5 proxy at proxy:proxy_port (a peer,
// or a protocol's own local client). The seconds until the sink confirmed, negative on failure.
double Transfer(const peers::Netns& ns, const base::IpAddress& sink, uint16_t port, size_t total,
                uint32_t bind_index, const base::IpAddress& proxy = {}, uint16_t proxy_port = 0);

// Runs side's transfer once and checks that it did not pass through engine's TUN (its table of
// translations did not grow): a protocol's own client that the TUN captured would carry its
// traffic through the engine and be measured twice. False, with state marked skipped, when it
// did or when the transfer failed.
bool AnchorOffTun(benchmark::State& state, const datapath::Engine& engine, const Side& side);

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

// CPU time used so far (user and system, in seconds): this process's, with every thread of the
// engine, the sinks and the clients in it, plus that of the other processes given (peer programs
// whose work belongs to the path measured). A process that is gone counts 0.
double CpuSeconds(std::span<const pid_t> others = {});

// Runs the transfers of a and b alternately, the order swapped every iteration so that neither
// side always runs on the machine the other has just warmed, and sets the counters
// <name>_GiB_per_s and <name>_cpu_s_per_GiB for both sides, ratio (b's throughput over a's) and
// cpu_ratio (b's CPU per GiB over a's). The manual iteration time is b's. A failed transfer
// marks state skipped and stops.
void RunPair(benchmark::State& state, size_t total, const Side& a, const Side& b);

// The memory of a process from /proc/<pid>/smaps_rollup and status, in bytes (zero when
// unreadable).
struct Memory {
  uint64_t rss = 0;
  uint64_t pss = 0;
  uint64_t anonymous = 0;
  uint64_t peak_rss = 0;  // the high-water mark of rss (VmHWM)
};
Memory ProcessMemory(pid_t pid);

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
