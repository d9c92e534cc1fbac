// HTTP/1.1 serving: one request at a time on the connection's thread; a stream-one exchange adds
// a writer thread for its response while this one reads the request body.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "testing/xhttppeer/connection.h"
#include "testing/xhttppeer/io.h"
#include "testing/xhttppeer/session.h"

namespace quilo::xhttppeer {
namespace {

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\n"
    "Content-Type: text/event-stream\r\n\r\n";

bool answerEmpty(Io& io, int status) {
  auto wire = httpwire::EncodeResponse(status, status == 200 ? "OK" : "Refused", {}, "");
  return wire && io.WriteAll(*wire);
}

// The body of the current request, all of it; nothing when the connection broke.
std::optional<std::string> readBody(httpwire::Reader& reader) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = reader.ReadBody(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

// Sends the session's download as chunks until it ends (true) or the client leaves or a write
// fails (false; the session is left). watch_client: also ends when the client hangs up.
bool sendDownload(Io& io, Session& s, int wake, bool watch_client) {
  for (;;) {
    Session::Taken t = s.TakeDown(256 * 1024);
    if (!t.bytes.empty() && !io.WriteAll(httpwire::EncodeChunk(t.bytes))) {
      s.Leave();
      return false;
    }
    if (t.ended) {
      const bool ok = !s.Gone() && io.WriteAll(httpwire::EncodeChunk(""));
      s.Leave();
      return ok;
    }
    if (!t.bytes.empty()) continue;
    pollfd p[2] = {{wake, POLLIN, 0}, {io.fd(), POLLRDHUP, 0}};
    if (::poll(p, watch_client ? 2 : 1, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      s.Leave();
      return false;
    }
    uint64_t v;
    (void)!::read(wake, &v, sizeof v);
  }
}

// A streamed upload's body into the session; false when the connection broke.
bool streamBody(httpwire::Reader& reader, Session& s) {
  char buf[16384];
  for (;;) {
    auto n = reader.ReadBody(buf);
    if (!n) return false;
    if (*n == 0) break;
    if (!s.Stream(std::string_view(buf, *n), true)) return false;
  }
  s.EndUpload();
  return true;
}

}  // namespace

void ServeH1(Peer& peer, Io& io) {
  IoReader source(io);
  httpwire::Reader reader(source);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto waker = std::make_shared<Waker>(wake.get());
  struct CloseWaker {
    Waker& w;
    ~CloseWaker() { w.Close(); }
  } close_waker{*waker};
  for (;;) {
    auto head = reader.ReadRequestHead();
    if (!head) return;
    const Route r = RouteRequest(peer.options_.path, head->method, head->target);
    const bool padded = HasPadding(head->headers);
    peer.counted([&](Counts& c) {
      ++c.requests;
      if (padded) ++c.padded;
      if (r.kind == Route::kNone) ++c.not_found;
    });
    reader.BeginBody(head->framing, head->content_length);
    switch (r.kind) {
      case Route::kNone: {
        if (reader.DiscardBody() || !answerEmpty(io, 404)) return;
        break;
      }
      case Route::kPacket: {
        auto body = readBody(reader);
        if (!body) return;
        auto s = peer.session(r.session, Mode::kPacketUp, "http/1.1");
        const bool taken = s && s->Packet(r.seq, std::move(*body));
        if (!answerEmpty(io, taken ? 200 : 400)) return;
        break;
      }
      case Route::kStreamUp: {
        auto s = peer.session(r.session, Mode::kStreamUp, "http/1.1");
        if (!s) {
          if (reader.DiscardBody() || !answerEmpty(io, 404)) return;
          break;
        }
        if (!streamBody(reader, *s) || !answerEmpty(io, 200)) return;
        break;
      }
      case Route::kDownload: {
        auto s = peer.session(r.session, std::nullopt, "http/1.1");
        if (!s) {
          if (!answerEmpty(io, 404)) return;
          break;
        }
        s->AttachDownload(waker, "http/1.1");
        if (!io.WriteAll(kStreamHead) || !sendDownload(io, *s, wake.get(), true)) {
          s->Leave();
          return;
        }
        break;
      }
      case Route::kStreamOne: {
        auto s = peer.session("", Mode::kStreamOne, "http/1.1");
        if (!s) return;
        s->AttachDownload(waker, "http/1.1");
        if (!io.WriteAll(kStreamHead)) {
          s->Leave();
          return;
        }
        // Full duplex: the response goes out while the request body comes in.
        std::thread writer([&] { (void)sendDownload(io, *s, wake.get(), false); });
        if (!streamBody(reader, *s)) s->Leave();
        writer.join();
        return;  // the exchange's end is the connection's
      }
    }
  }
}

}  // namespace quilo::xhttppeer
