// VLESS over TCP with TLS: a request header (version 0, the 16-byte user id, no addons, command
// TCP, port, address) before the first bytes; the server's answer begins with a version byte and
// an addons block that are skipped.
#include <cstring>

#include "base/uuid.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

class VlessStream : public Stream {
 public:
  explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!answered_) {
      uint8_t head[2];
      auto n = inner_->Read(std::span<uint8_t>(head, 1));
      if (!n) return n;
      if (*n == 0) return 0;
      if (base::Error err = inner_->ReadFull(std::span<uint8_t>(head + 1, 1))) {
        return base::Fail(err);
      }
      if (head[0] != 0) return base::Fail(base::Wrap(ErrProtocol, "vless answer version: %w"));
      std::vector<uint8_t> addons(head[1]);
      if (base::Error err = inner_->ReadFull(addons)) return base::Fail(err);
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
    auto conn = DialServer(ctx, env_, s_.server, &s_.tls, "vless");
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Stream> c = std::move(*conn);
    std::string head;
    head.push_back(0);  // version
    head.append(reinterpret_cast<const char*>(id_.bytes.data()), 16);
    head.push_back(0);  // no addons
    head.push_back(1);  // TCP
    head.push_back(static_cast<char>(dest.port >> 8));
    head.push_back(static_cast<char>(dest.port & 0xFF));
    std::string addr = SocksAddress(dest);  // type, address, port: reorder to type, address
    char type = addr[0];
    head.push_back(type == 0x01 ? 0x01 : type == 0x03 ? 0x02 : 0x03);
    head.append(addr, 1, addr.size() - 3);
    if (base::Error err = c->Write(head)) return base::Fail(err);
    return std::unique_ptr<Stream>(std::make_unique<VlessStream>(std::move(c)));
  }

 private:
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
