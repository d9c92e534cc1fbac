/*
 * Moves a fixed number of bytes over TCP and reports how fast and at what CPU and memory cost. A
 * transfer connects from inside a namespace, straight or by way of a SOCKS5 proxy, streams the
 * bytes and stops its clock only when the sink's one-byte answer arrives. RunPair wraps two such
 * transfers in CPU readings taken from getrusage and /proc, and turns the sums into counters.
 * Failures travel up as false or a non-positive time until a function holding the benchmark state
 * marks it skipped.
 */
#include "bench/benchkit/benchkit.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <vector>

#include "platform/netif/netif.h"
#include "platform/socket/sockaddr_linux.h"

namespace quilo::benchkit {

Sink::Sink(const peers::Netns& ns, const base::IpAddress& address, uint16_t port, size_t total)
    : peers::ConnServer(ns, address, port,
                        [total, buf = std::vector<uint8_t>(1 << 20)](socket::Conn& conn) mutable {
                          // A connection that ends before total bytes gets no answer, so the
                          // sender's wait in SendToSink fails instead of timing a short transfer.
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
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the whole benchmark process.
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

bool SocksConnect(int fd, const base::IpAddress& dest, uint16_t port) {
  if (!dest.IsV4()) return false;
  uint8_t reply[10];
  const uint8_t hello[3] = {5, 1, 0};
  // The greeting is version 5, one method offered, method 0 (no authentication). Exactly two bytes
  // are read back, since anything read beyond them would be lost to the next step.
  if (!SendAll(fd, hello, 3) || !RecvAll(fd, reply, 2) || reply[0] != 5 || reply[1] != 0) {
    return false;
  }
  // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4); then four address
  // bytes and the port in network order, so port 9000 goes out as 0x23, 0x28.
  uint8_t req[10] = {5, 1, 0, 1};
  std::memcpy(req + 4, dest.bytes().data(), 4);
  req[8] = static_cast<uint8_t>(port >> 8);
  req[9] = static_cast<uint8_t>(port & 0xFF);
  // The answer's bound address is IPv4 too: 10 bytes.
  return SendAll(fd, req, 10) && RecvAll(fd, reply, 10) && reply[1] == 0;
}

bool SendToSink(int fd, size_t total) {
  std::vector<uint8_t> buf(256 * 1024, 0x5A);
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(buf.size(), total - sent);
    if (!SendAll(fd, buf.data(), n)) return false;
    sent += n;
  }
  // A successful send only means the kernel took the bytes. Waiting for the answer makes the
  // caller's time cover delivery to the sink.
  uint8_t ack;
  return recv(fd, &ack, 1, 0) == 1;
}

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

struct ProcStat {
  pid_t ppid = 0;
  double cpu = 0;  // utime + stime, seconds
};

// Fields of /proc/<pid>/stat; nothing when the process is gone.
std::optional<ProcStat> readStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold spaces: the fields after it start past the last ')'.
  const size_t close = line.rfind(')');
  // Skipping the parenthesis and one space lands on the state: in "42 (a b) S 1" the text from
  // close + 2 is "S 1", which is why the count below starts at 3.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  ProcStat st;
  unsigned long long utime = 0, stime = 0;
  // Field 3 is the state, 4 the parent; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 4) st.ppid = static_cast<pid_t>(std::stol(field));
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel reports clock ticks: at 100 per second, 250 ticks are 2.5 seconds.
  st.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return st;
}

// The CPU seconds of the processes given and of all their descendants (peer servers such as
// Dante do their work in child processes).
double treeCpuSeconds(std::span<const pid_t> roots) {
  if (roots.empty()) return 0;
  std::map<pid_t, ProcStat> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process can exit between the directory listing and this read; it is then left out of the
    // map.
    if (auto st = readStat(pid)) all[pid] = *st;
  }
  std::set<pid_t> in_tree(roots.begin(), roots.end());
  // Parents before children is not guaranteed by pid order: repeat until nothing is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, st] : all) {
      // Say 500 is a child of root 100, and 300 a child of 500. The first pass meets 300 before
      // 500 is in the set and adds only 500, the second adds 300, and the third adds nothing and
      // ends the loop.
      if (!in_tree.contains(pid) && in_tree.contains(st.ppid)) grew = in_tree.insert(pid).second;
    }
  }
  double total = 0;
  for (pid_t pid : in_tree) {
    auto it = all.find(pid);
    // Roots enter the set unchecked, so one that has exited has no entry here and adds nothing.
    if (it != all.end()) total += it->second.cpu;
  }
  return total;
}

}  // namespace

// The result is a running total, useful as the difference of two readings. The roots given must
// not include this process or an ancestor of it, or its own time would be counted twice.
double CpuSeconds(std::span<const pid_t> others) {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  double total = seconds(self.ru_utime) + seconds(self.ru_stime);
  return total + treeCpuSeconds(others);
}

void RunPair(benchmark::State& state, size_t total, const Side& a, const Side& b) {
  // Index 0 holds a's totals and index 1 holds b's, whichever ran first in an iteration.
  struct Sum {
    double wall = 0, cpu = 0;
  } sums[2];
  const Side* sides[2] = {&a, &b};
  bool swapped = false;
  for (auto _ : state) {
    double b_wall = 0;
    for (int k = 0; k < 2; ++k) {
      // When swapped, k = 0 picks side 1, so b runs first.
      const int i = swapped ? 1 - k : k;
      const double cpu_before = CpuSeconds(sides[i]->processes);
      const double wall = sides[i]->transfer();
      const double cpu = CpuSeconds(sides[i]->processes) - cpu_before;
      // Leaving here also skips the counters below, so a failed run reports no partial figures.
      if (wall <= 0) {
        state.SkipWithError((sides[i]->name + ": a transfer failed").c_str());
        return;
      }
      sums[i].wall += wall;
      sums[i].cpu += cpu;
      if (i == 1) b_wall = wall;
    }
    swapped = !swapped;
    state.SetIterationTime(b_wall);
  }
  // Each side moves total bytes per iteration: two iterations of 1 GiB give 2, and 4 seconds of
  // summed wall time then reads as 0.5 GiB per second.
  const double gib = static_cast<double>(total) * static_cast<double>(state.iterations()) /
                     static_cast<double>(size_t{1} << 30);
  if (gib <= 0 || sums[0].wall <= 0 || sums[1].wall <= 0) return;
  for (int i = 0; i < 2; ++i) {
    state.counters[sides[i]->name + "_GiB_per_s"] = gib / sums[i].wall;
    state.counters[sides[i]->name + "_cpu_s_per_GiB"] = sums[i].cpu / gib;
  }
  // Both sides moved the same bytes, so the inverse ratio of times is the ratio of throughputs: a
  // in 4 seconds and b in 8 gives 0.5.
  state.counters["ratio"] = sums[0].wall / sums[1].wall;
  state.counters["cpu_ratio"] = sums[0].cpu > 0 ? sums[1].cpu / sums[0].cpu : 0;
  state.SetBytesProcessed(static_cast<int64_t>(total) * state.iterations());
}

Memory ProcessMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1) m.rss = kib * 1024;
    // The colon is part of the match, so longer names such as Pss_Anon do not overwrite this
    // value.
    if (std::sscanf(line.c_str(), "Pss: %llu kB", &kib) == 1) m.pss = kib * 1024;
    if (std::sscanf(line.c_str(), "Anonymous: %llu kB", &kib) == 1) m.anonymous = kib * 1024;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) m.peak_rss = kib * 1024;
  }
  return m;
}

double Transfer(const peers::Netns& ns, const base::IpAddress& sink, uint16_t port, size_t total,
                uint32_t bind_index, const base::IpAddress& proxy, uint16_t proxy_port) {
  // Stays negative through every early return in the lambda, and also if the lambda never runs.
  double seconds = -1;
  (void)ns.Run([&] {
    // The first hop decides the socket's address family and where it connects; with a proxy, the
    // sink's address is only sent inside the SOCKS request.
    const base::IpAddress& first = proxy.valid() ? proxy : sink;
    base::UniqueFd fd(::socket(first.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    if (bind_index != 0 && netif::BindSocketToInterface(fd.get(), bind_index)) return;
    sockaddr_storage sa;
    const socklen_t len = socket::ToSockaddr(first, proxy.valid() ? proxy_port : port, &sa);
    // Started before connect, so the time includes connection setup and any SOCKS exchange as well
    // as the data.
    const auto start = std::chrono::steady_clock::now();
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    if (proxy.valid() && !SocksConnect(fd.get(), sink, port)) return;
    if (!SendToSink(fd.get(), total)) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  return seconds;
}

bool AnchorOffTun(benchmark::State& state, const datapath::Engine& engine, const Side& side) {
  // The check compares the engine's session count around one transfer, so other traffic that
  // changes the count meanwhile fails it too.
  const size_t before = engine.Stats().tcp_sessions;
  if (side.transfer() <= 0) {
    state.SkipWithError((side.name + ": a transfer failed").c_str());
    return false;
  }
  if (engine.Stats().tcp_sessions != before) {
    state.SkipWithError((side.name + "'s traffic went through the TUN").c_str());
    return false;
  }
  return true;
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
  // Must match an outbound's tag, either the one in proxy or "direct".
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
  // Members are destroyed in reverse order of declaration, so entered goes before ns; swapping
  // them in the struct would break that order.
  return OwnNamespace{std::move(*ns), std::move(*entered)};
}

}  // namespace quilo::benchkit
