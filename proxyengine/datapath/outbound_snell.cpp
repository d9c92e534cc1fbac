// Snell (the wire rules are in proxyengine/snell): the request and the stream sealed as an AEAD
// stream under the pre-shared key, inside the chosen disguise. The request goes out at once, so
// a protocol whose server speaks first works; the server's answer is read with its first bytes.
#include <mutex>

#include "base/encoding.h"
#include "base/random.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/ss_cipher.h"
#include "proxyengine/snell/protocol.h"

namespace quilo::datapath {
namespace {

// The kind stays ErrProtocol through %w, while why tells what went wrong.
base::Error protocolError(const std::string& why) {
  return base::Wrap(ErrProtocol, "%w: snell: " + why);
}

// Borrows the characters of s, which must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The disguise around the connection to the server.
class ObfsStream : public Stream {
 public:
  // Used only with a real disguise: Dial skips this class for kNone, and any mode other than kHttp
  // is handled as TLS here. Open must come before the first Write.
  ObfsStream(std::unique_ptr<Stream> inner, snell::Obfs mode)
      : inner_(std::move(inner)), mode_(mode) {}

  // Sends the disguise's opening.
  base::Error Open(const std::string& host) {
    // The HTTP disguise covers only the opening and its answer; after them the bytes pass
    // unchanged. The TLS one wraps all data in records.
    if (mode_ == snell::Obfs::kHttp) {
      auto key = base::RandomBytes(16);
      if (!key) return key.error();
      return inner_->Write(snell::HttpOpening(host, base::Base64Encode(*key)));
    }
    auto hello = snell::TlsHelloRecord(host);
    if (!hello) return hello.error();
    return inner_->Write(*hello);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (mode_ == snell::Obfs::kHttp) {
      // The answer is awaited by the first Read and not by Open, so the request can be sent
      // without waiting for the server.
      if (!answered_) {
        if (base::Error err = readHttpAnswer()) return base::Fail(err);
      }
      // Stream bytes that arrived together with the answer's head come first; after them Read goes
      // straight to the connection.
      if (pos_ < pending_.size()) return take(buf);
      return inner_->Read(buf);
    }
    // Goes on past handshake records and empty data records, since returning 0 for them would look
    // like the end of the stream.
    while (pos_ == pending_.size()) {
      uint8_t head[snell::kTlsHeaderSize];
      // Reading a single byte first tells an end between records, which is a normal end, from a
      // record that is cut short.
      auto n = inner_->Read(std::span<uint8_t>(head, 1));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return 0;
      if (inner_->ReadFull(std::span<uint8_t>(head + 1, sizeof head - 1))) {
        return base::Fail(protocolError("obfs record truncated"));
      }
      // Bytes 3 and 4 hold the length, high byte first: 01 2C is 300.
      size_t len = static_cast<size_t>(head[3] << 8 | head[4]);
      // The length is bounded before a buffer of that size is made.
      if (head[1] != 3 || len > snell::kTlsMaxPayload + 256) {
        return base::Fail(protocolError("obfs record malformed"));
      }
      std::string payload(len, '\0');
      if (inner_->ReadFull(std::span(reinterpret_cast<uint8_t*>(payload.data()), len))) {
        return base::Fail(protocolError("obfs record truncated"));
      }
      if (head[0] == snell::kTlsApplicationData) {
        answered_ = true;
        pending_ = std::move(payload);
        pos_ = 0;
      } else if (answered_ ||
                 (head[0] != snell::kTlsHandshake && head[0] != snell::kTlsChangeCipherSpec)) {
        // Handshake and ChangeCipherSpec records are dropped by the loop, but only before the
        // first application data. After that, or for another type, the stream is refused.
        return base::Fail(protocolError("obfs record of type " + std::to_string(head[0])));
      }
    }
    return take(buf);
  }

  // In TLS mode data is cut into records of at most kTlsMaxPayload bytes, joined so that one inner
  // Write sends them all.
  base::Error Write(std::span<const uint8_t> data) override {
    if (mode_ == snell::Obfs::kHttp) return inner_->Write(data);
    std::string out;
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min(data.size() - at, snell::kTlsMaxPayload);
      out += snell::TlsRecord(snell::kTlsApplicationData,
                              std::string_view(reinterpret_cast<const char*>(data.data() + at), n));
      at += n;
    }
    return inner_->Write(out);
  }
  using Stream::Write;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  base::Error readHttpAnswer() {
    std::string head;
    std::vector<uint8_t> buf(4096);
    size_t end;
    // Searches the whole head again after each read, because the blank line may be split between
    // two of them.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so the head can pass 16384 bytes by at most one buffer of 4096.
      if (head.size() > 16 * 1024) return protocolError("obfs http answer too long");
      auto n = inner_->Read(buf);
      if (!n) return n.error();
      if (*n == 0) return protocolError("the server closed before its obfs http answer");
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (!head.starts_with("HTTP/1.1 101")) {
      // Only the status line goes into the error, cut at 100 characters.
      return protocolError("obfs http answer: " +
                           head.substr(0, std::min<size_t>(head.find('\r'), 100)));
    }
    // What follows the blank line (4 bytes long) already belongs to the stream and must not be
    // lost.
    pending_ = head.substr(end + 4);
    pos_ = 0;
    answered_ = true;
    return {};
  }

  // Hands out the next bytes of pending_, as many as buf holds, and leaves the rest for the next
  // call.
  base::Result<size_t> take(std::span<uint8_t> buf) {
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  std::unique_ptr<Stream> inner_;
  snell::Obfs mode_;
  // In HTTP mode the answer's head has been read; in TLS mode the first application data has come.
  bool answered_ = false;
  std::string pending_;
  size_t pos_ = 0;
};

// The most plain bytes seal puts in one chunk.
constexpr size_t kMaxChunk = 0x3FFF;

// The AEAD stream: each direction a salt, then chunks of a sealed length and a sealed payload.
class SnellStream : public Stream {
 public:
  // The method is fixed by the protocol, so kMethod has to be one FindSsMethod knows. target only
  // serves the error text in reply.
  SnellStream(std::unique_ptr<Stream> inner, std::string key, std::string target)
      : inner_(std::move(inner)),
        key_(std::move(key)),
        target_(std::move(target)),
        m_(*FindSsMethod(snell::kMethod)) {}
  ~SnellStream() override { base::Secret(std::move(key_)).Clear(); }

  // Sends the salt and the request.
  base::Error Start(const std::string& request) {
    auto salt = base::RandomBytes(m_.key);
    if (!salt) return salt.error();
    auto sub = SsSubkey(m_, key_, bytes(*salt));
    if (!sub) return sub.error();
    if (base::Error err = out_.Init(m_, *sub)) return err;
    // Salt and sealed request leave in one Write. Start must finish before any other Write, as it
    // keys out_ and the server expects the request first.
    std::string wire = *salt;
    if (base::Error err = seal(bytes(request), wire)) return err;
    return inner_->Write(wire);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A first chunk holding nothing but the reply code leaves pos_ at 1, equal to its size, so the
    // loop reads on and does not report an end.
    while (pos_ == plain_.size()) {
      auto more = nextChunk();
      if (!more) return base::Fail(more.error());
      if (!*more) return 0;
      if (!replied_) {
        if (base::Error err = reply()) return base::Fail(err);
      }
    }
    size_t n = std::min(buf.size(), plain_.size() - pos_);
    std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    // Held through sealing and sending: nonces count up, so chunks must reach the wire in the
    // order they were sealed.
    std::lock_guard lock(write_mu_);
    std::string wire;
    if (base::Error err = seal(data, wire)) return err;
    return inner_->Write(wire);
  }
  using Stream::Write;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  base::Error seal(std::span<const uint8_t> data, std::string& wire) {
    // 20000 bytes become chunks of 16383 and 3617, each using two nonces, the length's first.
    // Empty data adds nothing.
    for (size_t at = 0; at < data.size();) {
      size_t n = std::min(data.size() - at, kMaxChunk);
      const uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      if (base::Error err = out_.Seal(len, wire)) return err;
      if (base::Error err = out_.Seal(data.subspan(at, n), wire)) return err;
      at += n;
    }
    return {};
  }

  // The next chunk into plain_; false at the end of the stream between chunks.
  base::Result<bool> nextChunk() {
    // The server's salt is read only when the first chunk is wanted, so Start does not wait for
    // the server.
    if (!in_ready_) {
      std::vector<uint8_t> salt(m_.key);
      auto n = inner_->Read(std::span(salt.data(), 1));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(protocolError("the server closed before answering"));
      if (inner_->ReadFull(std::span(salt).subspan(1)))
        return base::Fail(protocolError("salt truncated"));
      auto sub = SsSubkey(m_, key_, salt);
      if (!sub) return base::Fail(sub.error());
      if (base::Error err = in_.Init(m_, *sub)) return base::Fail(err);
      in_ready_ = true;
    }
    std::vector<uint8_t> sealed(2 + kSsTag), len;
    auto n = inner_->Read(std::span(sealed.data(), 1));
    if (!n) return base::Fail(n.error());
    // Before the reply an end is an error, since the caller would otherwise take a refused request
    // for an empty stream.
    if (*n == 0) {
      if (!replied_) return base::Fail(protocolError("the server closed before answering"));
      return false;
    }
    if (inner_->ReadFull(std::span(sealed).subspan(1)))
      return base::Fail(protocolError("chunk truncated"));
    if (in_.Open(sealed, len)) return base::Fail(protocolError("a chunk failed to open"));
    // The buffer is used again for the payload: length bytes 01 02 give 258 plain bytes and the
    // tag.
    sealed.resize((static_cast<size_t>(len[0]) << 8 | len[1]) + kSsTag);
    if (inner_->ReadFull(sealed)) return base::Fail(protocolError("chunk truncated"));
    std::vector<uint8_t> plain;
    if (in_.Open(sealed, plain)) return base::Fail(protocolError("a chunk failed to open"));
    // Read calls this only when plain_ is used up, so no bytes are overwritten before they are
    // returned.
    plain_.assign(plain.begin(), plain.end());
    pos_ = 0;
    return true;
  }

  // The server's answer at the start of its first chunk.
  base::Error reply() {
    // An empty chunk holds no code: replied_ stays false and the next chunk is examined instead.
    if (plain_.empty()) return {};
    const uint8_t code = static_cast<uint8_t>(plain_[0]);
    if (code == snell::kReplyTunnel) {
      replied_ = true;
      // Skips the code; the rest of the chunk is already stream data.
      pos_ = 1;
      return {};
    }
    if (code == snell::kReplyError && plain_.size() >= 3) {
      // Byte 2 gives the length of the text that starts at byte 3. substr stops at the end of the
      // chunk, so a length that is too large yields only the text present.
      std::string why = plain_.substr(3, static_cast<uint8_t>(plain_[2]));
      return base::Wrap(ErrDial, "%w: snell server could not reach " + target_ + ": " + why);
    }
    return protocolError("unknown answer " + std::to_string(code));
  }

  std::unique_ptr<Stream> inner_;
  std::string key_;
  std::string target_;
  const SsMethod& m_;
  std::mutex write_mu_;  // guards out_ and the order of chunks
  SsAead out_;
  SsAead in_;
  bool in_ready_ = false;
  // Set once the server has accepted the request; until then each new chunk goes to reply.
  bool replied_ = false;
  std::string plain_;
  size_t pos_ = 0;
};

class Snell : public Outbound {
 public:
  Snell(std::string tag, SnellSettings s, DialEnv env, snell::Obfs obfs)
      : tag_(std::move(tag)),
        s_(std::move(s)),
        env_(std::move(env)),
        obfs_(obfs),
        key_(snell::StreamKey(s_.psk.Reveal())) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    // Encoded before dialing, so a target that cannot be encoded costs no connection. A domain
    // goes as it is, for the server to resolve; otherwise the address is sent as text.
    auto request = snell::EncodeRequest(
        {s_.userkey, dest.domain.empty() ? dest.ip.Unmap().String() : dest.domain, dest.port});
    if (!request) return base::Fail(base::Wrap(ErrProtocol, "%w: " + request.error().Text()));
    auto conn = DialServer(ctx, env_, s_.server, nullptr, "snell");
    if (!conn) return base::Fail(conn.error());
    std::unique_ptr<Stream> inner = std::move(*conn);
    // Carries a failure of the disguise past Start, so that both outcomes reach the clearing of
    // the request and the one place that wraps the error.
    base::Error err;
    if (obfs_ != snell::Obfs::kNone) {
      auto obfs = std::make_unique<ObfsStream>(std::move(inner), obfs_);
      // Without a configured host the disguise names the server itself.
      const std::string host = s_.obfs_host.empty() ? s_.server.server : s_.obfs_host;
      err = Handshake(ctx, *obfs, [&] { return obfs->Open(host); });
      // Moved only after Open has run, because the lambda uses obfs.
      inner = std::move(obfs);
    }
    auto s = std::make_unique<SnellStream>(std::move(inner), key_.Reveal(), dest.String());
    if (!err) err = Handshake(ctx, *s, [&] { return s->Start(*request); });
    // The request contains the user key, so it is cleared on success and on failure, but only
    // after Start has sealed it.
    base::Secret(std::move(*request)).Clear();
    if (err) {
      return base::Fail(
          base::Wrap(err, "snell server " + s_.server.destination().String() + ": %w"));
    }
    return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  std::string tag_;
  SnellSettings s_;
  DialEnv env_;
  snell::Obfs obfs_;
  // Must stay declared after s_: its initializer reads s_.psk, and members are initialized in the
  // order of their declaration.
  base::Secret key_;
};

}  // namespace

// Refuses unusable settings before an outbound exists, so Dial can rely on a known disguise and a
// psk that is not empty.
base::Result<std::unique_ptr<Outbound>> NewSnell(std::string tag, SnellSettings s, DialEnv env) {
  if (base::Error err = CheckServer(s.server, "snell")) return base::Fail(err);
  if (s.version < 1 || s.version > 4) {
    return base::Fail(base::Wrap(
        ErrProtocol, "snell version " + std::to_string(s.version) + " is not supported: %w"));
  }
  // An unknown mode gives no value, which differs from kNone, a valid choice that means no
  // disguise.
  std::optional<snell::Obfs> obfs = snell::ObfsOf(s.obfs_mode);
  if (!obfs)
    return base::Fail(base::Wrap(ErrProtocol, "snell obfs mode \"" + s.obfs_mode + "\": %w"));
  if (s.psk.Reveal().empty()) return base::Fail(base::Wrap(ErrProtocol, "snell without a psk: %w"));
  return std::unique_ptr<Outbound>(
      std::make_unique<Snell>(std::move(tag), std::move(s), std::move(env), *obfs));
}

}  // namespace quilo::datapath
