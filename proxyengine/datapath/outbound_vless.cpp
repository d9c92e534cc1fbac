// VLESS over TCP with TLS: the request header (proxyengine/vless) before the first bytes; the
// server's answer header is taken off the front of what comes back. UDP (command UDP) carries the
// datagrams of one destination over such a stream, each framed by its two-byte length, both ways.
#include <cstring>

#include "base/uuid.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/vless/vless.h"

namespace quilo::datapath {
namespace {

base::Error protocolError(const base::Error& err) { return base::Join({ErrProtocol, err}); }

// Reads from s until the answer header is off: the payload bytes that came with it are moved to
// the front of buf and counted. 0 when the stream ended cleanly before any of the header.
base::Result<size_t> readPastAnswer(Stream& s, vless::AnswerStripper& strip,
                                    std::span<uint8_t> buf) {
  while (!strip.Done()) {
    auto n = s.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (!strip.Started()) return 0;
      return base::Fail(base::Wrap(ErrProtocol, "%w: vless answer cut short"));
    }
    auto took = strip.Consume(buf.first(*n));
    if (!took) return base::Fail(protocolError(took.error()));
    if (*took < *n) {
      std::memmove(buf.data(), buf.data() + *took, *n - *took);
      return *n - *took;
    }
  }
  return s.Read(buf);
}

class VlessPacketConn : public PacketConn {
 public:
  VlessPacketConn(std::unique_ptr<Stream> s, Destination dest)
      : s_(std::move(s)), dest_(std::move(dest)) {}
  ~VlessPacketConn() override { s_->Abort(); }

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    if (to.ip != dest_.ip || to.domain != dest_.domain || to.port != dest_.port) {
      return base::Wrap(ErrProtocol, "%w: a vless udp stream carries one destination");
    }
    std::string frame;
    if (base::Error err = vless::AppendFrame(frame, payload)) return protocolError(err);
    return s_->Write(frame);
  }

  int handle() const override { return -1; }

  base::Result<Datagram> Receive() override {
    for (;;) {
      if (auto payload = frames_.Next()) return Datagram{dest_, std::move(*payload)};
      auto n = strip_.Done() ? s_->Read(buf_) : readPastAnswer(*s_, strip_, buf_);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(base::Wrap(ErrProtocol, "%w: vless udp stream ended"));
      frames_.Feed(std::span<const uint8_t>(buf_).first(*n));
    }
  }

  void Abort() override { s_->Abort(); }

 private:
  std::unique_ptr<Stream> s_;
  Destination dest_;
  // Used only by the reading thread.
  vless::AnswerStripper strip_;
  vless::FrameDecoder frames_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(16 * 1024);
};

class VlessStream : public Stream {
 public:
  explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (strip_.Done()) return inner_->Read(buf);
    return readPastAnswer(*inner_, strip_, buf);
  }
  base::Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<Stream> inner_;
  vless::AnswerStripper strip_;  // used only by the reading thread
};

class Vless : public Outbound {
 public:
  Vless(std::string tag, VlessSettings s, base::Uuid id, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), id_(id), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto c = open(ctx, vless::Command::kTcp, dest);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<Stream>(std::make_unique<VlessStream>(std::move(*c)));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination& first) override {
    auto c = open(ctx, vless::Command::kUdp, first);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<PacketConn>(std::make_unique<VlessPacketConn>(std::move(*c), first));
  }

  bool UdpPerDestination() const override { return true; }

 private:
  // A stream to the server with the request header for cmd and dest written.
  base::Result<std::unique_ptr<Stream>> open(const base::Context& ctx, vless::Command cmd,
                                             const Destination& dest) {
    auto head = vless::EncodeRequest({id_, cmd, ToSocks(dest), s_.flow});
    if (!head) return base::Fail(protocolError(head.error()));
    auto conn = DialServer(ctx, env_, s_.server, &s_.tls, "vless");
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Stream> c = std::move(*conn);
    if (base::Error err = c->Write(*head)) return base::Fail(err);
    return c;
  }

  std::string tag_;
  VlessSettings s_;
  base::Uuid id_;
  DialEnv env_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewVless(std::string tag, VlessSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "vless")) return base::Fail(err);
  // A vision account is carried as a plain one: the flow is named in the header, the bytes go
  // unpadded.
  if (!s.flow.empty() && s.flow != "xtls-rprx-vision") {
    return base::Fail(base::Wrap(
        ErrProtocol, "vless flow \"" + s.flow + "\" is not supported by this engine: %w"));
  }
  auto id = base::ParseUuid(s.uuid);
  if (!id) return base::Fail(base::Wrap(ErrProtocol, "vless uuid: %w"));
  return std::unique_ptr<Outbound>(
      std::make_unique<Vless>(std::move(tag), std::move(s), *id, std::move(env)));
}

}  // namespace quilo::datapath
