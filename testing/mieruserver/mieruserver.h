// A Mieru protocol server for tests, built on the same codec as the client multiplexer: it
// accepts TCP underlays, finds the user whose key opens the first segment (trying the time salt
// of its own clock and the neighbouring ones), serves each session's SOCKS5 request (CONNECT to
// a test host, or a UDP association) and counts the sessions each underlay carried. It serves
// inside whatever network namespace the thread that starts it is in.
//
// Failures: an underlay whose segments do not open, are cut short or carry a bad length ends
// with that error, which its counters keep; a request it cannot serve is refused with a SOCKS5
// reply code and ends that session only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "platform/socket/socket.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::mieruserver {

inline const base::Error ErrServer = base::Error::New("mieru test server failed");
// An underlay whose first nonce was seen before: a recorded underlay played again.
inline const base::Error ErrReplayed = base::Error::New("mieru underlay replayed");
// A second open of a session that is open.
inline const base::Error ErrDuplicateSession = base::Error::New("mieru session opened twice");
// A target name that is not among the server's hosts.
inline const base::Error ErrUnknownHost = base::Error::New("mieru test server does not know host");

struct User {
  std::string name;
  base::Secret password;
};

struct Options {
  base::IpAddress address;
  uint16_t port = 0;  // 0: any free port
  std::vector<User> users;
  // Opens the connection of a CONNECT; ctx ends when the server stops. Null: the target is
  // dialled directly, a name by its address in hosts.
  std::function<base::Result<socket::Conn>(const base::Context& ctx, const socks5::Address& target)>
      connect;
  // The names the server knows (for CONNECT without a connect function, and for datagrams).
  // Nothing else is looked up: a test's traffic never reaches a real resolver.
  std::map<std::string, base::IpAddress> hosts;
  // Wall time for the time salts; null: the real clock.
  base::Clock* clock = nullptr;
};

// What one accepted underlay did, in the order underlays were accepted.
struct UnderlayCount {
  std::string user;     // empty until its first segment opened
  size_t sessions = 0;  // sessions opened on it
  bool open = true;     // still being served
  base::Error error;    // why it ended, when not cleanly (empty while open)
};

class Server {
 public:
  // Listens on address:port in the calling thread's namespace and serves until Stop.
  static base::Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();  // Stop
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  socket::Address endpoint() const;

  std::vector<UnderlayCount> Underlays() const;
  // Sessions per underlay, in accepted order (the sessions fields of Underlays).
  std::vector<size_t> SessionsPerUnderlay() const;
  // Every session opened on any underlay.
  size_t Sessions() const;
  // Datagrams relayed to targets through associations.
  size_t UdpDatagrams() const;

  // Waits until pred holds for the counters (checked at every change), or ctx ends (its error).
  base::Error WaitUntil(const base::Context& ctx,
                        const std::function<bool(const std::vector<UnderlayCount>&)>& pred) const;

  // Stops accepting, ends every underlay and relay, and waits for every task. Runs once.
  void Stop();

  // The serving state, shared with the server's tasks (defined in the source).
  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
};

}  // namespace quilo::mieruserver
