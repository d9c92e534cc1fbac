#include "bench/benchkit/benchkit.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

namespace quilo::benchkit {

Sink::Sink(const peers::Netns& ns, const base::IpAddress& address, uint16_t port, size_t total)
    : peers::ConnServer(ns, address, port,
                 [total, buf = std::vector<uint8_t>(1 << 20)](socket::Conn& conn) mutable {
                   size_t got = 0;
                   while (got < total) {
                     auto n = conn.Read(buf);
                     if (!n || *n == 0) break;
                     got += *n;
                   }
                   const uint8_t ack = 'k';
                   if (got == total) (void)conn.Write(std::span<const uint8_t>(&ack, 1));
                 }) {}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendToSink(int fd, size_t total) {
  std::vector<uint8_t> buf(256 * 1024, 0x5A);
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(buf.size(), total - sent);
    if (!SendAll(fd, buf.data(), n)) return false;
    sent += n;
  }
  uint8_t ack;
  return recv(fd, &ack, 1, 0) == 1;
}

datapath::RunConfig TunConfig(const char* tun, const std::string& final,
                              datapath::OutboundConfig proxy) {
  datapath::RunConfig c;
  datapath::TunConfig t;
  t.name = tun;
  t.addresses = {{*base::IpAddress::Parse("172.19.0.1"), 30},
                 {*base::IpAddress::Parse("fdfe:dcba:9876::1"), 126}};
  t.mtu = 9000;
  t.auto_route = true;
  c.tun = t;
  c.final_outbound = final;
  c.auto_detect_interface = true;
  datapath::OutboundConfig direct;
  direct.type = "direct";
  direct.tag = "direct";
  c.outbounds = {std::move(proxy), direct};
  return c;
}

std::optional<OwnNamespace> EnterOwnNamespace(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return std::nullopt;
  }
  auto ns = netns::NetNamespace::Create();
  if (!ns) {
    state.SkipWithError("namespace");
    return std::nullopt;
  }
  auto entered = ns->Enter();
  if (!entered) {
    state.SkipWithError("enter");
    return std::nullopt;
  }
  return OwnNamespace{std::move(*ns), std::move(*entered)};
}

}  // namespace quilo::benchkit
