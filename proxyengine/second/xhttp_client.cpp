#include "proxyengine/second/xhttp_client.h"

#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {

httpwire::RawDialFunc MakeRawDial(const Dialer& dialer, base::IpAddress address, uint16_t port) {
  return [&dialer, address,
          port](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
    auto conn = dialer.DialTcp(ctx, address, port);
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<datapath::Stream>(std::move(*conn));
  };
}

base::Result<std::shared_ptr<DialerClient>> DialerClient::Make(Options options) {
  if (options.version == httpwire::Version::k3) return base::Fail(httpwire::ErrHttp3Unsupported);
  if (!options.transport) return base::Fail(httpwire::ErrBadRequest);
  return std::shared_ptr<DialerClient>(new DialerClient(std::move(options)));
}

DialerClient::DialerClient(Options options)
    : options_(std::move(options)), pool_(std::make_shared<PacketH1Pool>()) {}

DialerClient::~DialerClient() { (void)Close(); }

base::Error DialerClient::Close() {
  return close_.Do([&] {
    closed_.store(true);
    base::Error pool = pool_->Close();
    base::Error transport = options_.transport->CloseAndWait();
    tasks_.Close();
    (void)tasks_.Wait();  // producers and body closes report through their streams
    return base::Join({pool, transport});
  });
}

base::Error DialerClient::PostH1Packet(const std::shared_ptr<HttpStream>& stream,
                                       const base::Context& ctx, const httpwire::Request& request) {
  return second::PostH1Packet(pool_.get(), options_.raw_dial, stream, ctx, request);
}

void DialerClient::produce(std::shared_ptr<HttpStream> stream, base::Context ctx,
                           StreamTarget target, std::string session_id, bool upload_only,
                           std::shared_ptr<httpwire::Body> body) {
  try {
    produceSteps(*stream, ctx, target, session_id, upload_only, std::move(body));
  } catch (...) {
    stream->RecordCleanup(ErrStreamProducerPanicked);
    stream->Retire(ErrStreamProducerPanicked);
  }
  stream->ProducerDone();
}

void DialerClient::produceSteps(HttpStream& stream, const base::Context& ctx,
                                const StreamTarget& target, const std::string& session_id,
                                bool upload_only, std::shared_ptr<httpwire::Body> body) {
  auto observed = stream.Observe(std::move(body));
  httpwire::Request request;
  request.method =
      observed ? (options_.uplink_method.empty() ? "POST" : options_.uplink_method) : "GET";
  request.scheme = target.scheme;
  request.authority = target.authority;
  request.path = target.path;
  request.body = observed;
  if (request.authority.empty() || request.path.empty() || request.path.front() != '/') {
    stream.Retire(httpwire::ErrBadRequest);
    return;
  }
  if (options_.fill_stream_request) {
    options_.fill_stream_request(request, session_id);
  } else if (!session_id.empty()) {
    size_t query = request.path.find('?');
    std::string path = request.path.substr(0, query);
    if (!path.ends_with('/')) path += '/';
    path += session_id;
    if (query != std::string::npos) path += request.path.substr(query);
    request.path = std::move(path);
  }
  if (base::Error e = ctx.Err()) {
    stream.Retire(e);
    return;
  }
  StreamTransport transport(stream.shared_from_this(), options_.transport);
  auto response = transport.RoundTrip(ctx, std::move(request));
  if (!response) {
    if (!upload_only) MarkClosed();
    stream.Retire(response.error());
    return;
  }
  if (response->status != 200 || upload_only) {
    base::Error err;
    try {
      uint8_t buf[4096];
      for (;;) {
        auto n = response->body->Read(buf);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
      }
    } catch (...) {
      stream.RecordCleanup(ErrStreamDrainPanicked);
      err = ErrStreamDrainPanicked;
    }
    stream.Retire(err ? err : ErrEndOfData);
    return;
  }
  // The response body is closed by the stream's retirement, not here.
  stream.SetResponse(response->body);
}

base::Result<DialerClient::OpenedStream> DialerClient::OpenStream(
    const base::Context& ctx, const StreamTarget& target, const std::string& session_id,
    std::shared_ptr<httpwire::Body> body, bool upload_only) {
  auto made = HttpStream::New(tasks_);
  std::shared_ptr<HttpStream> stream = made.stream;
  if (base::Error e = ctx.Err()) stream->Retire(e);
  // Until the hand-over the caller's context ends the stream.
  base::AfterHook watcher = base::AfterFunc(ctx, [stream, ctx] {
    if (!stream->Transferred()) stream->Retire(ctx.Err());
  });
  const bool started =
      tasks_.Go([this, stream, sctx = made.ctx, target, session_id, upload_only, body]() mutable {
        produce(stream, sctx, target, session_id, upload_only, std::move(body));
      });
  if (!started) {
    if (body) (void)stream->Observe(body);  // closed at once by the retirement below
    stream->Retire(ErrDialerClientClosed);
    stream->ProducerDone();
  }
  stream->WaitConnected();
  HttpStream::Handover handover = stream->HandOver(ctx);
  if (!handover.ok) {
    stream->Retire(handover.err);
    watcher.StopAndWait();
    return base::Fail(WithStreamCleanup(handover.err, stream->Close()));
  }
  watcher.StopAndWait();
  return OpenedStream{stream, handover.remote, handover.local};
}

}  // namespace quilo::second
