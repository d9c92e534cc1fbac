/*
 * Turns one HTTP request into a two-way byte stream. OpenTunnel makes a PipeBody the request body,
 * waits for the response head, and gives the pipe, the response body and a cancel function to a
 * TunnelStream. Abort, which the destructor also calls, closes both bodies and cancels the
 * exchange.
 */
#include "proxyengine/httpwire/tunnel.h"

namespace quilo::httpwire {

TunnelStream::TunnelStream(std::shared_ptr<PipeBody> upload, std::shared_ptr<Body> download,
                           base::CancelFunc cancel)
    : upload_(std::move(upload)), download_(std::move(download)), cancel_(std::move(cancel)) {}

TunnelStream::~TunnelStream() { Abort(); }

base::Result<size_t> TunnelStream::Read(std::span<uint8_t> buf) {
  if (aborted_) return base::Fail(datapath::ErrAborted);
  auto n = download_->Read(buf);
  // Abort may come while the read is under way; the second check reports that as ErrAborted, not
  // as the closed body's error.
  if (!n && aborted_) return base::Fail(datapath::ErrAborted);
  return n;
}

base::Error TunnelStream::Write(std::span<const uint8_t> data) {
  if (aborted_) return datapath::ErrAborted;
  base::Error err = upload_->Write(data);
  if (err && aborted_) return datapath::ErrAborted;
  return err;
}

void TunnelStream::CloseWrite() { upload_->CloseWrite(); }

void TunnelStream::Abort() {
  // Set before the closes, so that a call they cause to fail already finds the flag.
  aborted_ = true;
  (void)upload_->Close();
  (void)download_->Close();
  cancel_();
}

base::Result<Tunnel> OpenTunnel(const base::Context& ctx, RoundTripper& rt, Request request,
                                const base::Context& values) {
  auto upload = std::make_shared<PipeBody>();
  request.body = upload;
  request.content_length.reset();
  // The exchange gets a context of its own: the opening one may end as soon as the stream is
  // handed over.
  auto [life, cancel] = base::WithCancel(values);
  base::Result<Response> response;
  {
    base::AfterHook hook = base::AfterFunc(ctx, [cancel = cancel] { cancel(); });
    response = rt.RoundTrip(life, std::move(request));
    hook.StopAndWait();
  }
  // ctx may end just as the response arrives. The hook may then have cancelled life, so even a
  // good response is dropped.
  if (base::Error err = ctx.Err()) {
    if (response) (void)response->body->Close();
    cancel();
    return base::Fail(err);
  }
  if (!response) {
    cancel();
    return base::Fail(response.error());
  }
  Tunnel t;
  t.status = response->status;
  t.headers = std::move(response->headers);
  t.stream = std::make_unique<TunnelStream>(std::move(upload), std::move(response->body),
                                            std::move(cancel));
  return t;
}

}  // namespace quilo::httpwire
