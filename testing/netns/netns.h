// Network namespaces for tests: a namespace of the test's own, threads that run inside it, veth
// links between namespaces and the addresses and routes on them.
//
// Nothing here touches the namespace the test process started in: every change is made by a
// thread that has entered the namespace it changes. A namespace goes away, with every link in
// it, when its handle and the last thread inside it are gone.
//
//   auto link = netns::PeerLink::Create();          // client <-> peer over veth
//   link->peer.Start([&] { /* serve on 198.18.0.2 */ });
//   link->client.Run([&] { /* connect from 198.18.0.1 */ });
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <memory>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::netns {

inline const base::Error ErrNetns = base::Error::New("network namespace operation failed");

// What NetNamespace::Run gives back for a function returning R (monostate for void).
template <typename R>
using RunResult = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

class NetNamespace {
 public:
  // A fresh namespace holding only loopback, which is up.
  static base::Result<NetNamespace> Create();
  // A handle of the namespace the calling thread is in (one a process entered on its own).
  static base::Result<NetNamespace> OfCallingThread();

  NetNamespace() = default;
  NetNamespace(NetNamespace&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NetNamespace& operator=(NetNamespace&& other) noexcept;
  ~NetNamespace();

  bool valid() const { return fd_ >= 0; }
  // An open descriptor of the namespace (for setns, or IFLA_NET_NS_FD).
  int fd() const { return fd_; }
  // A path that names the namespace while this handle lives, for programs that enter one by
  // path (nsenter --net=PATH).
  std::string path() const;
  // Whether the calling thread is inside this namespace.
  bool Current() const;

  // Runs fn on a new thread inside the namespace and returns what it returns (exceptions are
  // passed on). Fails only when the thread cannot enter the namespace.
  template <typename F>
  auto Run(F&& fn) const -> base::Result<RunResult<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    std::optional<RunResult<R>> out;
    std::exception_ptr thrown;
    base::Error err = runInside([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    if (err) return base::Fail(err);
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
  }

  // Starts fn on a thread inside the namespace; the thread is joined when the returned object
  // goes away (fn sees the stop token when it takes one). A thread that cannot enter the
  // namespace does not run fn.
  std::jthread Start(std::function<void(std::stop_token)> fn) const;
  std::jthread Start(std::function<void()> fn) const;

  // Link, address and route changes inside the namespace.
  base::Error LinkUp(std::string_view ifname) const;
  base::Error AddAddress(std::string_view ifname, const base::IpAddress& address,
                         int prefix_len) const;
  // A route to dst through gateway (when given) out of ifname.
  base::Error AddRoute(const base::IpPrefix& dst, std::optional<base::IpAddress> gateway,
                       std::string_view ifname) const;
  base::Result<int> IfIndex(std::string_view ifname) const;
  // Deletes the link ifname (a veth pair goes as a whole).
  base::Error DeleteLink(std::string_view ifname) const;

  // Moves the calling thread into the namespace until the object goes away, then back to
  // where it was. For code that must run on the test's own thread.
  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class NetNamespace;
    explicit Entered(int previous) : previous_(previous) {}
    int previous_;
  };
  base::Result<std::unique_ptr<Entered>> Enter() const;

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}
  base::Error runInside(const std::function<void()>& fn) const;
  int fd_ = -1;
};

// A veth pair: name_a in a, name_b in b, both down.
base::Error AddVethPair(const NetNamespace& a, std::string_view name_a, const NetNamespace& b,
                        std::string_view name_b);

// Two namespaces joined by a veth pair with test-host addresses, every link up:
// the client has 198.18.<subnet>.1/24 on "veth-c", the peer 198.18.<subnet>.2/24 on "veth-p".
struct PeerLink {
  NetNamespace client;
  NetNamespace peer;
  std::string client_if = "veth-c";
  std::string peer_if = "veth-p";
  base::IpAddress client_address;
  base::IpAddress peer_address;
  int client_ifindex = 0;
  int peer_ifindex = 0;

  static base::Result<PeerLink> Create(uint8_t subnet = 0);
};

}  // namespace quilo::netns
