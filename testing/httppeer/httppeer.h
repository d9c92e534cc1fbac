// A scriptable HTTP test peer: HTTP/1.1 and HTTP/2 (nghttp2's server side) over TLS with a
// certificate of the test CA, or in the clear (HTTP/1.1, or HTTP/2 with prior knowledge, which
// is what testing/realityserver relays an opened Reality connection to).
//
// Each request is answered as the script says: a canned answer (with interim 1xx answers before
// it, or "Connection: close"), an echo of the request body (full duplex on HTTP/2), a stall until
// ReleaseStalls or the client gives up, a reset of the stream (HTTP/2) or of the connection
// (HTTP/1.1), or a frame that breaks the protocol. It counts connections, requests and the
// RST_STREAM frames it receives, and tests wait for those counts instead of sleeping.
//
// It serves inside whatever network namespace the thread that starts it is in, and goes away
// (every connection ended and its thread joined) with its object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "proxyengine/httpwire/h1.h"

namespace quilo::httppeer {

inline const base::Error ErrPeer = base::Error::New("HTTP test peer failed");

struct Request {
  std::string protocol;  // "h2" or "http/1.1"
  std::string method;
  std::string path;
  httpwire::Headers headers;
  std::string body;  // HTTP/1.1 only (HTTP/2 bodies are streamed)
};

enum class Action {
  kAnswer,    // the canned answer below
  kEcho,      // 200 with the request body as the response body
  kStall,     // no answer until ReleaseStalls (then the canned answer) or the client gives up
  kReset,     // HTTP/2: RST_STREAM (INTERNAL_ERROR); HTTP/1.1: the connection is closed unanswered
  kBadFrame,  // HTTP/2: a WINDOW_UPDATE with increment 0 on the connection (protocol error)
  kFlowOverflow,  // HTTP/2: a WINDOW_UPDATE that takes the connection window past 2^31-1
};

struct Answer {
  Action action = Action::kAnswer;
  int status = 200;
  httpwire::Headers headers;
  std::string body;
  int informational = 0;  // "100 Continue" answers sent before the final one
  bool close = false;     // HTTP/1.1: "Connection: close", and the connection ends after it
};

using Script = std::function<Answer(const Request&)>;

class H2Session;

class Peer {
 public:
  struct Options {
    base::IpAddress address;
    uint16_t port = 0;  // 0: any free port
    // With both set, TLS (ALPN "h2" and "http/1.1"); otherwise the clear, where a connection
    // that opens with the HTTP/2 preface speaks HTTP/2 and any other HTTP/1.1.
    std::string cert_pem, key_pem;
    bool offer_h2 = true;  // with TLS: whether ALPN may pick "h2"
    Script script;         // null: 200 "ok" to everything
  };
  static base::Result<std::unique_ptr<Peer>> Start(Options options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  int Connections() const;
  int Requests() const;
  // RST_STREAM frames received, and how many of them carried CANCEL.
  int Resets() const;
  int CancelResets() const;
  // Connections open right now.
  int OpenConnections() const;
  std::vector<Request> Seen() const;
  struct Counts {
    int connections = 0, open = 0, requests = 0, resets = 0, cancel_resets = 0;
  };
  Counts Now() const;
  // Waits until pred holds for the counts, or ctx ends (its error).
  base::Error WaitFor(const base::Context& ctx, const std::function<bool(const Counts&)>& pred);
  // Lets every stalled request be answered.
  void ReleaseStalls();
  // Ends every open connection (a pooled socket then finds its connection gone).
  void DropConnections();

 private:
  friend class H2Session;
  Peer() = default;
  void acceptLoop();
  void serve(socket::Conn conn);
  Counts countsLocked() const;

  Options options_;
  uint16_t port_ = 0;
  socket::Listener listener_;
  void* ssl_ctx_ = nullptr;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::thread> conns_;
  std::vector<socket::Conn*> live_;  // shut down by DropConnections and the destructor
  std::vector<int> wakes_;           // eventfds of the HTTP/2 loops, raised on release
  std::vector<Request> seen_;
  int connections_ = 0, requests_ = 0, resets_ = 0, cancel_resets_ = 0;
  uint64_t release_generation_ = 0;
  bool stopping_ = false;
};

}  // namespace quilo::httppeer
