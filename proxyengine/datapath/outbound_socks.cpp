// SOCKS5 (RFC 1928) with optional username/password authentication (RFC 1929).
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

class Socks : public Outbound {
 public:
  Socks(std::string tag, SocksSettings s, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto conn = DialServer(ctx, env_, s_.server, nullptr, "socks");
    if (!conn) return base::Fail(conn.error());
    if (base::Error err = Handshake(ctx, **conn, [&] { return handshake(**conn, dest); })) {
      return base::Fail(base::Wrap(err, "socks server " + s_.server.server + ": %w"));
    }
    return std::move(*conn);
  }

 private:
  base::Error handshake(Stream& c, const Destination& dest) {
    bool auth = !s_.username.empty() || !s_.password.empty();
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (base::Error err = c.Write(hello)) return err;
    uint8_t reply[2];
    if (base::Error err = c.ReadFull(reply)) return err;
    if (reply[0] != 0x05) return base::Wrap(ErrProtocol, "%w: not a socks5 server");
    if (reply[1] == 0x02 && auth) {
      const std::string& pass = s_.password.Reveal();
      if (s_.username.size() > 255 || pass.size() > 255) {
        return base::Wrap(ErrProtocol, "%w: credentials too long");
      }
      std::string req;
      req.push_back(0x01);
      req.push_back(static_cast<char>(s_.username.size()));
      req += s_.username;
      req.push_back(static_cast<char>(pass.size()));
      req += pass;
      base::Error err = c.Write(req);
      base::Secret(std::move(req)).Clear();
      if (err) return err;
      uint8_t status[2];
      if (base::Error e = c.ReadFull(status)) return e;
      if (status[1] != 0x00) return base::Wrap(ErrProtocol, "%w: authentication refused");
    } else if (reply[1] != 0x00) {
      return base::Wrap(ErrProtocol, "%w: no acceptable authentication method");
    }
    if (!dest.domain.empty() && dest.domain.size() > 255) {
      return base::Wrap(ErrProtocol, "%w: name too long");
    }
    std::string req("\x05\x01\x00", 3);
    req += SocksAddress(dest);
    if (base::Error err = c.Write(req)) return err;
    uint8_t head[4];
    if (base::Error err = c.ReadFull(head)) return err;
    if (head[0] != 0x05) return base::Wrap(ErrProtocol, "%w: bad reply");
    if (head[1] != 0x00) {
      return base::Wrap(ErrProtocol, "%w: connect refused with code " + std::to_string(head[1]));
    }
    size_t rest;
    switch (head[3]) {
      case 0x01:
        rest = 4 + 2;
        break;
      case 0x04:
        rest = 16 + 2;
        break;
      case 0x03: {
        uint8_t len;
        if (base::Error err = c.ReadFull(std::span<uint8_t>(&len, 1))) return err;
        rest = len + 2u;
        break;
      }
      default:
        return base::Wrap(ErrProtocol, "%w: bad address type in reply");
    }
    std::vector<uint8_t> bound(rest);
    return c.ReadFull(bound);
  }

  std::string tag_;
  SocksSettings s_;
  DialEnv env_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewSocks(std::string tag, SocksSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "socks")) return base::Fail(err);
  return std::unique_ptr<Outbound>(std::make_unique<Socks>(std::move(tag), std::move(s),
                                                           std::move(env)));
}

}  // namespace quilo::datapath
