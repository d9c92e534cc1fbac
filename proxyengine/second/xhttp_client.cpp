/*
 * Runs two kinds of HTTP exchange on one task group: packet posts, whose caller blocks until the
 * exchange is over, and streams, which go to the caller once connected. Both follow one pattern:
 * the calling thread makes an HttpStream, sets a watcher that retires it when the caller's context
 * ends, starts a producer task and waits on the stream, while the producer sends the request and
 * finishes with ProducerDone. Closing the client refuses new posts and retires those in flight
 * under the rule of packet_mu_, then waits for the post count to reach zero before it drains the
 * task group.
 */
#include "proxyengine/second/xhttp_client.h"

#include <charconv>
#include <thread>

#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {

httpwire::RawDialFunc MakeRawDial(const Dialer& dialer, base::IpAddress address, uint16_t port) {
  // The dialer is captured by reference and must outlive the returned function; address and port
  // are copies.
  return [&dialer, address,
          port](const base::Context& ctx) -> base::Result<std::unique_ptr<datapath::Stream>> {
    auto conn = dialer.DialTcp(ctx, address, port);
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<datapath::Stream>(std::move(*conn));
  };
}

base::Result<std::shared_ptr<DialerClient>> DialerClient::Make(Options options) {
  if (options.version == httpwire::Version::k3) return base::Fail(httpwire::ErrHttp3Unsupported);
  // closeAll calls the transport without a null check, so a client must never exist without one.
  if (!options.transport) return base::Fail(httpwire::ErrBadRequest);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<DialerClient>(new DialerClient(std::move(options)));
}

DialerClient::DialerClient(Options options)
    : options_(std::move(options)), pool_(std::make_shared<PacketH1Pool>()) {}

// Producer tasks hold a plain this pointer, so the members may go only after closeAll has waited
// for the tasks.
DialerClient::~DialerClient() { (void)Close(); }

base::Error DialerClient::Close() {
  return close_.Do([&] { return closeAll(); });
}

namespace {

// A closer's result; an exception is the packet side's close failure.
base::Error guardClose(const std::function<base::Error()>& close) {
  // Nothing may escape from here: an exception leaving closeAll's thread would end the process,
  // and so would one on the calling side that destroyed the thread object before its join.
  try {
    return close();
  } catch (...) {
    return ErrPacketClosePanicked;
  }
}

}  // namespace

base::Error DialerClient::closeAll() {
  std::vector<std::shared_ptr<HttpStream>> snapshot;
  {
    // PostPacket admits under the same lock, so a post is either in this snapshot or sees
    // packet_retired_ and is refused; none slips between.
    std::lock_guard lock(packet_mu_);
    packet_retired_ = true;
    closed_.store(true);
    snapshot.assign(requests_.begin(), requests_.end());
  }
  // Done outside packet_mu_, because retiring works on the stream's own lock. The snapshot's
  // shared pointers keep the streams alive while their posts remove them from requests_.
  for (const auto& s : snapshot) s->Retire(httpwire::ErrClosedPipe);
  // The pool and the transport close side by side: neither waits for the other.
  base::Error pool, transport;
  std::thread t(
      [&] { transport = guardClose([&] { return options_.transport->CloseAndWait(); }); });
  pool = guardClose([&] { return pool_->Close(); });
  t.join();
  {
    std::unique_lock lock(packet_mu_);
    // A post counts itself down in the same locked step that adds its close error, so at zero
    // packet_cleanup_ holds the errors of all admitted posts.
    packet_cv_.wait(lock, [&] { return active_posts_ == 0; });
  }
  tasks_.Close();
  (void)tasks_.Wait();  // producers and body closes report through their streams
  std::lock_guard lock(packet_mu_);
  packet_cleanup_ = base::Join({packet_cleanup_, pool, transport});
  return packet_cleanup_;
}

base::Error DialerClient::PostPacket(const base::Context& ctx, const StreamTarget& target,
                                     const std::string& session, const std::string& seq,
                                     MultiBuffer buffers) {
  std::shared_ptr<HttpStream> stream = HttpStream::New(tasks_).stream;
  auto payload = std::make_shared<PacketPayload>(std::move(buffers));
  (void)stream->Observe(payload);  // the stream's retirement releases the buffers
  bool admitted = false;
  {
    std::lock_guard lock(packet_mu_);
    // closed_ is also set by MarkClosed after a failed request, so posts can be refused before
    // Close has been called.
    if (!packet_retired_ && !closed_.load()) {
      admitted = true;
      requests_.insert(stream);
      ++active_posts_;
    }
  }
  if (!admitted) {
    stream->Retire(httpwire::ErrClosedPipe);
    if (base::Error e = ctx.Err()) stream->Retire(e);
  }
  base::AfterHook watcher = base::AfterFunc(ctx, [stream, ctx] { stream->Retire(ctx.Err()); });
  const bool started = admitted && tasks_.Go([this, stream, ctx, target, session, seq, payload] {
    producePacket(stream, ctx, target, session, seq, payload);
  });
  // With no producer task, this thread must do the producer's part itself: retire the stream and
  // report ProducerDone.
  if (!started) {
    stream->Retire(httpwire::ErrClosedPipe);
    stream->ProducerDone();
  }
  stream->WaitRetired();
  const base::Error close_err = stream->Close();
  // The watcher can still retire the stream until this returns, so the operation's error is read
  // only afterwards.
  watcher.StopAndWait();
  const base::Error op = stream->OperationError();
  // A refused post was never counted, and counting it down would let closeAll finish too early.
  // The notify stays under the lock so that the woken closer cannot go on to destroy packet_cv_
  // during the call.
  if (admitted) {
    std::lock_guard lock(packet_mu_);
    requests_.erase(stream);
    packet_cleanup_ = base::Join({packet_cleanup_, close_err});
    --active_posts_;
    packet_cv_.notify_all();
  }
  return WithStreamCleanup(op, close_err);
}

void DialerClient::producePacket(const std::shared_ptr<HttpStream>& stream,
                                 const base::Context& caller, const StreamTarget& target,
                                 const std::string& session, const std::string& seq,
                                 const std::shared_ptr<PacketPayload>& payload) {
  base::Error err;
  try {
    err = producePacketSteps(stream, caller, target, session, seq, payload);
  } catch (...) {
    // The exception is recorded twice: as a cleanup failure of the stream and as the post's own
    // error.
    stream->RecordCleanup(ErrPacketProducerPanicked);
    err = ErrPacketProducerPanicked;
  }
  // Success retires the stream too, with an empty error; PostPacket is blocked in WaitRetired
  // until then.
  stream->Retire(err);
  stream->ProducerDone();
}

namespace {

// The stream's context with the connection hook and the caller's request-written hook (the
// upload's), each run guarded by the stream.
base::Context packetTrace(const std::shared_ptr<HttpStream>& stream, const base::Context& caller) {
  auto outer = caller.Value(httpwire::kClientTraceKey);
  auto trace = std::make_shared<httpwire::ClientTrace>();
  // The hooks hold the stream weakly, so a trace that outlives the post does not keep it alive; a
  // late hook then does nothing.
  std::weak_ptr<HttpStream> weak = stream;
  trace->got_conn = [weak](const httpwire::ConnInfo& info) {
    if (auto s = weak.lock()) s->GotConn([&] { return info; });
  };
  std::function<void(const base::Error&)> written;
  if (outer && outer->wrote_request) written = outer->wrote_request;
  trace->wrote_request = [weak, written](const base::Error& e) {
    auto s = weak.lock();
    if (!s) return;
    s->RunHook(
        [&] {
          if (written) written(e);
        },
        ErrPacketCallbackPanicked);
  };
  // The parent is the stream's context, not the caller's: of the caller's values only the
  // wrote_request hook is carried over.
  return base::WithValue(stream->TraceContext(), httpwire::kClientTraceKey,
                         std::shared_ptr<const httpwire::ClientTrace>(trace));
}

// Whether a response to method with status carries a body.
bool bodyExpected(const std::string& method, int status) {
  // For example, POST with 404 gives true, while HEAD with 200, or any method with 101, 204 or
  // 304, gives false.
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

}  // namespace

base::Error DialerClient::producePacketSteps(const std::shared_ptr<HttpStream>& stream,
                                             const base::Context& caller,
                                             const StreamTarget& target, const std::string& session,
                                             const std::string& seq,
                                             const std::shared_ptr<PacketPayload>& payload) {
  if (base::Error e = caller.Err()) return e;
  const base::Context ctx = packetTrace(stream, caller);
  static const XhttpTransportConfig kDefaults;
  const XhttpTransportConfig& config = options_.config ? *options_.config : kDefaults;
  httpwire::Request request;
  request.method = options_.uplink_method.empty() ? "POST" : options_.uplink_method;
  request.scheme = target.scheme;
  request.authority = target.authority;
  request.path = target.path;
  if (base::Error e = FillOwnedPacketRequest(request, config, session, seq, payload)) return e;
  // The request may have been filled without a body, with the payload placed elsewhere; a body is
  // wrapped so that the stream's retirement closes it.
  if (request.body) request.body = stream->Observe(request.body);
  if (base::Error e = ctx.Err()) return e;
  // HTTP/1.1 posts leave here for the packet pool and do not use options_.transport.
  if (options_.version == httpwire::Version::k11) return PostH1Packet(stream, ctx, request);
  // Copied because the request is moved into RoundTrip and bodyExpected needs the method
  // afterwards.
  const std::string method = request.method;
  StreamTransport transport(stream, options_.transport);
  auto response = transport.RoundTrip(ctx, std::move(request));
  if (!response) {
    // One failed round trip marks the whole client closed, so IsClosed turns true and later posts
    // are refused.
    MarkClosed();
    return response.error();
  }
  if (!response->body) return ErrPacketAllocationFailed;
  uint64_t n = 0;
  base::Error read_err;
  uint8_t buf[4096];
  for (;;) {
    auto got = response->body->Read(buf);
    if (!got) {
      read_err = got.error();
      break;
    }
    if (*got == 0) break;
    n += *got;
  }
  // Catches an answer cut short without a read error: a declared length of 10 with 7 bytes read
  // gives ErrUnexpectedEnd. A value that is not wholly a number, such as "10x", or that overflows
  // 64 bits is ignored.
  if (!read_err && bodyExpected(method, response->status)) {
    if (auto declared = httpwire::FindHeader(response->headers, "content-length")) {
      uint64_t length = 0;
      auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
      if (ec == std::errc() && p == declared->data() + declared->size() && length != n) {
        read_err = httpwire::ErrUnexpectedEnd;
      }
    }
  }
  // The body is one of the stream's and is closed when the stream retires.
  if (response->status == 200) return read_err;
  // Any other status fails the post, even 204 with nothing left to read.
  return base::Join({ErrPacketStatusNot200, read_err});
}

base::Error DialerClient::PostH1Packet(const std::shared_ptr<HttpStream>& stream,
                                       const base::Context& ctx, const httpwire::Request& request) {
  // The qualifier is needed: inside the class the bare name finds this member, not the pool's
  // function.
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
  // The body alone decides the method; upload_only has no say in it.
  request.method =
      observed ? (options_.uplink_method.empty() ? "POST" : options_.uplink_method) : "GET";
  request.scheme = target.scheme;
  request.authority = target.authority;
  request.path = target.path;
  request.body = observed;
  // The empty test must come before front(), which is undefined on an empty string.
  if (request.authority.empty() || request.path.empty() || request.path.front() != '/') {
    stream.Retire(httpwire::ErrBadRequest);
    return;
  }
  if (options_.fill_stream_request) {
    options_.fill_stream_request(request, session_id);
  } else {
    if (options_.config) {
      for (const httpwire::Header& h : options_.config->headers) request.headers.push_back(h);
      ApplyPadding(request, *options_.config);
    }
    ApplySession(request, session_id, "");
  }
  if (base::Error e = ctx.Err()) {
    stream.Retire(e);
    return;
  }
  StreamTransport transport(stream.shared_from_this(), options_.transport);
  auto response = transport.RoundTrip(ctx, std::move(request));
  if (!response) {
    // A failed upload-only stream leaves the client open for others.
    if (!upload_only) MarkClosed();
    stream.Retire(response.error());
    return;
  }
  // Nobody will read this answer, so it is drained here and the stream retired; a clean end
  // becomes ErrEndOfData. Only a 200 answer to a stream that is not upload-only goes on to the
  // reader.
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
      // Caught here so that a throwing read is reported as a drain failure; in produce it would
      // count as a producer failure.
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
  // The task gets its own copy of the body pointer, so body is still at hand below if the task
  // never starts.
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
  // Being connected does not settle the outcome: the stream may have been retired meanwhile, and
  // the hand-over decides whether the caller gets it.
  HttpStream::Handover handover = stream->HandOver(ctx);
  if (!handover.ok) {
    stream->Retire(handover.err);
    watcher.StopAndWait();
    return base::Fail(WithStreamCleanup(handover.err, stream->Close()));
  }
  // Once this returns, the caller's context can no longer end the stream, which is the caller's to
  // close.
  watcher.StopAndWait();
  return OpenedStream{stream, handover.remote, handover.local};
}

}  // namespace quilo::second
