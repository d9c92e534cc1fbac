// An HTTP/2 client on libnghttp2 for the second engine's XHTTP transport: one connection per
// client, dialled on first use through the caller's dial (which passes the engine's dialer and
// its socket hook), over TLS, over a Reality connection or in the clear, and run by two threads
// of its own (one reads, one writes).
//
// Every stream is owned by whoever holds its response body: request bodies are pulled on a task
// of the connection while the response arrives (full duplex), closing the response body or
// ending the request's context resets the stream (RST_STREAM with CANCEL), and a request body is
// closed by the client once the stream no longer needs it. Trace hooks in the request's context
// report the connection (both addresses) and the end of the request's writing.
//
// Failure: a peer that breaks the protocol (a malformed frame, a flow-control violation, a bad
// header block) ends its connection with ErrH2Protocol, and every stream of it fails; the next
// request dials anew. CloseAndWait ends the connection, closes every request body it still pulls
// and returns once its threads and tasks are gone.
//
// Not offered: HTTP/3 (ErrHttp3Unsupported), server push (refused in SETTINGS), priorities,
// trailers sent by the client, a second connection beside the first (streams past the peer's
// concurrency limit wait inside nghttp2), and redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/once.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/datapath/tls.h"
#include "proxyengine/httpwire/body.h"
#include "proxyengine/httpwire/h1.h"
#include "proxyengine/reality/reality.h"

namespace quilo::httpwire {

// The configuration asks for HTTP/3, which this client does not speak.
inline const base::Error ErrHttp3Unsupported = base::Error::New("HTTP/3 is not supported");
// The peer broke the HTTP/2 protocol; its connection has ended.
inline const base::Error ErrH2Protocol = base::Error::New("HTTP/2 protocol error");
// The connection ended (the peer closed it, sent GOAWAY for this stream, or the transport failed).
inline const base::Error ErrH2ConnectionLost = base::Error::New("HTTP/2 connection lost");
// The peer reset the stream.
inline const base::Error ErrStreamReset = base::Error::New("HTTP/2 stream reset by the peer");
// The client was closed.
inline const base::Error ErrClientClosed = base::Error::New("HTTP client closed");
// The request cannot be sent (no authority or path, a header that HTTP/2 does not carry).
inline const base::Error ErrBadRequest = base::Error::New("invalid HTTP request");

// The HTTP version of an XHTTP client.
enum class Version { k11, k2, k3 };
inline constexpr json::EnumText<Version> kVersionText[] = {
    {Version::k11, "1.1"},
    {Version::k2, "2"},
    {Version::k3, "3"},
};
inline std::span<const json::EnumText<Version>> JsonEnum(json::Tag<Version>) {
  return kVersionText;
}
std::string_view VersionText(Version v);

// The version a dial uses: Reality speaks HTTP/2; without TLS, HTTP/1.1; with TLS and exactly one
// ALPN entry, "http/1.1" gives 1.1, "h3" gives 3 and any other gives 2; no or several entries 2.
Version DecideVersion(bool reality, bool tls, const std::vector<std::string>& alpn);

// What the connection-obtained hook learns.
struct ConnInfo {
  socket::Address local;
  socket::Address remote;
  bool reused = false;  // the connection carried a request before
};

// Hooks for one request, carried in its context under kClientTraceKey. They run on the client's
// threads, never under its locks; one that throws is contained by the caller's wrapper, not here.
struct ClientTrace {
  // Once the request has its connection, before anything of it is sent.
  std::function<void(const ConnInfo&)> got_conn;
  // Once the request (headers and the whole body) has been written, or writing it failed.
  std::function<void(const base::Error&)> wrote_request;
};
inline const base::ContextKey<ClientTrace> kClientTraceKey;

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;   // host[:port]
  std::string path = "/";  // CONNECT: empty (neither :scheme nor :path is sent)
  Headers headers;
  // Pulled on the client's task until its end; closed by the client when the stream ends.
  std::shared_ptr<Body> body;
  std::optional<uint64_t> content_length;
};

struct Response {
  int status = 0;
  Headers headers;
  // Always set. The caller must Close it; closing it before its end resets the stream.
  std::shared_ptr<Body> body;
};

// The single round-trip operation of an HTTP transport.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request and waits for the response head (interim answers skipped), giving up when
  // ctx ends; ctx also bounds the response body's reading. The transport's error otherwise.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, Request request) = 0;
  // Ends the transport's connections and waits for its threads; later round trips fail. A
  // transport that keeps nothing open has nothing to do.
  virtual base::Error CloseAndWait() { return {}; }
};

// One dialled connection, secured if it is to be.
struct Dialed {
  std::unique_ptr<datapath::Stream> stream;
  socket::Address local;
  socket::Address remote;
};
using DialFunc = std::function<base::Result<Dialed>(const base::Context&)>;
// A raw connection to the server (through the engine's dialer and its hook).
using RawDialFunc =
    std::function<base::Result<std::unique_ptr<datapath::Stream>>(const base::Context&)>;

// Dials raw and runs TLS over it, offering only "h2" by ALPN. The addresses are the raw socket's.
DialFunc TlsDial(RawDialFunc raw, datapath::TlsSettings tls);
// Dials raw and runs a Reality handshake over it (ALPN "h2").
DialFunc RealityDial(RawDialFunc raw, reality::Options options);
// Dials raw and speaks HTTP/2 in the clear (prior knowledge), for peers behind a tunnel.
DialFunc PlainDial(RawDialFunc raw);

struct H2Options {
  DialFunc dial;
  base::Clock* clock = &base::RealClock();
  // A connection without streams for this long is closed; 0: never.
  std::chrono::nanoseconds idle_timeout{0};
  uint32_t stream_window = 4 << 20;
  uint32_t connection_window = 16 << 20;
};

class H2Conn;

class H2Client final : public RoundTripper {
 public:
  explicit H2Client(H2Options options);
  ~H2Client() override;
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // As RoundTripper; ErrClientClosed after CloseAndWait. A request whose connection ends before
  // its stream was opened is not sent again.
  base::Result<Response> RoundTrip(const base::Context& ctx, Request request) override;
  // Ends the connection (every stream fails with ErrClientClosed), closes the request bodies it
  // still pulls, waits for its threads and tasks. Once; every call returns the same result.
  base::Error CloseAndWait() override;

  // Connections dialled so far (for tests).
  int Dials() const;

 private:
  base::Result<std::shared_ptr<H2Conn>> connection(const base::Context& ctx, bool& reused);

  H2Options options_;
  std::mutex dial_mu_;     // held across a dial, so that one connection is made at a time
  mutable std::mutex mu_;  // guards conn_, closed_, dials_; taken after dial_mu_
  std::shared_ptr<H2Conn> conn_;
  bool closed_ = false;
  int dials_ = 0;
  base::CancelFunc dial_cancel_;  // ends the dial in progress
  base::Once<base::Error> close_{ErrClientClosed};
};

}  // namespace quilo::httpwire
