// ShadowTLS version 3 (the wire rules are in proxyengine/shadowtls): the hello's session id
// proves the password to the server, the TLS library runs the handshake with the site the server
// relays to (its certificate checked as usual), and the site's records must come back tagged by
// the server: a site reached directly is refused before a byte of the stream is sent. After the
// handshake the stream travels in tagged application-data records.
#include <mutex>

#include "base/random.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/shadowtls/protocol.h"

namespace quilo::datapath {
namespace {

namespace st = shadowtls;

base::Error protocolError(const std::string& why) {
  return base::Wrap(ErrProtocol, "%w: shadowtls: " + why);
}

struct Record {
  uint8_t type = 0;
  std::string payload;
};

// The connection to the server beneath the TLS library during the handshake: it learns the
// server random, checks and restores the records the server rewrote, and afterwards gives the
// stream's records to ShadowTlsStream.
class Tap : public Stream {
 public:
  Tap(std::unique_ptr<Stream> raw, std::string password)
      : raw_(std::move(raw)), password_(std::move(password)) {}
  ~Tap() override { base::Secret(std::move(password_)).Clear(); }

  // One record of the server's per call, as the TLS library may see it.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == out_.size()) {
      auto r = ReadRecord(true);
      if (!r) return base::Fail(r.error());
      if (!*r) return 0;
      out_ = handshakeRecord(std::move(**r));
      if (out_.empty()) {
        return base::Fail(protocolError(
            "the site's answer was not relayed by a shadowtls server (a wrong password, or not "
            "such a server)"));
      }
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), out_.size() - pos_);
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t> data) override { return raw_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { raw_->CloseWrite(); }
  void Abort() override { raw_->Abort(); }

  // The next whole record from the server; nothing at the end of the stream between records.
  base::Result<std::optional<Record>> ReadRecord(bool handshake) {
    uint8_t head[st::kRecordHeaderSize];
    auto n = raw_->Read(std::span<uint8_t>(head, 1));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (handshake) return base::Fail(protocolError("the server closed during the handshake"));
      return std::optional<Record>();
    }
    if (raw_->ReadFull(std::span<uint8_t>(head + 1, sizeof head - 1))) {
      return base::Fail(protocolError("record truncated"));
    }
    auto h = st::ParseRecordHeader(std::string_view(reinterpret_cast<char*>(head), sizeof head));
    if (!h) return base::Fail(protocolError(h.error().Text()));
    Record r{h->type, std::string(h->length, '\0')};
    if (raw_->ReadFull(std::span(reinterpret_cast<uint8_t*>(r.payload.data()), r.payload.size()))) {
      return base::Fail(protocolError("record truncated"));
    }
    return std::optional<Record>(std::move(r));
  }

  bool authenticated() const { return authenticated_; }
  bool has_random() const { return !random_.empty(); }
  const std::string& random() const { return random_; }
  Stream& raw() { return *raw_; }
  // The chains of the stream's records; only once the handshake is done.
  st::Chain TakeHandshakeChain() { return std::move(*h_); }

 private:
  // The record as the TLS library must see it; empty for one that fails the server's check.
  std::string handshakeRecord(Record r) {
    if (random_.empty() && r.type == st::kHandshake) {
      if (auto random = st::ServerRandomOf(r.payload)) {
        random_ = *random;
        h_.emplace(password_, random_, 'H');
        key_ = st::XorKey(password_, random_);
      }
    } else if (r.type == st::kApplicationData && h_) {
      std::string_view p = r.payload;
      if (p.size() < st::kTagSize ||
          !h_->Verify(p.substr(st::kTagSize), p.substr(0, st::kTagSize))) {
        return "";
      }
      authenticated_ = true;
      r.payload.erase(0, st::kTagSize);
      st::Xor(r.payload, key_);
    } else if (r.type == st::kApplicationData) {
      return "";
    }
    return st::EncodeRecord(r.type, r.payload);
  }

  std::unique_ptr<Stream> raw_;
  std::string password_;
  std::string random_, key_;
  std::optional<st::Chain> h_;
  bool authenticated_ = false;
  std::string out_;
  size_t pos_ = 0;
};

class ShadowTlsStream : public Stream {
 public:
  ShadowTlsStream(std::unique_ptr<Stream> tls, Tap* tap, const std::string& password)
      : tls_(std::move(tls)),
        tap_(tap),
        h_(tap->TakeHandshakeChain()),
        c_(password, tap->random(), 'C'),
        s_(password, tap->random(), 'S') {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (pos_ == data_.size()) {
      if (ended_) return 0;
      auto r = tap_->ReadRecord(false);
      if (!r) return base::Fail(r.error());
      if (!*r) {
        ended_ = true;
        return 0;
      }
      if ((*r)->type != st::kApplicationData || (*r)->payload.size() < st::kTagSize) {
        return base::Fail(protocolError("unexpected record of type " + std::to_string((*r)->type)));
      }
      std::string_view p = (*r)->payload;
      std::string_view tag = p.substr(0, st::kTagSize), body = p.substr(st::kTagSize);
      if (s_.Verify(body, tag)) {
        data_.assign(body);
        pos_ = 0;
      } else if (!h_.Verify(body, tag)) {  // the site's tickets, still relayed: dropped
        return base::Fail(protocolError("a record from the server failed its check"));
      }
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(write_mu_);
    std::string out;
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min(data.size() - at, st::kMaxDataPerRecord);
      std::string_view chunk(reinterpret_cast<const char*>(data.data() + at), n);
      out += st::EncodeRecord(st::kApplicationData, c_.Sign(chunk) + std::string(chunk));
      at += n;
    }
    return tap_->raw().Write(out);
  }

  void CloseWrite() override { tap_->raw().CloseWrite(); }
  void Abort() override { tap_->raw().Abort(); }

 private:
  std::unique_ptr<Stream> tls_;  // owns tap_; not used after the handshake
  Tap* tap_;
  st::Chain h_, c_, s_;
  std::mutex write_mu_;  // guards c_ and the order of records
  std::string data_;
  size_t pos_ = 0;
  bool ended_ = false;
};

class ShadowTls : public Outbound {
 public:
  ShadowTls(std::string tag, ShadowTlsSettings s, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& /*dest*/) override {
    auto raw = DialServer(ctx, env_, s_.server, nullptr, "shadowtls");
    if (!raw) return base::Fail(raw.error());
    TlsSettings tls = ServerTls(s_.tls, s_.server, env_);
    auto head = base::RandomBytes(st::kSessionIdSize - st::kTagSize);
    if (!head) return base::Fail(head.error());
    tls.session_id = *head + st::SessionIdTag(s_.password.Reveal(), *head, tls.server_name);
    auto tap_owned = std::make_unique<Tap>(std::move(*raw), s_.password.Reveal());
    Tap* tap = tap_owned.get();
    auto t = TlsClient(ctx, std::move(tap_owned), tls);
    const std::string where = "shadowtls server " + s_.server.destination().String();
    if (!t) return base::Fail(base::Wrap(t.error(), where + ": %w"));
    if (!tap->authenticated()) {
      return base::Fail(base::Wrap(protocolError("the handshake carried no record of the server"),
                                   where + ": %w"));
    }
    return std::unique_ptr<Stream>(
        std::make_unique<ShadowTlsStream>(std::move(*t), tap, s_.password.Reveal()));
  }

 private:
  std::string tag_;
  ShadowTlsSettings s_;
  DialEnv env_;
};

}  // namespace

base::Result<std::unique_ptr<Outbound>> NewShadowTls(std::string tag, ShadowTlsSettings s,
                                                     DialEnv env) {
  if (base::Error err = CheckServer(s.server, "shadowtls")) return base::Fail(err);
  if (!s.tls.enabled || s.tls.reality) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowtls needs plain tls settings: %w"));
  }
  if (s.password.Reveal().empty()) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowtls without a password: %w"));
  }
  return std::unique_ptr<Outbound>(
      std::make_unique<ShadowTls>(std::move(tag), std::move(s), std::move(env)));
}

}  // namespace quilo::datapath
