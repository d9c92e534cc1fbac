// A full-duplex exchange on one HTTP request as a data path stream: what is written goes out as
// the request body while the response body is read, for the proxies and transports that tunnel
// bytes through HTTP/2 (a CONNECT, or a long request and its response).
//
// The exchange lives as long as its stream, not as long as the context that opened it: the
// opening context bounds only the wait for the response head. Abort (or destroying the stream)
// resets the HTTP stream; a later Read or Write fails with datapath::ErrAborted.
#pragma once

#include <atomic>
#include <memory>

#include "proxyengine/datapath/stream.h"
#include "proxyengine/httpwire/h2.h"

namespace quilo::httpwire {

class TunnelStream final : public datapath::Stream {
 public:
  TunnelStream(std::shared_ptr<PipeBody> upload, std::shared_ptr<Body> download,
               base::CancelFunc cancel);
  ~TunnelStream() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  // Ends the request body (END_STREAM); the response goes on.
  void CloseWrite() override;
  void Abort() override;

 private:
  std::shared_ptr<PipeBody> upload_;
  std::shared_ptr<Body> download_;
  base::CancelFunc cancel_;  // ends the exchange's own context
  std::atomic<bool> aborted_{false};
};

struct Tunnel {
  int status = 0;
  Headers headers;
  std::unique_ptr<TunnelStream> stream;  // set whatever the status; the caller judges it
};

// Sends request (its body replaced by the tunnel's upload) through rt and waits for the response
// head, giving up when ctx ends; rt's error otherwise. The exchange's own context is a child of
// values (whose values, such as a dial for rt, the request sees; never its end).
base::Result<Tunnel> OpenTunnel(const base::Context& ctx, RoundTripper& rt, Request request,
                                const base::Context& values = base::Context::Background());

}  // namespace quilo::httpwire
