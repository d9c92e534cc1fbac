// The HTTP/1.1 transport of the XHTTP client's streams (downloads, and the streaming uploads of
// "stream-up" and "stream-one"): one new connection per request, never kept alive, so a stream
// owns its connection from the dial to the close of its response body.
//
// A request body is sent chunked on a task of the transport while the answer is read, so an
// upload and its answer run at the same time; the request-written hook runs when the last chunk
// has gone (or writing failed). The request's context bounds the whole exchange: its end aborts
// the connection. Closing the response body aborts the connection, closes the request body and
// waits for the writing task. CloseAndWait aborts every exchange and waits for every task; later
// round trips fail with ErrClientClosed.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/httpwire/h2.h"

namespace quilo::second {

class H1Transport final : public httpwire::RoundTripper {
 public:
  explicit H1Transport(httpwire::DialFunc dial) : dial_(std::move(dial)) {}
  ~H1Transport() override;
  H1Transport(const H1Transport&) = delete;
  H1Transport& operator=(const H1Transport&) = delete;

  base::Result<httpwire::Response> RoundTrip(const base::Context& ctx,
                                             httpwire::Request request) override;
  base::Error CloseAndWait() override;

  struct Exchange;

 private:
  void forget(const std::shared_ptr<Exchange>& exchange);

  const httpwire::DialFunc dial_;
  std::mutex mu_;  // guards closed_ and live_
  bool closed_ = false;
  std::set<std::shared_ptr<Exchange>> live_;
  base::TaskGroup tasks_;  // the request bodies' writers
  base::Once<base::Error> close_{httpwire::ErrClientClosed};
};

// Dials raw and runs TLS over it offering only "http/1.1"; the addresses are the raw socket's.
httpwire::DialFunc H1TlsDial(httpwire::RawDialFunc raw, datapath::TlsSettings tls);

}  // namespace quilo::second
