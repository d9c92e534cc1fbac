// An XHTTP test peer: the server side of the three upload modes, with the VLESS server of
// testing/vlessserver behind every session.
//
// Requests are routed by their path below the configured one: "<path>/<session>" with GET is a
// session's download (a streamed response that carries the server's bytes), "<path>/<session>/<n>"
// with any other method is packet n of the session's upload ("packet-up", reordered by n with up
// to max_ahead posts held for an earlier one), "<path>/<session>" with a body is the session's
// streamed upload ("stream-up"), and "<path>" itself with a body is a full-duplex exchange whose
// request body is the upload and whose response body is the download ("stream-one"). A query is
// ignored. Anything else gets 404.
//
// It speaks HTTP/1.1 and HTTP/2 (nghttp2's server side) over TLS with a certificate of the test
// CA, or in the clear (HTTP/1.1, or HTTP/2 with prior knowledge, which is what
// testing/realityserver relays an opened Reality connection to). A session lives from its first
// request until its download has ended or its client left; its counts stay readable afterwards,
// and tests wait for them instead of sleeping.
//
// It serves inside whatever network namespace the thread that starts it is in, and goes away
// (every connection and session ended and its threads joined) with its object.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/netaddr.h"
#include "base/uuid.h"
#include "platform/socket/socket.h"
#include "testing/vlessserver/vlessserver.h"

namespace quilo::xhttppeer {

inline const base::Error ErrPeer = base::Error::New("XHTTP test peer failed");

enum class Mode { kPacketUp, kStreamUp, kStreamOne };
inline constexpr json::EnumText<Mode> kModeText[] = {
    {Mode::kPacketUp, "packet-up"},
    {Mode::kStreamUp, "stream-up"},
    {Mode::kStreamOne, "stream-one"},
};

// What one session saw.
struct SessionCounts {
  std::string id;  // the client's session id; "" for stream-one
  Mode mode = Mode::kPacketUp;
  std::string protocol;     // "h2" or "http/1.1" of the first request of the session
  int posts = 0;            // packets taken into the upload
  int refused_posts = 0;    // packets repeated, too far ahead, or after the session ended
  int most_held = 0;        // most packets held at once, waiting for an earlier one
  uint64_t up_bytes = 0;    // bytes handed to the VLESS server, in order
  uint64_t down_bytes = 0;  // bytes the VLESS server sent toward the client
  bool download = false;    // the download (GET, or the stream-one response) began
  bool ended = false;       // the session is over and its VLESS relay has returned
};

struct Counts {
  int connections = 0;    // accepted
  int open = 0;           // open now
  int requests = 0;       // request heads routed
  int not_found = 0;      // answered 404
  int padded = 0;         // requests whose Referer carried an "x_padding" query parameter
  int sessions = 0;       // begun
  int live_sessions = 0;  // not yet ended
};

struct Snapshot {
  Counts counts;
  std::vector<SessionCounts> sessions;  // in the order they began
};

class Session;
class Io;
class Peer;
void ServeH1(Peer& peer, Io& io);
void ServeH2(Peer& peer, Io& io);

class Peer {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    // With both set, TLS (ALPN as below); otherwise the clear.
    std::string cert_pem, key_pem;
    bool offer_h2 = true;
    bool offer_h1 = true;
    std::string path = "/";  // the configured path; sessions live below it
    // The VLESS server behind every session.
    base::Uuid user;
    vlessserver::Hosts hosts;
    int max_ahead = 30;  // packets held past the next expected one
  };
  static base::Result<std::unique_ptr<Peer>> Start(Options options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  Snapshot Now() const;
  // Waits until pred holds for the snapshot, or ctx ends (its error).
  base::Error WaitFor(const base::Context& ctx, const std::function<bool(const Snapshot&)>& pred);
  // The VLESS server's counts over every session.
  const vlessserver::StreamCounts& Vless() const { return vless_counts_; }
  // Ends every open connection.
  void DropConnections();

 private:
  friend void ServeH1(Peer& peer, Io& io);
  friend void ServeH2(Peer& peer, Io& io);
  friend class H2Session;
  Peer() = default;
  void acceptLoop();
  void serve(socket::Conn conn);
  // Routing: the session a request belongs to, made on first use; null when the id is of a
  // session that has ended.
  // An upload names its mode; a download (none) leaves it to the upload.
  std::shared_ptr<Session> session(const std::string& id, std::optional<Mode> mode,
                                   const std::string& protocol);
  // A session's counts moved: wakes WaitFor. Called without the session's lock.
  void sessionChanged();
  void counted(const std::function<void(Counts&)>& change);
  void joinFinishedLocked();

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  void* ssl_ctx_ = nullptr;
  std::thread thread_;
  vlessserver::StreamCounts vless_counts_;

  // Lock order: mu_ before a session's lock.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::thread> conns_;
  std::vector<socket::Conn*> live_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // live, by id
  std::vector<std::shared_ptr<Session>> order_;               // every session, in order
  std::set<std::string> ended_ids_;
  std::vector<std::thread> relays_;        // the sessions' VLESS relays
  std::vector<std::thread::id> finished_;  // relays that have returned, to be joined
  Counts counts_;
  int anonymous_ = 0;
  bool stopping_ = false;
};

}  // namespace quilo::xhttppeer
