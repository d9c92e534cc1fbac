// Trojan: TLS to the server, then the hex SHA-224 of the password, the command and the target
// in SOCKS5 address form, each line ended by CRLF; after that the stream is the connection.
// UDP goes over the same kind of stream (command 3): each datagram is framed as its address,
// its length and CRLF, then the payload; answers come back framed the same way.
#include <openssl/evp.h>

#include "base/encoding.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {
namespace {

// Carries TCP and UDP to a Trojan server, each connection or packet session on its own TLS stream.
// The constructor turns the password into the key once, and open writes that key with the command
// and target at the front of each new stream. No reply is awaited, so a key the server rejects is
// not reported by Dial or ListenPacket and can only show in later use of the stream.
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdUdpAssociate = 0x03;

class TrojanPacketConn : public PacketConn {
 public:
  explicit TrojanPacketConn(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  ~TrojanPacketConn() override { s_->Abort(); }

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    // The length field has two bytes, so 65535 is the longest payload it can express.
    if (payload.size() > 0xFFFF) return base::Wrap(ErrProtocol, "%w: datagram too long");
    auto form = EncodeSocks(to);
    if (!form) return form.error();
    std::string frame = std::move(*form);
    // High byte first: 300 bytes are written as 0x01 0x2C.
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
    frame += "\r\n";
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return s_->Write(frame);
  }

  // There is no datagram socket to hand out here; datagrams are taken from the stream through
  // Receive.
  int handle() const override { return -1; }

  // Reads one whole frame. Each field begins where the last one ended, so the order of the reads
  // is fixed, and after an error in mid-frame the start of the next one is no longer known.
  base::Result<Datagram> Receive() override {
    Datagram d;
    SocksStreamReader reader(*s_);
    auto addr = socks5::ReadAddress(reader);
    if (!addr) return base::Fail(reader.Failure(addr.error()));
    d.addr = FromSocks(std::move(*addr));
    uint8_t head[4];  // length, CRLF
    if (base::Error err = s_->ReadFull(head)) return base::Fail(err);
    if (head[2] != '\r' || head[3] != '\n') return base::Fail(base::Wrap(ErrProtocol, "%w: trojan udp frame"));
    // Undoes the split made in Send: 0x01 0x2C gives 1 * 256 + 44 = 300. Two bytes cannot ask for
    // more than 65535, which bounds the allocation.
    d.payload.resize(static_cast<size_t>(head[0] << 8 | head[1]));
    if (base::Error err = s_->ReadFull(d.payload)) return base::Fail(err);
    return d;
  }

  void Abort() override { s_->Abort(); }

 private:
  std::unique_ptr<Stream> s_;
};

class Trojan : public Outbound {
 public:
  Trojan(std::string tag, TrojanSettings s, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {
    // SHA-224 gives 28 bytes, hence 56 hex characters. The password is read from s_, as the
    // parameter s has already been moved from.
    unsigned char md[28];
    unsigned int n = 0;
    const std::string& p = s_.password.Reveal();
    EVP_Digest(p.data(), p.size(), md, &n, EVP_sha224(), nullptr);
    key_ = base::Secret(base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n)));
  }
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    return open(ctx, kCmdConnect, dest);
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination& first) override {
    // The first destination only fills the target field of the header; each datagram names its own
    // address in its frame.
    auto t = open(ctx, kCmdUdpAssociate, first);
    if (!t) return base::Fail(t.error());
    return std::unique_ptr<PacketConn>(std::make_unique<TrojanPacketConn>(std::move(*t)));
  }

 private:
  base::Result<std::unique_ptr<Stream>> open(const base::Context& ctx, uint8_t cmd,
                                             const Destination& dest) {
    auto t = DialServer(ctx, env_, s_.server, &s_.tls, "trojan");
    if (!t) return base::Fail(t.error());
    auto form = EncodeSocks(dest);
    if (!form) return base::Fail(form.error());
    // With an IPv4 target this comes to 56 + 2 + 1 + 7 + 2 = 68 bytes, sent in one write.
    std::string head = key_.Reveal() + "\r\n" + static_cast<char>(cmd) + *form + "\r\n";
    base::Error err = (*t)->Write(head);
    // The header holds the key, so it is cleared before the write's result is looked at, whichever
    // way that went.
    base::Secret(std::move(head)).Clear();
    if (err) return base::Fail(err);
    return std::move(*t);
  }

  std::string tag_;
  TrojanSettings s_;
  DialEnv env_;
  base::Secret key_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewTrojan(std::string tag, TrojanSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "trojan")) return base::Fail(err);
  // The key is sent as it is at the head of the stream, so without TLS it would be readable on the
  // way.
  if (!s.tls.enabled) {
    return base::Fail(base::Wrap(ErrProtocol, "trojan without tls is not supported: %w"));
  }
  return std::unique_ptr<Outbound>(std::make_unique<Trojan>(std::move(tag), std::move(s),
                                                            std::move(env)));
}

}  // namespace quilo::datapath
