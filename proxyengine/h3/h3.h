// HTTP/3 on one QUIC connection (libnghttp3): a client that sends requests and a minimal server
// that answers them, for the engines that authenticate or tunnel with HTTP/3 over their QUIC
// connection. A Session owns the connection's HTTP/3 control and QPACK streams both ways; each
// request is one bidirectional stream, an Exchange, whose body travels as DATA frames through
// its Read and Write. The QPACK dynamic table is off both ways, so a header block never waits
// for another stream.
//
// Threads: the peer's control and QPACK streams are read by threads of the session; an
// exchange's stream is read by the thread that calls its Read (or that waits for its head), and
// written by the caller of Write. Everything that touches the library runs under the session's
// one lock.
//
// Failure: a peer that breaks HTTP/3 is ErrH3 with the library's reason; the connection's own
// failure (quic's errors) comes through as it is. A head that does not arrive before the context
// ends aborts its stream and returns the context's error.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/quic/quic.h"

namespace quilo::h3 {

inline const base::Error ErrH3 = base::Error::New("http/3 error");

// The ALPN protocol of HTTP/3.
inline constexpr char kAlpn[] = "h3";

// Header fields as name and value; names in lower case, pseudo-headers left out.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string scheme = "https";  // left out for CONNECT
  std::string authority;
  std::string path;  // left out for CONNECT
  Headers headers;
};

struct ResponseHead {
  int status = 0;
  Headers headers;
};

struct Core;
struct ExchangeState;

// One request and its answer on one stream: the body bytes both ways.
class Exchange final : public datapath::Stream {
 public:
  ~Exchange() override;
  // The request (the server's side) or the answer (the client's side) as it arrived.
  const RequestHead& request() const;
  const ResponseHead& response() const;
  // The server's answer head; end_stream: no body follows. Once, after the request arrived.
  base::Error Respond(const ResponseHead& head, bool end_stream);

  // Body bytes of the peer, waiting for some; 0 once its side ended.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Body bytes to the peer (after the head).
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  // Ends the body to the peer.
  void CloseWrite() override;
  // Resets the stream; blocked and later calls fail.
  void Abort() override;

 private:
  friend class Session;
  Exchange(std::shared_ptr<Core> core, std::shared_ptr<ExchangeState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<Core> core_;
  std::shared_ptr<ExchangeState> state_;
};

class Session {
 public:
  // The client's session on conn: opens its control and QPACK streams and starts reading the
  // server's.
  static base::Result<std::unique_ptr<Session>> Client(const base::Context& ctx,
                                                       std::shared_ptr<quic::Connection> conn);
  // The server's session on conn, likewise.
  static base::Result<std::unique_ptr<Session>> Server(const base::Context& ctx,
                                                       std::shared_ptr<quic::Connection> conn);
  // Stops reading the peer's streams and waits for the threads that do; the connection stays.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client: sends head on a new stream (end_stream: with no body) and waits for the answer's
  // head; its status is the caller's to judge.
  base::Result<std::unique_ptr<Exchange>> Request(const base::Context& ctx, const RequestHead& head,
                                                  bool end_stream);
  // Server: reads the request head from a stream the peer opened (AcceptBidi).
  base::Result<std::unique_ptr<Exchange>> ReadRequest(const base::Context& ctx,
                                                      std::unique_ptr<quic::Stream> stream);

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  static base::Result<std::unique_ptr<Session>> start(const base::Context& ctx,
                                                      std::shared_ptr<quic::Connection> conn,
                                                      bool server);
  std::shared_ptr<Core> core_;
};

}  // namespace quilo::h3
