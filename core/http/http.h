// The HTTPS client: one exchange at a time per call, exact header sets, no redirects, no proxy,
// name resolution through base::Resolver, cancellation through base::Context.
//
// A Transport holds what exchanges share: trust roots, the resolver, the test connect-to hook and
// a pool of idle connections. A Client is a Transport plus a total time limit per exchange;
// copies are cheap and share the transport. Both are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::base {
class Clock;
class Context;
class Resolver;
}  // namespace quilo::base

namespace quilo::http {

// The request could not be built (bad method, URL or header). Nothing was sent.
inline const base::Error ErrBadRequest = base::Error::New("malformed http request");
// The host name had no usable address (the resolver's own error is kept as a cause).
inline const base::Error ErrNameResolution = base::Error::New("http name resolution failed");
// No connection could be made to any address of the host (refused, unreachable, timed out).
inline const base::Error ErrDial = base::Error::New("http dial failed");
// Any other failure of the exchange: TLS, a reset, a broken answer, the time limit.
inline const base::Error ErrExchange = base::Error::New("http exchange failed");

// One header line; lists keep their order and may repeat a name.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Response;

struct Request {
  std::string method;  // any token: "GET", "POST", "PUT", "DELETE", ...
  std::string url;     // absolute https URL
  // Sent exactly as given, in this order, after Host. Nothing is added but Host and, for a body
  // (or an empty POST, PUT or PATCH), Content-Length: no Accept, no Expect, no User-Agent.
  Headers headers;
  std::string body;
  // The answer body is read up to this many bytes. When the answer has more, the rest is not read,
  // the answer is marked truncated and its connection is dropped.
  size_t max_body = 4 * 1024 * 1024;
  // When set, the answer body goes here piece by piece as it arrives instead of into
  // Response::body (which stays empty; max_body does not apply), for bodies too large to hold.
  // `head` carries the final answer's status and headers. An error stops the transfer, drops the
  // connection and is what RoundTrip returns.
  std::function<base::Error(const Response& head, std::string_view chunk)> body_sink;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, in order, with repeats
  std::string body;
  bool truncated = false;  // the answer had more bytes than max_body

  // Values of every header with this name (ASCII case ignored), in order.
  std::vector<std::string_view> Values(std::string_view name) const;
};

// Observers of one exchange. They run on the exchange's own thread, may be empty, and must not
// block.
struct Trace {
  // A connection (new or reused) is ready and the request is about to be sent.
  std::function<void()> connection_obtained;
  // The request, body included, has been handed to the connection.
  std::function<void()> request_written;
};

// Maps the (host, port) of a URL to the (host, port) to connect to instead; the URL's host still
// names the server for TLS and Host. Returning nothing keeps the URL's. Tests use it to reach
// listeners on loopback ports.
using ConnectTo = std::function<std::optional<base::HostPort>(std::string_view host, uint16_t port)>;

class Transport {
 public:
  struct Options {
    // Roots to trust instead of the system's; empty: the system's roots.
    base::RootPool roots;
    // Resolver for host names; empty: base::DefaultResolver() at the time of each exchange.
    std::shared_ptr<base::Resolver> resolver;
    ConnectTo connect_to;
    // Idle connection sets kept for reuse.
    size_t max_idle = 8;
    // Measures the time limit while names are resolved; none: the real clock.
    base::Clock* clock = nullptr;
  };

  static std::shared_ptr<Transport> Make(Options options);
  // The platform's default HTTPS transport: system roots, default resolver.
  static std::shared_ptr<Transport> Default();

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. A redirect is returned as the answer. When ctx ends first the error wraps the
  // context's error. Failures wrap ErrBadRequest, ErrNameResolution, ErrDial or ErrExchange.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& request,
                                   std::chrono::milliseconds timeout,
                                   const Trace* trace = nullptr) const;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transport with a total time limit per exchange (connection, request and answer body).
class Client {
 public:
  Client() = default;
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // The same transport with another time limit.
  Client WithTimeout(std::chrono::milliseconds timeout) const { return {transport_, timeout}; }

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  base::Result<Response> Do(const base::Context& ctx, const Request& request,
                            const Trace* trace = nullptr) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
};

// The failure class of an exchange error, for callers that decide on retries.
enum class FailureKind { kNone, kNameResolution, kDial, kOther };
FailureKind Classify(const base::Error& err);

}  // namespace quilo::http
