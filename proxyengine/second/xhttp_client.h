// The XHTTP dialer client: one HTTP client (its transport: HTTP/2 on one connection, or the
// HTTP/1.1 packet pool), the tasks of the streams it opens, and the close that waits for all of
// it. The XMUX manager (xhttp_xmux.h) shares dialer clients between proxy connections and
// retires them; every raw connection a client makes goes through the engine's one dialer and
// its control hook (MakeRawDial).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/second/dialer.h"
#include "proxyengine/second/xhttp_pool.h"
#include "proxyengine/second/xhttp_stream.h"

namespace quilo::second {

// The dialer client was closed.
inline const base::Error ErrDialerClientClosed = base::Error::New("XHTTP dialer client closed");

// What the XMUX layer needs of a dialer client.
class XmuxConnection {
 public:
  virtual ~XmuxConnection() = default;
  // Whether the client is closed (a failed download marks it so); a closed client is dropped.
  virtual bool IsClosed() const = 0;
  // Closes the client and waits for everything it owns; once, the same result for every call.
  virtual base::Error Close() = 0;
};

// Where a stream's request goes.
struct StreamTarget {
  std::string scheme = "https";
  std::string authority;   // host[:port]
  std::string path = "/";  // with the query, if any
};

// A raw connection to the server through dialer (and its hook): address and port fixed.
httpwire::RawDialFunc MakeRawDial(const Dialer& dialer, base::IpAddress address, uint16_t port);

class DialerClient final : public XmuxConnection {
 public:
  struct Options {
    httpwire::Version version = httpwire::Version::k2;
    // The HTTP client's transport for streams (an httpwire::H2Client for "2").
    std::shared_ptr<httpwire::RoundTripper> transport;
    // Raw connections for the HTTP/1.1 packet pool.
    httpwire::RawDialFunc raw_dial;
    std::string uplink_method;  // empty: "POST"
    // Fills a stream request with the session id (headers, padding, placement); null puts the
    // session id as the last path segment.
    std::function<void(httpwire::Request&, const std::string& session_id)> fill_stream_request;
  };
  // ErrHttp3Unsupported for version 3; ErrBadRequest without a transport.
  static base::Result<std::shared_ptr<DialerClient>> Make(Options options);
  ~DialerClient() override;

  struct OpenedStream {
    std::shared_ptr<HttpStream> stream;
    socket::Address remote, local;
  };
  // Opens one owned stream (a download without body, an upload with one) and returns once its
  // request has a connection; the caller then reads and must Close it. ctx bounds only the
  // opening. Errors carry the stream's cleanup failures; a failed download marks the client
  // closed.
  base::Result<OpenedStream> OpenStream(const base::Context& ctx, const StreamTarget& target,
                                        const std::string& session_id,
                                        std::shared_ptr<httpwire::Body> body, bool upload_only);
  // One packet post over the HTTP/1.1 pool (xhttp_pool.h).
  base::Error PostH1Packet(const std::shared_ptr<HttpStream>& stream, const base::Context& ctx,
                           const httpwire::Request& request);

  bool IsClosed() const override { return closed_.load(); }
  void MarkClosed() { closed_.store(true); }
  // Closes the pool and the transport, then waits for every stream task.
  base::Error Close() override;

  base::TaskGroup& Tasks() { return tasks_; }
  PacketH1Pool& Pool() { return *pool_; }
  const Options& options() const { return options_; }

 private:
  explicit DialerClient(Options options);
  void produce(std::shared_ptr<HttpStream> stream, base::Context ctx, StreamTarget target,
               std::string session_id, bool upload_only, std::shared_ptr<httpwire::Body> body);
  void produceSteps(HttpStream& stream, const base::Context& ctx, const StreamTarget& target,
                    const std::string& session_id, bool upload_only,
                    std::shared_ptr<httpwire::Body> body);

  Options options_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<PacketH1Pool> pool_;
  base::TaskGroup tasks_;
  base::Once<base::Error> close_{ErrDialerClientClosed};
};

}  // namespace quilo::second
