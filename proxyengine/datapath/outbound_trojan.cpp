// Trojan: TLS to the server, then the hex SHA-224 of the password, the command and the target
// in SOCKS5 address form, each line ended by CRLF; after that the stream is the connection.
#include <openssl/evp.h>

#include "base/encoding.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

class Trojan : public Outbound {
 public:
  Trojan(std::string tag, TrojanSettings s, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {
    unsigned char md[28];
    unsigned int n = 0;
    const std::string& p = s_.password.Reveal();
    EVP_Digest(p.data(), p.size(), md, &n, EVP_sha224(), nullptr);
    key_ = base::Secret(base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n)));
  }
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto t = DialServer(ctx, env_, s_.server, &s_.tls, "trojan");
    if (!t) return base::Fail(t.error());
    std::string head = key_.Reveal() + "\r\n\x01" + SocksAddress(dest) + "\r\n";
    base::Error err = (*t)->Write(head);
    base::Secret(std::move(head)).Clear();
    if (err) return base::Fail(err);
    return std::move(*t);
  }

 private:
  std::string tag_;
  TrojanSettings s_;
  DialEnv env_;
  base::Secret key_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewTrojan(std::string tag, TrojanSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "trojan")) return base::Fail(err);
  if (!s.tls.enabled) {
    return base::Fail(base::Wrap(ErrProtocol, "trojan without tls is not supported: %w"));
  }
  return std::unique_ptr<Outbound>(std::make_unique<Trojan>(std::move(tag), std::move(s),
                                                            std::move(env)));
}

}  // namespace quilo::datapath
