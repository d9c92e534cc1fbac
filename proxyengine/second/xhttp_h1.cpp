/*
 * Runs each HTTP/1.1 request over a connection of its own and returns the answer with its body
 * still unread on that connection. RoundTrip writes the head, leaves a request body to a task in
 * tasks_ and reads the response head on the calling thread. The Exchange shared by that task and
 * the response body is listed in live_ so that CloseAndWait can abort it. Teardown goes through
 * H1ResponseBody::Close, which waits for the written event, so that event must be set, or the task
 * started, before it is called.
 */
#include "proxyengine/second/xhttp_h1.h"

#include "base/event.h"
#include "base/frames.h"
#include "proxyengine/httpwire/h1.h"

namespace quilo::second {

struct H1Transport::Exchange {
  class Source final : public base::ByteReader {
   public:
    explicit Source(datapath::Stream& s) : s_(s) {}
    base::Result<size_t> ReadSome(std::span<char> buf) override {
      return s_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    }

   private:
    datapath::Stream& s_;
  };

  // Members are initialised in declaration order: source refers to *stream and reader to source,
  // so the three must stay in this order and the exchange must not be moved.
  explicit Exchange(std::unique_ptr<datapath::Stream> s)
      : stream(std::move(s)), source(*stream), reader(source) {}

  // Aborts the connection and ends the request body; any thread, any number of times.
  void Abort() {
    stream->Abort();
    if (request_body) (void)request_body->Close();
  }

  std::unique_ptr<datapath::Stream> stream;
  Source source;
  httpwire::Reader reader;
  std::shared_ptr<httpwire::Body> request_body;
  base::Event written;  // the writer has ended (set at once without a body)
  // Its callback holds a raw pointer to this exchange, so it must be stopped before the exchange
  // is freed; H1ResponseBody::Close does that.
  base::AfterHook on_cancel;
};

namespace {

const base::Error kWriterPanicked = base::Error::New("XHTTP HTTP/1.1 request writer failed");

// The response body: reads the message body off the exchange's connection; closing it ends the
// exchange.
class H1ResponseBody final : public httpwire::Body {
 public:
  H1ResponseBody(std::shared_ptr<H1Transport::Exchange> ex, std::function<void()> forget)
      : ex_(std::move(ex)), forget_(std::move(forget)) {}
  ~H1ResponseBody() override { (void)Close(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      // The check and the count share one lock, so a read that got past closed_ is one that Close
      // will wait for.
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(httpwire::ErrClosedPipe);
      ++reading_;
    }
    auto n = ex_->reader.ReadBody(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
    std::lock_guard lock(mu_);
    --reading_;
    cv_.notify_all();
    return n;
  }
  base::Error Close() override {
    {
      std::unique_lock lock(mu_);
      // A later or concurrent Close waits for the first one, so it too returns only when the
      // exchange is over.
      if (closed_) {
        cv_.wait(lock, [&] { return done_; });
        return {};
      }
      closed_ = true;
    }
    // The abort comes first because the waits below need it to end the writer and the readers; mu_
    // is free meanwhile so that those readers can count themselves out.
    ex_->Abort();
    ex_->on_cancel.StopAndWait();
    (void)ex_->written.Wait(base::Context::Background());
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return reading_ == 0; });
    }
    forget_();
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::shared_ptr<H1Transport::Exchange> ex_;
  std::function<void()> forget_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool done_ = false;
  int reading_ = 0;
};

// Pulls the request body and writes it as chunks, then the last chunk.
base::Error writeBody(H1Transport::Exchange& ex) {
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = ex.request_body->Read(buf);
    // Leaves without the last chunk, so the peer cannot take a cut-off body for a whole one.
    if (!n) return n.error();
    // An empty chunk would end the message, so a read of 0 leaves the loop. A 40000-byte body read
    // in full buffers goes out as chunks of 16384, 16384 and 7232 bytes.
    if (*n == 0) break;
    std::string chunk = httpwire::EncodeChunk(std::string_view(reinterpret_cast<char*>(buf), *n));
    if (base::Error e = ex.stream->Write(chunk)) return e;
  }
  return ex.stream->Write(httpwire::EncodeChunk({}));
}

void reportWritten(const base::Context& ctx, const base::Error& err) {
  auto trace = ctx.Value(httpwire::kClientTraceKey);
  if (trace && trace->wrote_request) trace->wrote_request(err);
}

base::Result<std::string> encodeHead(const httpwire::Request& request) {
  httpwire::Headers headers = request.headers;
  headers.push_back({"Connection", "close"});
  if (!request.body) {
    return httpwire::EncodeRequest(request.method, request.path, request.authority, headers, "");
  }
  // The head of a chunked request: what EncodeRequest writes for an empty body, without its last
  // chunk (the body's chunks follow on the writer task).
  auto whole = httpwire::EncodeRequest(request.method, request.path, request.authority, headers, "",
                                       httpwire::BodyCoding::kChunked);
  if (!whole) return whole;
  whole->resize(whole->size() - httpwire::EncodeChunk({}).size());
  return whole;
}

}  // namespace

H1Transport::~H1Transport() { (void)CloseAndWait(); }

void H1Transport::forget(const std::shared_ptr<Exchange>& exchange) {
  std::lock_guard lock(mu_);
  live_.erase(exchange);
}

base::Result<httpwire::Response> H1Transport::RoundTrip(const base::Context& ctx,
                                                        httpwire::Request request) {
  if (request.authority.empty() || !request.path.starts_with('/')) {
    if (request.body) (void)request.body->Close();
    return base::Fail(httpwire::ErrBadRequest);
  }
  auto head = encodeHead(request);
  if (!head) {
    if (request.body) (void)request.body->Close();
    return base::Fail(httpwire::ErrBadRequest);
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (request.body) (void)request.body->Close();
      return base::Fail(httpwire::ErrClientClosed);
    }
  }
  auto dialed = dial_(ctx);
  if (!dialed) {
    if (request.body) (void)request.body->Close();
    return base::Fail(dialed.error());
  }
  auto ex = std::make_shared<Exchange>(std::move(dialed->stream));
  ex->request_body = request.body;
  {
    std::lock_guard lock(mu_);
    if (!closed_) live_.insert(ex);
  }
  auto forget = [this, weak = std::weak_ptr<Exchange>(ex)] {
    if (auto e = weak.lock()) this->forget(e);
  };
  auto body = std::make_shared<H1ResponseBody>(ex, forget);
  {
    std::lock_guard lock(mu_);
    // A close during the dial kept ex out of live_, and one after the insert swapped it out; in
    // both cases the request stops here, with written set by hand because no writer will start.
    if (closed_ && !live_.contains(ex)) {
      ex->written.Set();
      (void)body->Close();
      return base::Fail(httpwire::ErrClientClosed);
    }
  }
  ex->on_cancel = base::AfterFunc(ctx, [raw = ex.get()] { raw->Abort(); });
  auto trace = ctx.Value(httpwire::kClientTraceKey);
  if (trace && trace->got_conn) trace->got_conn({dialed->local, dialed->remote, false});

  base::Error write_err = ex->stream->Write(*head);
  if (write_err || !request.body) {
    ex->written.Set();
    reportWritten(ctx, write_err);
  } else if (!tasks_.Go([ex, ctx] {
               base::Error err;
               // An exception that escaped would leave written unset and Close waiting for good.
               try {
                 err = writeBody(*ex);
               } catch (...) {
                 err = kWriterPanicked;
               }
               if (err) ex->stream->Abort();
               reportWritten(ctx, err);
               // Set last, so the request-written hook has returned before Close can.
               ex->written.Set();
             })) {
    ex->written.Set();
    write_err = httpwire::ErrClientClosed;
  }
  if (write_err) {
    (void)body->Close();
    // A cancelled context aborts the stream, which shows up as an I/O error; the context's own
    // error is the cause.
    return base::Fail(ctx.Err() ? ctx.Err() : write_err);
  }
  auto response = ex->reader.ReadFinalResponseHead(request.method);
  if (!response) {
    (void)body->Close();
    return base::Fail(ctx.Err() ? ctx.Err() : response.error());
  }
  ex->reader.BeginBody(response->framing, response->content_length);
  httpwire::Response out;
  out.status = response->status;
  out.headers = std::move(response->headers);
  out.body = std::move(body);
  return out;
}

base::Error H1Transport::CloseAndWait() {
  return close_.Do([&] {
    std::set<std::shared_ptr<Exchange>> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Taken in the same locked step as closed_, so a round trip either sees the flag or has its
      // exchange aborted below.
      live.swap(live_);
    }
    for (const auto& ex : live) ex->Abort();
    tasks_.Close();
    (void)tasks_.Wait();
    return base::Error{};
  });
}

httpwire::DialFunc H1TlsDial(httpwire::RawDialFunc raw, datapath::TlsSettings tls) {
  tls.alpn = {"http/1.1"};
  return [raw = std::move(raw), tls](const base::Context& ctx) -> base::Result<httpwire::Dialed> {
    auto stream = raw(ctx);
    if (!stream) return base::Fail(stream.error());
    httpwire::Dialed d;
    // Read now, because the stream is moved into TlsClient below; without a socket both addresses
    // keep their defaults.
    if (socket::Conn* conn = (*stream)->Socket()) {
      if (auto a = conn->LocalAddress()) d.local = *a;
      if (auto a = conn->PeerAddress()) d.remote = *a;
    }
    auto secured = datapath::TlsClient(ctx, std::move(*stream), tls);
    if (!secured) return base::Fail(secured.error());
    d.stream = std::move(*secured);
    return d;
  };
}

}  // namespace quilo::second
