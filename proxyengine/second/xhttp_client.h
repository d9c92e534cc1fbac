// The XHTTP dialer client: one HTTP client (its transport: HTTP/2 on one connection, or one
// HTTP/1.1 connection per stream beside the HTTP/1.1 packet pool), the streams and packet posts
// it runs, and the close that waits for all of it.
//
// A packet post (PostPacket) is one owned exchange: its payload, its request and answer bodies,
// its hooks and its two tasks (the producer, and the watcher of the caller's context) have all
// ended when it returns. It succeeds only for status 200 with the whole answer read. Close
// refuses new posts, ends those in flight (they return ErrClosedPipe), closes the pool and the
// transport and waits for every post; it reports every cleanup failure of the client's life. The
// XMUX manager (xhttp_xmux.h) shares dialer clients between proxy connections and retires them;
// every raw connection a client makes goes through the engine's one dialer and its control hook
// (MakeRawDial).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/second/dialer.h"
#include "proxyengine/second/xhttp_pool.h"
#include "proxyengine/second/xhttp_request.h"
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

inline const base::Error ErrPacketCallbackPanicked =
    base::Error::New("XHTTP packet callback panicked");

// Where a packet upload sends its posts: a dialer client, or a fake in tests.
class PacketPoster {
 public:
  virtual ~PacketPoster() = default;
  // Sends buffers as packet seq of session to target and returns once everything the post
  // started has ended; ctx ends it early (its error). Success only for status 200 with the
  // whole answer read; the post owns the buffers from the call on.
  virtual base::Error PostPacket(const base::Context& ctx, const StreamTarget& target,
                                 const std::string& session, const std::string& seq,
                                 MultiBuffer buffers) = 0;
};

// A raw connection to the server through dialer (and its hook): address and port fixed.
httpwire::RawDialFunc MakeRawDial(const Dialer& dialer, base::IpAddress address, uint16_t port);

class DialerClient final : public XmuxConnection, public PacketPoster {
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
    // How packet requests are filled (placement, padding, headers); null: the defaults.
    std::shared_ptr<const XhttpTransportConfig> config;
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

  // One owned packet post (see the top of this file).
  base::Error PostPacket(const base::Context& ctx, const StreamTarget& target,
                         const std::string& session, const std::string& seq,
                         MultiBuffer buffers) override;

  bool IsClosed() const override { return closed_.load(); }
  void MarkClosed() { closed_.store(true); }
  // Refuses new posts, retires those in flight, closes the pool and the transport, then waits
  // for every post and stream task. Once; every caller gets the joined cleanup failures.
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
  void producePacket(const std::shared_ptr<HttpStream>& stream, const base::Context& caller,
                     const StreamTarget& target, const std::string& session, const std::string& seq,
                     const std::shared_ptr<PacketPayload>& payload);
  base::Error producePacketSteps(const std::shared_ptr<HttpStream>& stream,
                                 const base::Context& caller, const StreamTarget& target,
                                 const std::string& session, const std::string& seq,
                                 const std::shared_ptr<PacketPayload>& payload);
  base::Error closeAll();

  Options options_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<PacketH1Pool> pool_;
  base::TaskGroup tasks_;

  // The packet side. packet_mu_ is never held together with a stream's lock.
  std::mutex packet_mu_;
  std::condition_variable packet_cv_;
  bool packet_retired_ = false;
  std::set<std::shared_ptr<HttpStream>> requests_;  // posts in flight
  int active_posts_ = 0;
  base::Error packet_cleanup_;

  base::Once<base::Error> close_{ErrDialerClientClosed};
};

}  // namespace quilo::second
