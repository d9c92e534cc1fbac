// A DNS server for tests, on UDP and TCP at one address and port (loopback by default, or a
// test host's address inside a namespace). It answers A and AAAA queries from its records, or
// misbehaves as told: stays silent, truncates UDP answers, fails, or sends a forged answer first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::fakedns {

enum class Mode {
  kAnswer,         // the records (an empty answer for a name without any)
  kSilent,         // reads queries and never answers (TCP connections stay open)
  kTruncate,       // UDP: an empty answer with the truncation bit; TCP: the records
  kServerFailure,  // SERVFAIL
  kNameError,      // NXDOMAIN
  kForgedFirst,    // UDP: an answer with another id first, then the real one
};

class Server {
 public:
  // Listens on address:port (0: a free port, the same for UDP and TCP) in the calling thread's
  // namespace, and serves on a thread of its own until destroyed.
  static base::Result<std::unique_ptr<Server>> Start(
      base::IpAddress address = base::IpAddress::V4({127, 0, 0, 1}), uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const base::IpAddress& address() const { return address_; }
  uint16_t port() const { return port_; }

  void SetMode(Mode m);
  // The mode for queries of one type only (1 for A, 28 for AAAA), ahead of SetMode's.
  void SetModeFor(uint16_t type, Mode m);
  // Adds an address record for name (A or AAAA by the address's family).
  void Add(const std::string& name, const base::IpAddress& a);
  // Answers name with a CNAME to target (whose records follow in the same answer).
  void Alias(const std::string& name, const std::string& target);

  int udp_queries() const { return udp_.load(); }
  int tcp_queries() const { return tcp_.load(); }
  // Wait until at least n queries have been read over UDP (TCP); false when that does not happen
  // within limit. The server counts on its own thread, after the client's send has returned.
  bool WaitForUdpQueries(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool WaitForTcpQueries(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  Server() = default;
  void serve();
  std::string answer(std::string_view query, bool over_udp);
  void handleTcp(int fd);
  void count(std::atomic<int>& counter);

  base::IpAddress address_;
  uint16_t port_ = 0;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<int> held_;  // silent TCP connections, closed at the end
  std::thread thread_;
  std::atomic<int> udp_{0};
  std::atomic<int> tcp_{0};
  mutable std::mutex count_mu_;  // with counted_, announces the counters' changes
  mutable std::condition_variable counted_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kAnswer;
  std::map<uint16_t, Mode> type_modes_;
  std::map<std::string, std::vector<base::IpAddress>> records_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace quilo::fakedns
