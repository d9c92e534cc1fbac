// Shadowsocks with AEAD ciphers: a salt, then length-prefixed chunks, each sealed with a subkey
// derived from the key and the salt, nonces counting up from zero.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

#include "core/base/random.h"
#include "platform/proxyengine/run/outbound.h"

namespace quilo::run {
namespace {

constexpr size_t kTag = 16;
constexpr size_t kNonce = 12;
// Largest payload of one chunk, 16383 bytes, so the length fits in 14 bits. Write splits its data
// by this and Read masks the received length with it.
constexpr size_t kMaxPayload = 0x3FFF;

struct Method {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  // Length in bytes of the key, the subkey and the salt alike: 16 for aes-128-gcm, 32 for
  // aes-256-gcm.
  size_t key;
};

const Method kMethods[] = {
    {"aes-128-gcm", EVP_aes_128_gcm, 16},
    {"aes-192-gcm", EVP_aes_192_gcm, 24},
    {"aes-256-gcm", EVP_aes_256_gcm, 32},
    {"chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32},
};

const Method* findMethod(const std::string& name) {
  for (const Method& m : kMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The key from the password: MD5 chained as OpenSSL's EVP_BytesToKey does without salt.
std::string passwordKey(const std::string& password, size_t len) {
  std::string key, prev;
  // Each round hashes the previous digest followed by the password and adds 16 bytes. A 24-byte
  // key takes two rounds, 32 bytes in all, and is then cut to the first 24.
  while (key.size() < len) {
    std::string in = prev + password;
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    prev.assign(reinterpret_cast<char*>(md), n);
    key += prev;
  }
  key.resize(len);
  return key;
}

// HKDF with SHA-1 over the key and salt, giving a subkey as long as the key. Separate salts for
// the two directions give separate subkeys, so both can count nonces from zero.
base::Result<std::string> subkey(const std::string& key, std::span<const uint8_t> salt) {
  std::string out(key.size(), '\0');
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = c != nullptr && EVP_PKEY_derive_init(c) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>("ss-subkey"), 9) ==
                1;
  size_t len = out.size();
  ok = ok && EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) return base::Fail(base::Wrap(ErrProtocol, "shadowsocks key derivation: %w"));
  return out;
}

// One direction of a session: the cipher context with the subkey and the nonce counter.
class Aead {
 public:
  base::Error Init(const Method& m, const std::string& key) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    cipher_ = m.cipher();
    key_ = key;
    return ctx_ ? base::Error() : base::Wrap(ErrProtocol, "cipher: %w");
  }

  // Appends the sealed in (ciphertext and tag) to out.
  base::Error Seal(std::span<const uint8_t> in, std::string& out) {
    int len = 0;
    // Writes behind what out already holds, so a salt or an earlier chunk stays in front. Room for
    // the tag is reserved now: 2 length bytes make out grow by 18.
    size_t at = out.size();
    out.resize(at + in.size() + kTag);
    auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
    if (EVP_EncryptInit_ex(ctx_.get(), cipher_, nullptr, key(), nonce_) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), o, &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), o + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTag, o + in.size()) != 1) {
      return base::Wrap(ErrProtocol, "seal: %w");
    }
    // Advances only after success. The peer counts the same pieces, so a skipped or repeated nonce
    // would break decryption of what follows.
    next();
    return {};
  }

  // Opens in (ciphertext and tag) into out; a wrong tag fails.
  base::Error Open(std::span<uint8_t> in, std::vector<uint8_t>& out) {
    if (in.size() < kTag) return base::Wrap(ErrProtocol, "short chunk: %w");
    size_t n = in.size() - kTag;
    out.resize(n);
    int len = 0;
    // The tag is set before the final call because that call is the one that checks it; until it
    // succeeds, the bytes in out are unverified.
    if (EVP_DecryptInit_ex(ctx_.get(), cipher_, nullptr, key(), nonce_) != 1 ||
        EVP_DecryptUpdate(ctx_.get(), out.data(), &len, in.data(), static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTag, in.data() + n) != 1 ||
        EVP_DecryptFinal_ex(ctx_.get(), out.data() + len, &len) != 1) {
      return base::Wrap(ErrProtocol, "shadowsocks chunk failed authentication: %w");
    }
    next();
    return {};
  }

 private:
  const unsigned char* key() const { return reinterpret_cast<const unsigned char*>(key_.data()); }
  // Counts the nonce as a little-endian number, carrying only when a byte wraps to zero: a first
  // byte of FF becomes 00 and the second becomes 01, which is 256.
  void next() {
    for (size_t i = 0; i < kNonce; ++i) {
      if (++nonce_[i] != 0) break;
    }
  }
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
  const EVP_CIPHER* cipher_ = nullptr;
  std::string key_;
  unsigned char nonce_[kNonce] = {};
};

// Wraps the connection to the server so that callers see plain bytes. Begin has to run first,
// since it sets up the sending key that Write needs; the receiving side sets itself up on the
// first Read.
class SsStream : public Stream {
 public:
  SsStream(std::unique_ptr<Stream> inner, const Method& m, std::string key)
      : inner_(std::move(inner)), method_(m), key_(std::move(key)) {}
  ~SsStream() override { base::Secret(std::move(key_)).Clear(); }

  // Sends the salt and the target address as the first chunk.
  base::Error Begin(const Destination& dest) {
    auto salt = base::RandomBytes(method_.key);
    if (!salt) return salt.error();
    auto k = subkey(key_, std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(salt->data()), salt->size()));
    if (!k) return k.error();
    if (base::Error err = out_.Init(method_, *k)) return err;
    // The salt goes out unsealed because the peer needs it to derive the subkey; the sealed
    // address chunk is appended to it and both leave in one write.
    std::string first = *salt;
    std::string addr = SocksAddress(dest);
    if (base::Error err = sealChunk(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(addr.data()), addr.size()),
                          first)) {
      return err;
    }
    return inner_->Write(first);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Runs only when the last chunk is used up, and repeats after a chunk with an empty payload,
    // as returning 0 would look like the end of the stream.
    while (pos_ >= plain_.size()) {
      if (!in_started_) {
        std::vector<uint8_t> salt(method_.key);
        auto n = readFullOrEnd(salt);
        if (!n) return base::Fail(n.error());
        if (*n == 0) return 0;
        auto k = subkey(key_, salt);
        if (!k) return base::Fail(k.error());
        if (base::Error err = in_.Init(method_, *k)) return base::Fail(err);
        in_started_ = true;
      }
      std::vector<uint8_t> len_sealed(2 + kTag);
      auto n = readFullOrEnd(len_sealed);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return 0;
      std::vector<uint8_t> len_plain;
      if (base::Error err = in_.Open(len_sealed, len_plain)) return base::Fail(err);
      // High byte first: 0x12 0x34 gives 0x1234, 4660 bytes, so 4676 bytes with the tag are read
      // next. The mask keeps the length, and so the allocation, within bounds.
      size_t len = static_cast<size_t>(len_plain[0] << 8 | len_plain[1]) & kMaxPayload;
      std::vector<uint8_t> sealed(len + kTag);
      if (base::Error err = inner_->ReadFull(sealed)) return base::Fail(err);
      if (base::Error err = in_.Open(sealed, plain_)) return base::Fail(err);
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), plain_.size() - pos_);
    std::memcpy(buf.data(), plain_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  base::Error Write(std::span<const uint8_t> data) override {
    std::string out;
    // 40000 bytes become chunks of 16383, 16383 and 7234, gathered in out and sent in one write.
    // Nothing is sent if sealing one of them fails.
    while (!data.empty()) {
      size_t n = std::min(data.size(), kMaxPayload);
      if (base::Error err = sealChunk(data.first(n), out)) return err;
      data = data.subspan(n);
    }
    return inner_->Write(out);
  }

  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  // A chunk uses two nonces, one for the sealed length and one for the payload, in the order Read
  // opens them. A payload of 100 bytes adds 2 + 16 + 100 + 16 = 134 bytes.
  base::Error sealChunk(std::span<const uint8_t> payload, std::string& out) {
    uint8_t len[2] = {static_cast<uint8_t>(payload.size() >> 8),
                      static_cast<uint8_t>(payload.size())};
    if (base::Error err = out_.Seal(len, out)) return err;
    return out_.Seal(payload, out);
  }

  // Fills buf, or returns 0 at a clean end before its first byte.
  base::Result<size_t> readFullOrEnd(std::span<uint8_t> buf) {
    auto n = inner_->Read(buf);
    if (!n) return n;
    if (*n == 0) return 0;
    if (*n < buf.size()) {
      if (base::Error err = inner_->ReadFull(buf.subspan(*n))) return base::Fail(err);
    }
    return buf.size();
  }

  std::unique_ptr<Stream> inner_;
  const Method& method_;
  std::string key_;
  Aead out_, in_;
  bool in_started_ = false;
  std::vector<uint8_t> plain_;
  size_t pos_ = 0;
};

class Shadowsocks : public Outbound {
 public:
  Shadowsocks(std::string tag, ShadowsocksSettings s, const Method& m, DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), method_(m), env_(std::move(env)) {}
  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx,
                                             const Destination& dest) override {
    // The connection goes to the configured server; dest travels only inside the sealed first
    // chunk. No answer is awaited, so success doesn't mean that the server reached dest.
    auto conn = env_.dial(ctx, s_.server.destination());
    if (!conn) return base::Fail(conn.error());
    auto s = std::make_unique<SsStream>(std::move(*conn), method_,
                                        passwordKey(s_.password.Reveal(), method_.key));
    if (base::Error err = s->Begin(dest)) {
      return base::Fail(base::Wrap(err, "shadowsocks server " + s_.server.server + ": %w"));
    }
    return std::unique_ptr<Stream>(std::move(s));
  }

 private:
  std::string tag_;
  ShadowsocksSettings s_;
  const Method& method_;
  DialEnv env_;
};

}  // namespace

// Checks the settings once at creation, so that Dial can rely on a known method, a server and a
// password. Method names must match the table exactly, including case.
base::Result<std::unique_ptr<Outbound>> NewShadowsocks(std::string tag, ShadowsocksSettings s,
                                                       DialEnv env) {
  if (s.server.server.empty() || s.server.port == 0) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks outbound needs a server: %w"));
  }
  const Method* m = findMethod(s.method);
  if (m == nullptr) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks method \"" + s.method +
                                                  "\" is not supported by this engine: %w"));
  }
  if (s.password.empty()) {
    return base::Fail(base::Wrap(ErrProtocol, "shadowsocks outbound needs a password: %w"));
  }
  return std::unique_ptr<Outbound>(
      std::make_unique<Shadowsocks>(std::move(tag), std::move(s), *m, std::move(env)));
}

}  // namespace quilo::run
