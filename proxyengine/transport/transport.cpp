#include "proxyengine/transport/transport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "base/ascii.h"
#include "proxyengine/datapath/engine.h"
#include "proxyengine/httpwire/h1.h"
#include "proxyengine/transport/h2_transports.h"
#include "proxyengine/transport/websocket.h"

namespace quilo::transport {
namespace {

using datapath::ErrProtocol;
using datapath::Stream;

// Frames written at most this long, so that one write's buffer stays bounded.
constexpr size_t kMaxWriteFrame = 1 << 20;

base::Error frameError(std::string_view what) {
  return base::Wrap(ErrProtocol, "%w: websocket " + std::string(what));
}

// A stream as the HTTP/1.1 reader's source, one byte at a time: the response head is read
// without taking any of the bytes behind it, which belong to the tunnelled protocol.
class ByteAtATime final : public base::ByteReader {
 public:
  explicit ByteAtATime(Stream& s) : s_(s) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    return s_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.data()), 1));
  }

 private:
  Stream& s_;
};

// Sends an upgrade request on s and reads the answer head; ErrHandshake unless it is 101.
base::Result<httpwire::ResponseHead> upgrade(Stream& s, std::string_view what,
                                             const std::string& path, const std::string& host,
                                             const httpwire::Headers& headers) {
  auto request = httpwire::EncodeRequest("GET", path, host, headers, "");
  if (!request) return base::Fail(base::Wrap(request.error(), std::string(what) + " request: %w"));
  if (base::Error err = s.Write(*request)) return base::Fail(err);
  ByteAtATime source(s);
  httpwire::Reader reader(source);
  auto head = reader.ReadFinalResponseHead("GET");
  if (!head) {
    return base::Fail(
        base::Join({base::Wrap(ErrHandshake, std::string(what) + ": %w"), head.error()}));
  }
  if (head->status != 101) {
    return base::Fail(base::Wrap(ErrHandshake, std::string(what) + " server answered " +
                                                   std::to_string(head->status) + ": %w"));
  }
  return head;
}

// The bytes of one direction inside WebSocket binary messages: writes go out as masked frames
// (a client's must be), reads take the server's data frames apart and answer its pings. A
// half-close is not passed on: a close frame would end the server's side too, and with it the
// answer still coming; the stream ends when the server ends it.
class WsStream final : public Stream {
 public:
  explicit WsStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (!ended_) {
      if (left_ > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
        auto n = inner_->Read(buf.first(want));
        if (!n) return n;
        if (*n == 0) return base::Fail(frameError("stream ended inside a frame"));
        left_ -= *n;
        return *n;
      }
      auto head = readHead();
      if (!head) return base::Fail(head.error());
      if (!*head) return 0;
      if (base::Error err = take(**head)) return base::Fail(err);
    }
    return 0;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(write_mu_);
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kMaxWriteFrame);
      if (base::Error err = writeFrame(ws::Opcode::kBinary, data.first(n))) return err;
      data = data.subspan(n);
    }
    return {};
  }

  void CloseWrite() override {}
  void Abort() override { inner_->Abort(); }

 private:
  // The next frame's head; nullopt when the stream ended cleanly before one.
  base::Result<std::optional<ws::FrameHead>> readHead() {
    uint8_t head[ws::kMaxHeadSize];
    auto n = inner_->Read(std::span<uint8_t>(head, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return std::optional<ws::FrameHead>();
    if (base::Error err = inner_->ReadFull(std::span<uint8_t>(head + 1, 1))) return base::Fail(err);
    const size_t size = ws::HeadSize(std::span<const uint8_t, 2>(head, 2));
    if (base::Error err = inner_->ReadFull(std::span<uint8_t>(head + 2, size - 2))) {
      return base::Fail(err);
    }
    auto h = ws::DecodeHead(std::span<const uint8_t>(head, size));
    if (!h) return base::Fail(h.error());
    if (h->masked) return base::Fail(frameError("server frame is masked"));
    return std::optional<ws::FrameHead>(*h);
  }

  // Acts on a frame head: a data frame's payload is read next, a control frame is handled.
  base::Error take(const ws::FrameHead& h) {
    switch (h.opcode) {
      case ws::Opcode::kBinary:
      case ws::Opcode::kText:
        if (in_message_) return frameError("new message inside a fragmented one");
        in_message_ = !h.fin;
        left_ = h.length;
        return {};
      case ws::Opcode::kContinuation:
        if (!in_message_) return frameError("continuation outside a message");
        in_message_ = !h.fin;
        left_ = h.length;
        return {};
      case ws::Opcode::kClose:
        ended_ = true;
        return {};
      case ws::Opcode::kPing: {
        std::vector<uint8_t> payload(h.length);
        if (base::Error err = inner_->ReadFull(payload)) return err;
        std::lock_guard lock(write_mu_);
        return writeFrame(ws::Opcode::kPong, payload);
      }
      case ws::Opcode::kPong: {
        std::vector<uint8_t> payload(h.length);
        return inner_->ReadFull(payload);
      }
    }
    return frameError("frame has an unknown opcode");
  }

  // One masked frame; write_mu_ held.
  base::Error writeFrame(ws::Opcode op, std::span<const uint8_t> payload) {
    std::array<uint8_t, 4> mask;
    if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
      return base::Wrap(ErrProtocol, "%w: no random mask for a websocket frame");
    }
    out_.clear();
    ws::AppendHead(out_, op, payload.size(), &mask);
    const size_t at = out_.size();
    out_.insert(out_.end(), payload.begin(), payload.end());
    ws::ApplyMask(std::span<uint8_t>(out_).subspan(at), mask, 0);
    return inner_->Write(out_);
  }

  std::unique_ptr<Stream> inner_;
  // Used only by the reading thread.
  uint64_t left_ = 0;  // payload bytes of the current data frame still to read
  bool in_message_ = false;
  bool ended_ = false;
  std::mutex write_mu_;       // one frame at a time: the writer's data and the reader's pongs
  std::vector<uint8_t> out_;  // guarded by write_mu_
};

class WsTransport final : public datapath::StreamTransport {
 public:
  WsTransport(datapath::TransportSettings s, datapath::TransportTarget target)
      : path_(RequestPath(s.path)) {
    for (const auto& [name, value] : s.headers) {
      if (base::EqualAsciiFold(name, "Host")) {
        host_ = value;
      } else {
        headers_.push_back({name, value});
      }
    }
    if (host_.empty()) host_ = HostHeader(target, target.host);
    headers_.push_back({"Upgrade", "websocket"});
    headers_.push_back({"Connection", "Upgrade"});
    headers_.push_back({"Sec-WebSocket-Version", "13"});
  }

  std::vector<std::string> Alpn() const override { return {"http/1.1"}; }

  base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx,
                                             const datapath::ServerDialFn& dial) override {
    auto s = dial(ctx);
    if (!s) return base::Fail(s.error());
    auto key = ws::NewKey();
    if (!key) return base::Fail(key.error());
    httpwire::Headers headers = headers_;
    headers.push_back({"Sec-WebSocket-Key", *key});
    base::Error err = datapath::Handshake(ctx, **s, [&]() -> base::Error {
      auto head = upgrade(**s, "ws", path_, host_, headers);
      if (!head) return head.error();
      auto upgrade = httpwire::FindHeader(head->headers, "Upgrade");
      if (!upgrade || !base::EqualAsciiFold(*upgrade, "websocket") ||
          !httpwire::HasConnectionToken(head->headers, "upgrade")) {
        return base::Wrap(ErrHandshake, "ws server did not upgrade to websocket: %w");
      }
      auto accept = httpwire::FindHeader(head->headers, "Sec-WebSocket-Accept");
      if (!accept || *accept != ws::AcceptFor(*key)) {
        return base::Wrap(ErrHandshake, "ws server's accept key is wrong: %w");
      }
      return {};
    });
    if (err) return base::Fail(err);
    return std::unique_ptr<Stream>(std::make_unique<WsStream>(std::move(*s)));
  }

 private:
  std::string path_;
  std::string host_;
  httpwire::Headers headers_;
};

// After the server's 101 the connection carries the protocol's bytes as they are.
class HttpUpgradeTransport final : public datapath::StreamTransport {
 public:
  HttpUpgradeTransport(const datapath::TransportSettings& s,
                       const datapath::TransportTarget& target)
      : path_(RequestPath(s.path)),
        host_(s.host.empty() ? HostHeader(target, target.host) : s.host.front()) {}

  std::vector<std::string> Alpn() const override { return {"http/1.1"}; }

  base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx,
                                             const datapath::ServerDialFn& dial) override {
    auto s = dial(ctx);
    if (!s) return base::Fail(s.error());
    const httpwire::Headers headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
    base::Error err = datapath::Handshake(ctx, **s, [&]() -> base::Error {
      auto head = upgrade(**s, "httpupgrade", path_, host_, headers);
      return head ? base::Error() : head.error();
    });
    if (err) return base::Fail(err);
    return std::move(*s);
  }

 private:
  std::string path_;
  std::string host_;
};

}  // namespace

std::string RequestPath(std::string_view path) {
  if (path.empty()) return "/";
  return path.front() == '/' ? std::string(path) : "/" + std::string(path);
}

std::string HostHeader(const datapath::TransportTarget& target, std::string_view host) {
  std::string h(host);
  const bool literal6 = h.find(':') != std::string::npos;
  const uint16_t default_port = target.tls ? 443 : 80;
  if (target.port == 0 || target.port == default_port) return literal6 ? "[" + h + "]" : h;
  return (literal6 ? "[" + h + "]" : h) + ":" + std::to_string(target.port);
}

base::Result<std::shared_ptr<datapath::StreamTransport>> New(
    const datapath::TransportSettings& settings, const datapath::TransportTarget& target) {
  switch (settings.type) {
    case datapath::TransportType::kWs:
      return std::shared_ptr<datapath::StreamTransport>(
          std::make_shared<WsTransport>(settings, target));
    case datapath::TransportType::kHttpUpgrade:
      return std::shared_ptr<datapath::StreamTransport>(
          std::make_shared<HttpUpgradeTransport>(settings, target));
    case datapath::TransportType::kHttp:
      return NewHttp(settings, target);
    case datapath::TransportType::kGrpc:
      return NewGrpc(settings, target);
    default:
      break;
  }
  return base::Fail(base::Wrap(datapath::ErrUnsupported, "%w"));
}

datapath::TransportMaker Maker() {
  return [](const datapath::TransportSettings& s, const datapath::TransportTarget& t) {
    return New(s, t);
  };
}

}  // namespace quilo::transport
