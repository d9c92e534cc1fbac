// Fakes of the AmneziaWG companion's stack and device, for tests that run the companion (and its
// relay, on real loopback sockets) without a device, a stack or a namespace. Everything the
// fakes are asked is recorded in one shared Record that the test reads.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "service/amneziawg/platform.h"
#include "service/server/server.h"

namespace quilo::amneziawg::testing {

// Keys of the test profiles: the bytes 0..31 and 32..63, in padded standard base64.
inline constexpr const char* kPrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kPeerKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
// A valid plain WireGuard profile for 192.0.2.7:51820 with local address 10.8.0.2/32.
server::Server WireGuardProfile();
// The same as AmneziaWG: jc 4, jmin 40, jmax 70, s1 10, s2 20, h1..h4 1001..1004.
server::Server AmneziaWGProfile();

// One end of an in-memory byte pipe (see StreamPair).
class MemoryStream final : public StreamConn {
 public:
  struct Shared;
  MemoryStream(std::shared_ptr<Shared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using StreamConn::Write;
  // The end of this side's writing: the other end reads 0 once it has read the rest.
  void CloseWrite();
  void Abort() override;
  base::Error Close() override;
  bool Closed() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};
// Two connected ends.
std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> StreamPair();

// How a UDP target of the fake stack answers each datagram.
struct UdpTarget {
  std::vector<std::string> replies;  // sent back for each datagram, in order; none: silence
};

struct Record {
  mutable std::mutex mu;
  std::condition_variable_any changed;

  // Stack.
  std::vector<StackOptions> stacks;
  std::vector<std::string> tcp_dials;  // host_port texts
  std::vector<socket::Address> udp_dials;
  std::vector<std::string> udp_sends;  // payloads, in order
  int flows_waiting = 0;               // receives blocked right now
  int stack_closes = 0;
  int packet_closes = 0;
  // Device.
  std::vector<std::string> uapi;  // every IpcSet text, in order
  int ups = 0;
  int device_closes = 0;
  std::vector<int64_t> protected_sockets;

  // Waits (up to a real minute, so a broken test fails) until pred holds under mu.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), pred);
  }
  void Notify() { changed.notify_all(); }
};

// What the fakes do; set before the start.
struct Script {
  // Stack.
  base::Error stack_error;  // Create fails with it
  bool stack_without_device = false;
  base::Error stack_close;   // Stack::Close's result
  base::Error packet_close;  // the packet device's Close result
  // CONNECT targets: a dial to a text listed here gets the first end of a new pipe and the test
  // the second (upstreams); any other text is refused.
  std::vector<std::string> reachable_tcp;
  std::map<std::string, UdpTarget> udp_targets;  // by "ip:port"
  // Device.
  bool device_fails = false;             // create_device gives null
  std::vector<base::Error> ipc_results;  // IpcSet's results in order; missing: success
  base::Error up_error;
  base::Error device_close;
  bool peekable = true;
  base::Result<int> fd4 = 41;
  base::Result<int> fd6 = 61;
};

class FakePlatform {
 public:
  // clock tells the flows' deadlines.
  explicit FakePlatform(base::Clock& clock) : clock_(clock) {}

  // The stack and device over this fake, and real loopback sockets.
  Platform Make();

  Script script;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  // The test's ends of the streams dialled to reachable targets, in dial order.
  std::vector<std::shared_ptr<MemoryStream>> upstreams() const;

 private:
  friend class FakeStack;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MemoryStream>> upstreams_;
};

}  // namespace quilo::amneziawg::testing
