// VLESS over TCP with TLS: a request header (version 0, the 16-byte user id, no addons, command
// TCP, port, address) before the first bytes; the server's answer begins with a version byte and
// an addons block that are skipped. UDP (command UDP) carries the datagrams of one destination
// over such a stream, each framed by its two-byte length, both ways.
#include <cstring>

#include "base/uuid.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

constexpr uint8_t kCmdTcp = 0x01;
constexpr uint8_t kCmdUdp = 0x02;

// Skips the server's answer header: version 0 and an addons block. False at a clean end first.
base::Result<bool> readAnswerHeader(Stream& s) {
  uint8_t head[2];
  auto n = s.Read(std::span<uint8_t>(head, 1));
  if (!n) return base::Fail(n.error());
  if (*n == 0) return false;
  if (base::Error err = s.ReadFull(std::span<uint8_t>(head + 1, 1))) return base::Fail(err);
  if (head[0] != 0) return base::Fail(base::Wrap(ErrProtocol, "vless answer version: %w"));
  std::vector<uint8_t> addons(head[1]);
  if (base::Error err = s.ReadFull(addons)) return base::Fail(err);
  return true;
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
    if (payload.size() > 0xFFFF) return base::Wrap(ErrProtocol, "%w: datagram too long");
    std::vector<uint8_t> frame(2 + payload.size());
    frame[0] = static_cast<uint8_t>(payload.size() >> 8);
    frame[1] = static_cast<uint8_t>(payload.size() & 0xFF);
    std::memcpy(frame.data() + 2, payload.data(), payload.size());
    return s_->Write(frame);
  }

  int handle() const override { return -1; }

  base::Result<Datagram> Receive() override {
    if (!answered_) {
      auto started = readAnswerHeader(*s_);
      if (!started) return base::Fail(started.error());
      if (!*started) return base::Fail(base::Wrap(ErrProtocol, "%w: vless udp stream ended"));
      answered_ = true;
    }
    uint8_t len[2];
    if (base::Error err = s_->ReadFull(len)) return base::Fail(err);
    Datagram d;
    d.addr = dest_;
    d.payload.resize(static_cast<size_t>(len[0] << 8 | len[1]));
    if (base::Error err = s_->ReadFull(d.payload)) return base::Fail(err);
    return d;
  }

  void Abort() override { s_->Abort(); }

 private:
  std::unique_ptr<Stream> s_;
  Destination dest_;
  bool answered_ = false;  // read only by the reading thread
};

class VlessStream : public Stream {
 public:
  explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!answered_) {
      auto started = readAnswerHeader(*inner_);
      if (!started) return base::Fail(started.error());
      if (!*started) return 0;
      answered_ = true;
    }
    return inner_->Read(buf);
  }
  base::Error Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<Stream> inner_;
  bool answered_ = false;  // read only by the reading thread
};

class Vless : public Outbound {
 public:
  Vless(std::string tag, VlessSettings s, base::Uuid id, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), id_(id), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto c = open(ctx, kCmdTcp, dest);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<Stream>(std::make_unique<VlessStream>(std::move(*c)));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination& first) override {
    auto c = open(ctx, kCmdUdp, first);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<PacketConn>(std::make_unique<VlessPacketConn>(std::move(*c), first));
  }

  bool UdpPerDestination() const override { return true; }

 private:
  // A stream to the server with the request header for cmd and dest written.
  base::Result<std::unique_ptr<Stream>> open(const base::Context& ctx, uint8_t cmd,
                                             const Destination& dest) {
    auto conn = DialServer(ctx, env_, s_.server, &s_.tls, "vless");
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Stream> c = std::move(*conn);
    std::string head;
    head.push_back(0);  // version
    head.append(reinterpret_cast<const char*>(id_.bytes.data()), 16);
    head.push_back(0);  // no addons
    head.push_back(static_cast<char>(cmd));
    head.push_back(static_cast<char>(dest.port >> 8));
    head.push_back(static_cast<char>(dest.port & 0xFF));
    auto form = EncodeSocks(dest);  // type, address, port: reorder to type, address
    if (!form) return base::Fail(form.error());
    const std::string& addr = *form;
    char type = addr[0];
    head.push_back(type == 0x01 ? 0x01 : type == 0x03 ? 0x02 : 0x03);
    head.append(addr, 1, addr.size() - 3);
    if (base::Error err = c->Write(head)) return base::Fail(err);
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
  if (!s.flow.empty()) {
    return base::Fail(base::Wrap(ErrProtocol, "vless flow \"" + s.flow +
                                                  "\" is not supported by this engine: %w"));
  }
  auto id = base::ParseUuid(s.uuid);
  if (!id) return base::Fail(base::Wrap(ErrProtocol, "vless uuid: %w"));
  return std::unique_ptr<Outbound>(std::make_unique<Vless>(std::move(tag), std::move(s), *id,
                                                           std::move(env)));
}

}  // namespace quilo::datapath
