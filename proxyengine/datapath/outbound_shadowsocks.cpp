// Shadowsocks with AEAD ciphers: a salt, then length-prefixed chunks, each sealed with a subkey
// derived from the key and the salt, nonces counting up from zero. The 2022 methods add a sealed
// request header (timestamp, target, padding) and a response header that names the request's
// salt, so answers cannot be replayed or mixed up.
#include <chrono>
#include <cstring>

#include "base/random.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/ss_cipher.h"

namespace quilo::datapath {
namespace {

// The most plain bytes Write puts in one chunk. Read also uses it as a mask on received lengths,
// so it has to stay an unbroken run of low one bits.
constexpr size_t kMaxPayload = 0x3FFF;       // AEAD methods
// The largest value the two length bytes can carry.
constexpr size_t kMaxPayload2022 = 0xFFFF;   // 2022 methods
// Counts in both directions and inclusively: 30 seconds off passes, 31 is refused. UDP answers are
// held to the same limit in parse2022.
constexpr int64_t kMaxClockSkew = 30;        // seconds, for the 2022 response header

// The wall clock in seconds since 1970, as the 2022 headers carry it.
int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends v high byte first: 0x0123 becomes 01 23. Bits above the lowest 16 are dropped, so
// callers must keep v at or below 0xFFFF.
void putBe16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Begin has to succeed before the first Write or Read: it keys out_ and keeps the salt that
// startReading compares against. The reading side is keyed later, by the first Read, because its
// subkey depends on a salt the server sends.
class SsStream : public Stream {
 public:
  SsStream(std::unique_ptr<Stream> inner, const SsMethod& m, std::string key,
           std::vector<std::string> identity_keys = {})
      : inner_(std::move(inner)), method_(m), key_(std::move(key)),
        identity_keys_(std::move(identity_keys)) {}
  ~SsStream() override {
    // The keys are held as plain strings while the stream lives, so they are moved into a Secret
    // and cleared when it ends.
    base::Secret(std::move(key_)).Clear();
    for (std::string& k : identity_keys_) base::Secret(std::move(k)).Clear();
  }

  // Sends the salt and the target: as the first chunk (AEAD), or in the request headers (2022).
  base::Error Begin(const Destination& dest) {
    // The salt is as long as the method's key, and startReading expects the same length from the
    // server.
    auto salt = base::RandomBytes(method_.key);
    if (!salt) return salt.error();
    // Kept because a 2022 server repeats it in its response header.
    request_salt_ = *salt;
    auto k = SsSubkey(method_, key_, asBytes(*salt));
    if (!k) return k.error();
    if (base::Error err = out_.Init(method_, *k)) return err;
    // The salt travels unsealed, since the server needs it to derive the subkey. Everything after
    // it is appended to the same string, so the whole opening leaves in one Write.
    std::string first = *salt;
    // A key chain: one identity header per server on the way, each naming the next key.
    for (size_t i = 0; i < identity_keys_.size(); ++i) {
      // Header i is sealed with identity key i and names key i + 1; the last names the user's own
      // key. With two identity keys A and B, the first header names B and the second names key_.
      const std::string& next = i + 1 < identity_keys_.size() ? identity_keys_[i + 1] : key_;
      auto header = Ss2022IdentityHeader(method_, identity_keys_[i], asBytes(*salt), next);
      if (!header) return header.error();
      first += *header;
    }
    auto form = EncodeSocks(dest);
    if (!form) return form.error();
    std::string addr = std::move(*form);
    // The AEAD methods have no header of their own: the server takes the start of the plain stream
    // as the address.
    if (!method_.v2022) {
      if (base::Error err = sealChunk(asBytes(addr), first)) return err;
      return inner_->Write(first);
    }
    // Variable header: the target, then padding (there is no initial payload to hide).
    auto pad = base::RandomBytes(2);
    if (!pad) return pad.error();
    // Two random bytes give 0 to 65535, reduced to a length of 1 to 900. Bytes 03 84 are 900,
    // which leaves remainder 0 and so one byte of padding; the length is never zero.
    size_t pad_len = 1 + (static_cast<uint8_t>((*pad)[0]) << 8 | static_cast<uint8_t>((*pad)[1])) % 900;
    auto padding = base::RandomBytes(pad_len);
    if (!padding) return padding.error();
    std::string var = addr;
    // The padding length stands between the address and the padding, so the server can find where
    // the header's contents end.
    putBe16(var, pad_len);
    var += *padding;
    std::string fixed;
    fixed.push_back(0);  // client stream
    uint64_t now = static_cast<uint64_t>(unixSeconds());
    for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<char>(now >> (8 * i)));
    // The fixed header is 1 + 8 + 2 = 11 bytes and ends with the plain length of the variable
    // header, which is why var must be complete before this point.
    putBe16(fixed, var.size());
    // Fixed before variable: each Seal takes the next nonce, and the server must open the fixed
    // part first to learn how much to read for the other.
    if (base::Error err = out_.Seal(asBytes(fixed), first)) return err;
    if (base::Error err = out_.Seal(asBytes(var), first)) return err;
    return inner_->Write(first);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // A loop and not a single read, because a chunk may be empty: returning 0 for it would look
    // like the end of the stream to the caller.
    while (pos_ >= plain_.size()) {
      if (!in_started_) {
        // Only the first Read gets here. For 2022 it may already leave payload in plain_, which is
        // handed out before another chunk is read; otherwise control goes on to the first ordinary
        // chunk.
        auto started = startReading();
        if (!started) return base::Fail(started.error());
        if (!*started) return 0;
        if (pos_ < plain_.size()) break;
      }
      std::vector<uint8_t> len_sealed(2 + kSsTag);
      auto n = readFullOrEnd(len_sealed);
      if (!n) return base::Fail(n.error());
      // The stream may end only here, between chunks. An end inside the length or the payload
      // comes back as an error from ReadFull.
      if (*n == 0) return 0;
      std::vector<uint8_t> len_plain;
      if (base::Error err = in_.Open(len_sealed, len_plain)) return base::Fail(err);
      size_t len = static_cast<size_t>(len_plain[0] << 8 | len_plain[1]);
      // The AEAD methods use only 14 bits of the length, so the top two are ignored: 0x4005 reads
      // as 5. The 2022 methods use all 16.
      if (!method_.v2022) len &= kMaxPayload;
      // The length counts plain bytes; the tag comes on top.
      std::vector<uint8_t> sealed(len + kSsTag);
      if (base::Error err = inner_->ReadFull(sealed)) return base::Fail(err);
      if (base::Error err = in_.Open(sealed, plain_)) return base::Fail(err);
      pos_ = 0;
    }
    // A chunk larger than buf is handed out over several calls, with pos_ marking how far they
    // have come.
    size_t n = std::min(buf.size(), plain_.size() - pos_);
    std::memcpy(buf.data(), plain_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Cuts data into chunks and sends them in one inner Write. For an AEAD method 40000 bytes become
  // chunks of 16383, 16383 and 7234; for a 2022 method they fit in one.
  base::Error Write(std::span<const uint8_t> data) override {
    std::string out;
    size_t max = method_.v2022 ? kMaxPayload2022 : kMaxPayload;
    while (!data.empty()) {
      size_t n = std::min(data.size(), max);
      if (base::Error err = sealChunk(data.first(n), out)) return err;
      data = data.subspan(n);
    }
    return inner_->Write(out);
  }

  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  static std::span<const uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  // Reads the server's salt (and, for 2022, its response header and first payload into plain_);
  // false at a clean end before any of it.
  base::Result<bool> startReading() {
    // The server picks its own salt, so its direction has a subkey of its own, though both come
    // from the same key.
    std::vector<uint8_t> salt(method_.key);
    auto n = readFullOrEnd(salt);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return false;
    auto k = SsSubkey(method_, key_, salt);
    if (!k) return base::Fail(k.error());
    if (base::Error err = in_.Init(method_, *k)) return base::Fail(err);
    in_started_ = true;
    // An AEAD answer has no header: plain_ stays empty and Read goes on to the first length.
    if (!method_.v2022) return true;
    // type, timestamp, the request's salt, the first payload's length
    std::vector<uint8_t> sealed(1 + 8 + method_.key + 2 + kSsTag);
    if (base::Error err = inner_->ReadFull(sealed)) return base::Fail(err);
    std::vector<uint8_t> fixed;
    if (base::Error err = in_.Open(sealed, fixed)) return base::Fail(err);
    // 1 marks a server stream; Begin sends 0 for a client stream, so a client's own opening sent
    // back is refused here.
    if (fixed[0] != 1) return base::Fail(base::Wrap(ErrProtocol, "not a server stream: %w"));
    int64_t ts = 0;
    // The timestamp is big-endian, in bytes 1 to 8.
    for (int i = 1; i <= 8; ++i) ts = ts << 8 | fixed[static_cast<size_t>(i)];
    int64_t skew = ts - unixSeconds();
    if (skew > kMaxClockSkew || skew < -kMaxClockSkew) {
      return base::Fail(base::Wrap(ErrProtocol, "server clock differs too much: %w"));
    }
    // The salt starts at byte 9, after the type and timestamp. A match ties this answer to the
    // opening Begin sent on this connection.
    if (std::memcmp(fixed.data() + 9, request_salt_.data(), method_.key) != 0) {
      return base::Fail(base::Wrap(ErrProtocol, "answer to another request: %w"));
    }
    // The length follows the salt: bytes 41 and 42 with a 32-byte key.
    size_t len = static_cast<size_t>(fixed[9 + method_.key] << 8 | fixed[10 + method_.key]);
    // This payload has no sealed length in front of it, as the header already gave it. It must be
    // consumed here, or Read would take it for a chunk length.
    std::vector<uint8_t> first(len + kSsTag);
    if (base::Error err = inner_->ReadFull(first)) return base::Fail(err);
    if (base::Error err = in_.Open(first, plain_)) return base::Fail(err);
    pos_ = 0;
    return true;
  }

  // Appends one chunk to out and uses two nonces, the length's first. Payload must fit the
  // method's limit, since putBe16 would cut a longer size; Write sees to that by splitting.
  base::Error sealChunk(std::span<const uint8_t> payload, std::string& out) {
    std::string len;
    putBe16(len, payload.size());
    if (base::Error err = out_.Seal(asBytes(len), out)) return err;
    return out_.Seal(payload, out);
  }

  // Fills buf, or returns 0 at a clean end before its first byte.
  base::Result<size_t> readFullOrEnd(std::span<uint8_t> buf) {
    // The first Read tells a clean end from a broken one: 0 bytes means nothing was begun, while a
    // partial result must be completed. If 5 of 18 bytes arrive, ReadFull has to bring the other
    // 13 or the call fails.
    auto n = inner_->Read(buf);
    if (!n) return n;
    if (*n == 0) return 0;
    if (*n < buf.size()) {
      if (base::Error err = inner_->ReadFull(buf.subspan(*n))) return base::Fail(err);
    }
    return buf.size();
  }

  std::unique_ptr<Stream> inner_;
  // Held by reference, so the method must outlive the stream.
  const SsMethod& method_;
  std::string key_;
  std::vector<std::string> identity_keys_;  // of the servers before the user's key, in order
  // Empty until Begin; used only for checking a 2022 answer.
  std::string request_salt_;
  // out_ belongs to Begin and Write, in_ to Read. Each counts its own nonces, so the chunks of a
  // direction must be sealed or opened exactly in wire order.
  SsAead out_, in_;
  bool in_started_ = false;
  // The last opened chunk; the bytes before pos_ have already been returned.
  std::vector<uint8_t> plain_;
  size_t pos_ = 0;
};

// A view without a copy: s must outlive the span and stay unchanged meanwhile.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// UDP of the AEAD methods: each datagram is a fresh salt and the target address and payload
// sealed with that salt's subkey (nonce zero). The 2022 methods: a separate header (session id,
// packet id) sealed with the key's block cipher, then a body sealed with the session's subkey
// under a nonce taken from that header (for the ChaCha20 method: header and body sealed together
// with XChaCha20-Poly1305 under the key and a random nonce); answers name the client's session.
class SsPacketConn : public PacketConn {
 public:
  // For a 2022 method Init must succeed before Send or ReadFrom, as both copy or compare 8 bytes
  // of session_id_.
  SsPacketConn(socket::UdpSocket udp, socket::Address server, const SsMethod& m, std::string key)
      : udp_(std::move(udp)), server_(server), method_(m), key_(std::move(key)) {}
  ~SsPacketConn() override { base::Secret(std::move(key_)).Clear(); }

  base::Error Init() {
    // Nothing to prepare for the AEAD methods, which derive a subkey for each datagram.
    if (!method_.v2022) return {};
    auto id = base::RandomBytes(8);
    if (!id) return id.error();
    session_id_ = *id;
    if (method_.header_block == nullptr) return {};  // XChaCha20: every packet under the key
    auto sub = SsSubkey(method_, key_, bytesOf(session_id_));
    if (!sub) return sub.error();
    return out_.Init(method_, *sub);
  }

  base::Error Send(const Destination& to, std::span<const uint8_t> payload) override {
    auto form = EncodeSocks(to);
    if (!form) return form.error();
    std::string addr = std::move(*form);
    std::string packet;
    if (!method_.v2022) {
      auto salt = base::RandomBytes(method_.key);
      if (!salt) return salt.error();
      auto sub = SsSubkey(method_, key_, bytesOf(*salt));
      if (!sub) return sub.error();
      // A fresh cipher for each datagram starts again at nonce zero. That is sound only because
      // the random salt gives each datagram its own subkey.
      SsAead a;
      if (base::Error err = a.Init(method_, *sub)) return err;
      std::string plain = addr;
      plain.append(reinterpret_cast<const char*>(payload.data()), payload.size());
      packet = *salt;
      if (base::Error err = a.Seal(bytesOf(plain), packet)) return err;
      return udp_.SendTo(server_, bytesOf(packet));
    }
    std::array<uint8_t, 16> header;
    std::memcpy(header.data(), session_id_.data(), 8);
    // The id is taken before anything can fail, so a failed send leaves a gap in the numbers and
    // does not use an id twice. The nonce below depends on that.
    uint64_t id = packet_id_++;
    // Big-endian into bytes 8 to 15: id 258 ends in 01 02.
    for (int i = 0; i < 8; ++i) header[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(id >> (56 - 8 * i));
    std::string body(1, '\0');  // a client packet
    uint64_t now = static_cast<uint64_t>(unixSeconds());
    for (int i = 7; i >= 0; --i) body.push_back(static_cast<char>(now >> (8 * i)));
    // The padding length is still written, as the receiver finds the address by it.
    putBe16(body, 0);  // no padding
    body += addr;
    body.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (method_.header_block == nullptr) {
      // The whole packet, header and body, sealed under the key and a random nonce.
      auto nonce = base::RandomBytes(kXChachaNonce);
      if (!nonce) return nonce.error();
      std::string plain(reinterpret_cast<const char*>(header.data()), header.size());
      plain += body;
      // The nonce goes in front unsealed, since the receiver needs it to open the rest.
      packet = *nonce;
      if (base::Error err = XChachaSeal(key_, std::span<const uint8_t, kXChachaNonce>(
                                                  bytesOf(*nonce).data(), kXChachaNonce),
                                        bytesOf(plain), packet)) {
        return err;
      }
      return udp_.SendTo(server_, bytesOf(packet));
    }
    // The nonce is the last 12 bytes of the plain header: 4 of the session id and the 8 of the
    // packet id. It must be taken before SsHeaderBlock encrypts the header in place, because the
    // receiver uses the decrypted bytes.
    out_.SetNonce(std::span<const uint8_t, 12>(header.data() + 4, 12));
    std::string sealed;
    if (base::Error err = out_.Seal(bytesOf(body), sealed)) return err;
    if (base::Error err = SsHeaderBlock(method_, key_, header, true)) return err;
    packet.assign(reinterpret_cast<const char*>(header.data()), header.size());
    packet += sealed;
    return udp_.SendTo(server_, bytesOf(packet));
  }

  int handle() const override { return udp_.handle(); }

  base::Result<std::optional<Datagram>> ReadFrom() override {
    const std::span<uint8_t> buf = DatagramReadBuffer();
    for (;;) {
      auto got = udp_.RecvFrom(buf);
      if (!got) return base::Fail(got.error());
      if (!*got) return std::nullopt;
      auto [size, source] = **got;
      // Only the configured server may answer. Unmap makes an IPv4 address equal to its
      // IPv6-mapped form, which a dual-stack socket may report.
      if (source.ip.Unmap() != server_.ip.Unmap() || source.port != server_.port) continue;
      std::optional<Datagram> d = method_.v2022 ? open2022(std::span<uint8_t>(buf.data(), size))
                                                : openAead(std::span<uint8_t>(buf.data(), size));
      if (d) return d;  // anything that does not open is dropped
    }
  }

 private:
  std::optional<Datagram> openAead(std::span<uint8_t> in) {
    // The smallest datagram that can open is a salt and a tag; the check also keeps first and
    // subspan within bounds.
    if (in.size() < method_.key + kSsTag) return std::nullopt;
    auto sub = SsSubkey(method_, key_, in.first(method_.key));
    if (!sub) return std::nullopt;
    SsAead a;
    std::vector<uint8_t> plain;
    // An error counts as true, so a failed Init skips Open and either failure drops the datagram.
    // The new cipher opens at nonce zero, as Send seals.
    if (a.Init(method_, *sub) || a.Open(in.subspan(method_.key), plain)) return std::nullopt;
    return parseTarget(plain, 0);
  }

  std::optional<Datagram> openXChacha(std::span<uint8_t> in) {
    // Nonce, the 16 header bytes (session id and packet id) and the tag are the least there can
    // be.
    if (in.size() < kXChachaNonce + 16 + kSsTag) return std::nullopt;
    std::vector<uint8_t> plain;
    if (XChachaOpen(key_, std::span<const uint8_t, kXChachaNonce>(in.data(), kXChachaNonce),
                    in.subspan(kXChachaNonce), plain) ||
        plain.size() < 16) {
      return std::nullopt;
    }
    std::string server_session(reinterpret_cast<const char*>(plain.data()), 8);
    uint64_t id = 0;
    for (size_t i = 8; i < 16; ++i) id = id << 8 | plain[i];
    // server_session_ starts empty, so the first packet is always fresh.
    bool fresh = server_session != server_session_;
    if (!fresh && seen(id)) return std::nullopt;
    auto d = parse2022(std::vector<uint8_t>(plain.begin() + 16, plain.end()));
    if (!d) return std::nullopt;
    // The window changes only after the packet has opened and parsed, so a bad one cannot disturb
    // it. For a new session it starts at this id, with bit 0 marking it as seen.
    if (fresh) {
      server_session_ = server_session;
      window_top_ = id;
      window_ = 1;
    } else {
      mark(id);
    }
    return d;
  }

  std::optional<Datagram> open2022(std::span<uint8_t> in) {
    if (method_.header_block == nullptr) return openXChacha(in);
    if (in.size() < 16 + kSsTag) return std::nullopt;
    std::array<uint8_t, 16> header;
    std::memcpy(header.data(), in.data(), 16);
    // Decrypts the header in place; the session id, packet id and nonce below are all read from
    // the result.
    if (SsHeaderBlock(method_, key_, header, false)) return std::nullopt;
    std::string server_session(reinterpret_cast<const char*>(header.data()), 8);
    uint64_t id = 0;
    for (size_t i = 8; i < 16; ++i) id = id << 8 | header[i];
    if (server_session != server_session_) {
      // The subkey depends on the server's session id, so in_ serves one server session and has to
      // be replaced when the id changes.
      auto sub = SsSubkey(method_, key_, bytesOf(server_session));
      SsAead a;
      if (!sub || a.Init(method_, *sub)) return std::nullopt;
      // A new server session starts its own replay window; it is taken only once a packet of
      // it opens.
      SsAead prev = std::move(in_);
      in_ = std::move(a);
      in_.SetNonce(std::span<const uint8_t, 12>(header.data() + 4, 12));
      std::vector<uint8_t> plain;
      if (in_.Open(in.subspan(16), plain)) {
        // Puts the current session's cipher back, so a datagram that only claims a new session
        // does not end the one in use.
        in_ = std::move(prev);
        return std::nullopt;
      }
      auto d = parse2022(plain);
      if (!d) {
        in_ = std::move(prev);
        return std::nullopt;
      }
      server_session_ = server_session;
      window_top_ = id;
      window_ = 1;
      return d;
    }
    // Checked before opening, which spares the decryption of a repeated packet.
    if (seen(id)) return std::nullopt;
    in_.SetNonce(std::span<const uint8_t, 12>(header.data() + 4, 12));
    std::vector<uint8_t> plain;
    if (in_.Open(in.subspan(16), plain)) return std::nullopt;
    auto d = parse2022(plain);
    // Marked only once the packet has opened and parsed. Marking earlier would let a bad packet
    // with a high id push the window past ids still to come.
    if (d) mark(id);
    return d;
  }

  // type, timestamp, the client's session id, padding, then the source and payload.
  std::optional<Datagram> parse2022(const std::vector<uint8_t>& p) {
    // The fixed fields take 19 bytes, which makes the indexing below valid; type 1 marks a
    // server's packet.
    if (p.size() < 1 + 8 + 8 + 2 || p[0] != 1) return std::nullopt;
    int64_t ts = 0;
    for (size_t i = 1; i <= 8; ++i) ts = ts << 8 | p[i];
    int64_t skew = ts - unixSeconds();
    if (skew > kMaxClockSkew || skew < -kMaxClockSkew) return std::nullopt;
    // An answer must name this client's session, or it belongs to another one.
    if (std::memcmp(p.data() + 9, session_id_.data(), 8) != 0) return std::nullopt;
    size_t pad = static_cast<size_t>(p[17] << 8 | p[18]);
    // The padding length comes from the packet, so it is checked before use. With 5 bytes of
    // padding the address starts at 24.
    if (19 + pad > p.size()) return std::nullopt;
    return parseTarget(p, 19 + pad);
  }

  // Reads a SOCKS address at offset at and takes all that follows as payload, which may be empty.
  // With at 19 and a 7-byte address the payload starts at 26. The payload is copied, so the result
  // does not depend on p.
  static std::optional<Datagram> parseTarget(const std::vector<uint8_t>& p, size_t at) {
    if (at > p.size()) return std::nullopt;
    auto parsed = socks5::ParseAddress(std::span<const uint8_t>(p.data() + at, p.size() - at));
    if (!parsed) return std::nullopt;
    Datagram d;
    d.addr = FromSocks(std::move(parsed->address));
    d.payload.assign(p.begin() + static_cast<long>(at + parsed->size), p.end());
    return d;
  }

  // A sliding window of the last 64 packet ids of the server's session, against replays.
  bool seen(uint64_t id) const {
    if (id > window_top_) return false;
    uint64_t back = window_top_ - id;
    // An id 64 or more behind is too old to tell and counts as seen; testing that first also keeps
    // the shift below 64. With the top at 100, id 98 looks at bit 2 and id 36 is refused.
    return back >= 64 || (window_ >> back & 1) != 0;
  }
  void mark(uint64_t id) {
    if (id > window_top_) {
      uint64_t shift = id - window_top_;
      // Shifting a 64-bit value by 64 or more is undefined in C++, and no old id would remain in
      // the window anyway. Going from 100 to 103 moves the mark of 100 to bit 3.
      window_ = shift >= 64 ? 0 : window_ << shift;
      window_top_ = id;
      window_ |= 1;
    } else {
      // Needs an id less than 64 behind the top, which the callers ensure by asking seen first.
      window_ |= uint64_t{1} << (window_top_ - id);
    }
  }

  socket::UdpSocket udp_;
  socket::Address server_;
  const SsMethod& method_;
  std::string key_;
  std::string session_id_;
  uint64_t packet_id_ = 0;
  // Keyed once by Init, and only for methods with a header_block; the other forms do not use it.
  SsAead out_;
  // Answers are read by one thread only.
  std::string server_session_;
  SsAead in_;
  uint64_t window_top_ = 0;
  // Bit n stands for packet id window_top_ - n.
  uint64_t window_ = 0;
};

// Holds the checked settings and keys; each Dial or ListenPacket gives its result own copies of
// the keys.
class Shadowsocks : public Outbound {
 public:
  Shadowsocks(std::string tag, ShadowsocksSettings s, const SsMethod& m, base::Secret key,
              std::vector<base::Secret> identity_keys, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), method_(m), key_(std::move(key)),
        identity_keys_(std::move(identity_keys)), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    auto conn = DialServer(ctx, env_, s_.server, nullptr, "shadowsocks");
    if (!conn) return base::Fail(conn.error());
    std::vector<std::string> identity;
    for (const base::Secret& k : identity_keys_) identity.push_back(k.Reveal());
    auto s = std::make_unique<SsStream>(std::move(*conn), method_, key_.Reveal(),
                                        std::move(identity));
    // Begin only writes and waits for no answer, so a key the server rejects shows up later, when
    // the stream is read, and not as a failed Dial.
    if (base::Error err = s->Begin(dest)) {
      return base::Fail(base::Wrap(err, "shadowsocks server " + s_.server.server + ": %w"));
    }
    return std::unique_ptr<Stream>(std::move(s));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Destination&) override {
    std::string name = "shadowsocks server " + s_.server.server + ": %w";
    // The UDP socket below is opened directly and would not pass through the detour, so UDP is
    // refused.
    if (env_.detoured) {
      return base::Fail(base::Wrap(ErrNoUdp, "outbound \"" + tag_ + "\" dials through a detour: %w"));
    }
    if (!identity_keys_.empty()) {
      return base::Fail(base::Wrap(ErrNoUdp, "outbound \"" + tag_ +
                                                 "\" has a key chain, carried for TCP only: %w"));
    }
    auto ips = ResolveServer(ctx, env_, s_.server);
    if (!ips) return base::Fail(base::Wrap(ips.error(), name));
    auto udp = OpenEngineUdp(env_);
    if (!udp) return base::Fail(base::Wrap(udp.error(), name));
    // Only the first resolved address is used, for sending and for the source check in ReadFrom.
    auto c = std::make_unique<SsPacketConn>(std::move(*udp), socket::Address{(*ips)[0], s_.server.port},
                                            method_, key_.Reveal());
    if (base::Error err = c->Init()) return base::Fail(base::Wrap(err, name));
    return std::unique_ptr<PacketConn>(std::move(c));
  }

 private:
  std::string tag_;
  ShadowsocksSettings s_;
  const SsMethod& method_;
  base::Secret key_;
  std::vector<base::Secret> identity_keys_;
  DialEnv env_;
};

}  // namespace

// Checks the settings and derives the keys up front, so a bad configuration fails here and not at
// the first Dial.
base::Result<std::unique_ptr<Outbound>> NewShadowsocks(std::string tag, ShadowsocksSettings s,
                                                       DialEnv env) {
  if (base::Error err = CheckServer(s.server, "shadowsocks")) return base::Fail(err);
  const SsMethod* m = FindSsMethod(s.method);
  if (m == nullptr) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks method \"" + s.method +
                                                  "\" is not supported by this engine: %w"));
  }
  if (s.password.empty()) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks outbound needs a password: %w"));
  }
  base::Secret key;
  std::vector<base::Secret> identity_keys;
  if (m->v2022) {
    auto keys = Ss2022Keys(s.password.Reveal(), m->key);
    if (!keys) return base::Fail(keys.error());
    // An identity header is made with the method's block cipher, so a method without one can take
    // only a single key.
    if (keys->size() > 1 && m->header_block == nullptr) {
      return base::Fail(base::Wrap(ErrProtocol, "shadowsocks method \"" + s.method +
                                                    "\" has no identity header for a key chain: %w"));
    }
    // The last key is the user's and those before it form the chain: from A, B, C, key becomes C
    // and identity_keys A, B.
    key = base::Secret(std::move(keys->back()));
    keys->pop_back();
    for (std::string& k : *keys) identity_keys.emplace_back(std::move(k));
  } else {
    key = base::Secret(SsPasswordKey(s.password.Reveal(), m->key));
  }
  return std::unique_ptr<Outbound>(std::make_unique<Shadowsocks>(
      std::move(tag), std::move(s), *m, std::move(key), std::move(identity_keys), std::move(env)));
}

}  // namespace quilo::datapath
