// The Reality client: the handshake as a sequence of steps over the record layer, then the
// connection's reading and writing.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/openssl_errors.h"
#include "base/random.h"
#include "base/secret.h"
#include "proxyengine/reality/auth.h"
#include "proxyengine/reality/crypto.h"
#include "proxyengine/reality/hello.h"
#include "proxyengine/reality/reality.h"
#include "proxyengine/reality/record.h"

namespace quilo::reality {
namespace {

// A KeyUpdate is sent after this many records under one key, well inside the AEAD limits.
constexpr uint64_t kRecordsPerKey = uint64_t{1} << 23;

// A failure and the alert that tells the peer about it.
struct Failure {
  base::Error err;
  // Run and Read pass this to sendAlert while err goes to the caller. kCloseNotify stands where no
  // fatal alert is due, as when the peer has itself sent an alert or closed.
  Alert alert;
};

Failure fail(const base::Error& sentinel, const std::string& why, Alert alert) {
  return {base::Wrap(sentinel, "%w: " + why), alert};
}

// The hash sets more than the transcript: it also fixes the length of the traffic secrets and of
// the Finished value, so 0x1302 works with 48 bytes and the other two suites with 32.
struct Suite {
  uint16_t id;
  Aead aead;
  Hash hash;
};
constexpr Suite kSuites13[] = {{0x1301, Aead::kAes128Gcm, Hash::kSha256},
                               {0x1302, Aead::kAes256Gcm, Hash::kSha384},
                               {0x1303, Aead::kChaCha20Poly1305, Hash::kSha256}};

// These deleters let the checks below return early at any step without leaking OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The length takes three bytes, so a 32-byte Finished body gets 00 00 20 after its type. The body
// has to be shorter than 2^24 bytes.
std::string handshakeMessage(HandshakeType type, std::string_view body) {
  std::string m;
  m.push_back(static_cast<char>(type));
  m.push_back(static_cast<char>(body.size() >> 16));
  m.push_back(static_cast<char>(body.size() >> 8));
  m.push_back(static_cast<char>(body.size()));
  m += body;
  return m;
}

// The length takes two bytes and nothing is split here, so the caller must pass content that fits
// one record. A 2-byte alert under version 0x0303 starts 15 03 03 00 02.
std::string plainRecord(ContentType type, uint16_t version, std::string_view content) {
  std::string r = {static_cast<char>(type), static_cast<char>(version >> 8),
                   static_cast<char>(version), static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size())};
  r += content;
  return r;
}

// The leaf's key when the leaf carries the binding made with auth_key.
std::optional<Failure> checkBinding(std::string_view der, std::string_view auth_key,
                                    std::unique_ptr<EVP_PKEY, PkeyFree>* key) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed; p short of the end means trailing bytes, which are
  // refused too.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    base::ClearOpenSslErrors();
    return fail(ErrNotBound, "the certificate does not parse", Alert::kBadCertificate);
  }
  // The 1 makes OpenSSL read the text as a dotted number only, never as a name. If the conversion
  // fails, at stays -1 and the certificate counts as unbound.
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kBindingOid).c_str(), 1);
  int at = oid ? X509_get_ext_by_OBJ(cert.get(), oid, -1) : -1;
  ASN1_OBJECT_free(oid);
  unsigned char* spki = nullptr;
  // With spki null, OpenSSL allocates the buffer itself, hence the OPENSSL_free after the copy.
  // The binding covers these exact DER bytes.
  int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  std::string spki_der =
      spki_len > 0 ? std::string(reinterpret_cast<char*>(spki), static_cast<size_t>(spki_len)) : "";
  OPENSSL_free(spki);
  bool bound = false;
  if (at >= 0 && !spki_der.empty()) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(cert.get(), at));
    // 04 20 is the DER header of an OCTET STRING of 32 bytes, so the extension value must be 34
    // bytes in all. The explicit length 2 keeps the literal's size plain, and CRYPTO_memcmp takes
    // the same time wherever the values differ.
    std::string want = std::string("\x04\x20", 2) + CertificateBinding(auth_key, spki_der);
    bound = v != nullptr && static_cast<size_t>(ASN1_STRING_length(v)) == want.size() &&
            CRYPTO_memcmp(ASN1_STRING_get0_data(v), want.data(), want.size()) == 0;
  }
  base::ClearOpenSslErrors();
  if (!bound) return fail(ErrNotBound, "no binding to the key", Alert::kBadCertificate);
  // X509_get_pubkey returns its own reference, so the key outlives cert. The caller needs it to
  // check the CertificateVerify signature.
  key->reset(X509_get_pubkey(cert.get()));
  if (!*key) return fail(ErrNotBound, "no usable key", Alert::kBadCertificate);
  return std::nullopt;
}

// Frees the stack together with the certificates in it, so what is pushed must no longer belong to
// another owner.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// The leaf's key when the chain (leaf first) verifies for the options' name and anchors; with
// insecure set, the leaf's key whatever the chain.
std::optional<Failure> checkChain(const std::vector<std::string>& ders, const BrowserOptions& o,
                                  std::unique_ptr<EVP_PKEY, PkeyFree>* key) {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  // Each certificate must parse to its last byte, also those the verification might not use.
  for (const std::string& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
      base::ClearOpenSslErrors();
      return fail(ErrUntrusted, "a certificate does not parse", Alert::kBadCertificate);
    }
    certs.push_back(std::move(cert));
  }
  // Taken before the insecure return because CertificateVerify is checked in that mode as well.
  // ders must hold at least the leaf, as front() is read without a test.
  key->reset(X509_get_pubkey(certs.front().get()));
  if (!*key) {
    base::ClearOpenSslErrors();
    return fail(ErrUntrusted, "the certificate has no usable key", Alert::kBadCertificate);
  }
  if (o.insecure) return std::nullopt;
  // The caller's roots replace the system's rather than adding to them.
  base::X509StorePtr store;
  if (o.roots) {
    auto s = o.roots->NewStore();
    if (!s) return Failure{base::Join({ErrUntrusted, s.error()}), Alert::kInternalError};
    store = std::move(*s);
  } else {
    store.reset(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
      base::ClearOpenSslErrors();
      return fail(ErrUntrusted, "no system roots", Alert::kInternalError);
    }
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; untrusted && i < certs.size(); ++i) {
    // Ownership passes to the stack only when the push succeeds; releasing after a failed push
    // would leak, and not releasing after a good one would free the certificate twice. The loop
    // starts at 1 because the leaf is passed to the context separately.
    if (sk_X509_push(untrusted.get(), certs[i].get()) > 0) certs[i].release();
  }
  // The context only borrows the store, the leaf and the stack. It is declared after them so that
  // it is destroyed first.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!untrusted || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1) {
    base::ClearOpenSslErrors();
    return fail(ErrUntrusted, "out of memory", Alert::kInternalError);
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An address is matched against the certificate's IP entries and a name against its host names.
  // Setting either on param makes X509_verify_cert check it along with the chain.
  const bool is_ip = base::IpAddress::Parse(o.server_name).has_value();
  const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, o.server_name.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, o.server_name.c_str(), 0);
  if (named != 1) {
    base::ClearOpenSslErrors();
    return fail(ErrUntrusted, "bad server name", Alert::kInternalError);
  }
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // The reason is kept in the context, not in OpenSSL's error queue, and must be read before ctx
  // goes away.
  const int why = X509_STORE_CTX_get_error(ctx.get());
  base::ClearOpenSslErrors();
  if (!ok) return fail(ErrUntrusted, X509_verify_cert_error_string(why), Alert::kBadCertificate);
  return std::nullopt;
}

// Success when signature signs the server's CertificateVerify content under scheme and key.
bool verifySignature(EVP_PKEY* key, uint16_t scheme, std::string_view transcript_hash,
                     std::string_view signature) {
  // TLS 1.3 signs 64 spaces, a context string, a zero byte and the transcript hash: 64 + 33 + 1 +
  // 32 = 130 bytes with SHA-256. The context string keeps a signature made for another purpose
  // from passing here.
  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  content += transcript_hash;
  const EVP_MD* md = nullptr;
  bool pss = false;
  // The scheme comes from the peer, so each case first requires a key of the matching type before
  // it picks a digest.
  const int type = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case 0x0403:
    case 0x0503:
    case 0x0603:
      if (type != EVP_PKEY_EC) return false;
      md = scheme == 0x0403 ? EVP_sha256() : scheme == 0x0503 ? EVP_sha384() : EVP_sha512();
      break;
    // md stays null here, since Ed25519 does its own hashing and OpenSSL wants no digest named.
    case 0x0807:
      if (type != EVP_PKEY_ED25519) return false;
      break;
    case 0x0804:
    case 0x0805:
    case 0x0806:
      if (type != EVP_PKEY_RSA) return false;
      md = scheme == 0x0804 ? EVP_sha256() : scheme == 0x0805 ? EVP_sha384() : EVP_sha512();
      pss = true;
      break;
    default:
      return false;  // a scheme this client did not offer for TLS 1.3
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Owned by ctx once EVP_DigestVerifyInit has set it, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // Short-circuiting keeps the order: the padding and salt length can be set only after the init
  // has filled pctx, and a failure at any step means false.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
      (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1)) &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(content.data()),
                       content.size()) == 1;
  base::ClearOpenSslErrors();
  return ok;
}

// One TLS 1.3 connection in either of two modes, chosen by whether browser_ is set: Reality proves
// itself in the session id and expects the binding, ordinary TLS verifies a certificate chain. Run
// must succeed before Read and Write are used. After that one reader and one writer may work at
// the same time, each side under its own mutex.
class Client final : public Conn {
 public:
  Client(std::unique_ptr<Transport> inner, Options options)
      : inner_(std::move(inner)), options_(std::move(options)) {}
  Client(std::unique_ptr<Transport> inner, BrowserOptions browser, Shape shape)
      : inner_(std::move(inner)), browser_(std::move(browser)), shape_(shape) {
    // Read from browser_, as the parameter has been moved from by now. sendHello takes the name
    // and fingerprint from options_ in both modes; the rest of options_ keeps its defaults here.
    options_.server_name = browser_->server_name;
    options_.fingerprint = browser_->fingerprint;
  }
  // finish wipes the key on its way out; this covers a handshake that stopped earlier.
  ~Client() override { base::Wipe(auth_key_); }

  // The whole handshake; on failure the alert has gone out.
  base::Error Run() {
    std::optional<Failure> f = handshake();
    if (!f) return {};
    // The alert goes out before failed_ is set, because sendAlert drops a close_notify once
    // failed_ is true.
    sendAlert(f->alert);
    failed_ = true;
    return f->err;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  void CloseWrite() override;
  // Takes no lock, so it can end a Read or Write that is blocked in the transport while holding
  // its mutex. The flag is set first so that the error which then comes out of the transport is
  // reported with ErrAborted.
  void Abort() override {
    aborted_ = true;
    inner_->Abort();
  }
  base::Error KeyUpdate(bool request_peer) override {
    std::lock_guard lock(write_mu_);
    return keyUpdateLocked(request_peer);
  }
  std::string Alpn() const override { return alpn_; }

 private:
  std::optional<Failure> handshake();
  std::optional<Failure> sendHello(std::string* private_key);
  std::optional<Failure> takeServerHello(const std::string& private_key);
  std::optional<Failure> takeServerFlight();
  std::optional<Failure> finish();

  // The next record's content and type, decrypted when keys are in place. Nothing at the end of
  // the transport. During the handshake change_cipher_spec records are skipped.
  base::Result<std::optional<std::pair<ContentType, std::string>>> readRecord(Failure* f);
  // The next handshake message of the handshake.
  std::optional<Failure> nextMessage(Message* out);
  // One post-handshake handshake message.
  std::optional<Failure> postHandshake(const Message& m);
  // Callers hold write_mu_ so that records reach the transport in the order they were sealed.
  // sendHello is the exception: it runs before the connection is handed to anyone.
  base::Error sendLocked(std::string_view records) {
    if (aborted_) return ErrAborted;
    return inner_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(records.data()), records.size()));
  }
  base::Error sealLocked(ContentType type, std::string_view content, std::string* out);
  base::Error keyUpdateLocked(bool request_peer);
  void sendAlert(Alert alert);

  // The ALPN protocols the hello offers.
  std::vector<std::string> offeredAlpn() const {
    // takeServerFlight checks the server's choice against this same list, so the hello and the
    // check cannot drift apart.
    if (browser_) return browser_->alpn;
    return options_.alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : options_.alpn;
  }

  std::unique_ptr<Transport> inner_;
  Options options_;
  std::optional<BrowserOptions> browser_;  // set for ordinary TLS with a browser's hello
  Shape shape_ = Shape::kChrome;
  std::atomic<bool> aborted_{false};
  std::string alpn_;

  // The handshake's state (then only the reading side's).
  Suite suite_{};
  std::unique_ptr<Transcript> transcript_;
  std::string hello_, session_id_, auth_key_, hs_secret_, c_hs_, s_hs_;
  // Lets readRecord skip change_cipher_spec. Once finish clears it, such a record is an error like
  // other cleartext ones.
  bool handshaking_ = true;

  // The reading side: used by one reader at a time.
  std::mutex read_mu_;
  // Bytes from the transport pass through records_, then read_ once keys are in place; handshake
  // content then goes on to messages_, which joins messages that span records.
  RecordReader records_;
  MessageReader messages_;
  RecordCipher read_;
  std::string pending_;  // application data decrypted and not yet read
  size_t pending_pos_ = 0;
  bool read_done_ = false;
  // Kept for good: once set, each later Read returns it as soon as pending_ is used up.
  base::Error read_err_;

  // The writing side. Lock order: read_mu_, then write_mu_.
  std::mutex write_mu_;
  RecordCipher write_;
  bool ccs_sent_ = false;
  // Set by a fatal alert or by CloseWrite. Nothing may be sealed after either, so the senders test
  // it under write_mu_.
  bool write_closed_ = false;
  // Atomic because Read sets it without holding write_mu_ while a writer may be testing it.
  std::atomic<bool> failed_{false};
};

// The four steps run strictly in order, as each uses keys, transcript or records left by the one
// before.
std::optional<Failure> Client::handshake() {
  std::string private_key;
  if (auto f = sendHello(&private_key)) return f;
  auto f = takeServerHello(private_key);
  // The key share's private key has no use after the server hello, so it is wiped before the
  // result is looked at, on success and failure alike.
  base::Wipe(private_key);
  if (f) return f;
  if (auto g = takeServerFlight()) return g;
  return finish();
}

std::optional<Failure> Client::sendHello(std::string* private_key) {
  auto keys = GenerateKeyPair();
  // One draw is cut into four parts: bytes 0 to 31 are the random, 32 and 33 the GREASE seed, 34
  // to 65 a session id, and 66 to 81 the order seed, 82 in all. The last two are used only with
  // browser_.
  auto random = base::RandomBytes(kRandomSize + 2 + kSessionIdSize + 16);
  if (!keys || !random) return fail(ErrHandshake, "no key or randomness", Alert::kInternalError);
  *private_key = keys->private_key;
  HelloSpec spec;
  spec.random = random->substr(0, kRandomSize);
  // The zeros hold the place of the sealed claim. The claim is authenticated together with the
  // hello that carries it, so the hello has to be built first, with an id both sides agree on.
  spec.session_id.assign(kSessionIdSize, '\0');
  spec.server_name = options_.server_name;
  spec.alpn = offeredAlpn();
  spec.x25519_share = keys->public_key;
  spec.grease = random->substr(kRandomSize, 2);
  spec.fingerprint = options_.fingerprint;
  if (browser_) {
    // A browser sends a random session id (the middlebox-compatible form) and no SNI for an
    // address.
    spec.session_id = browser_->session_id.empty()
                          ? random->substr(kRandomSize + 2, kSessionIdSize)
                          : browser_->session_id;
    spec.shape = shape_;
    spec.order_seed = random->substr(kRandomSize + 2 + kSessionIdSize);
    if (base::IpAddress::Parse(spec.server_name)) spec.server_name.clear();
  }
  auto built = BuildClientHello(spec);
  if (!built) return Failure{built.error(), Alert::kInternalError};
  if (browser_) {
    hello_ = std::move(built->message);
    session_id_ = spec.session_id;
  } else {
    // The same private key serves this exchange and the one in takeServerHello, so a server can
    // derive the auth key from the public key share in the hello.
    auto shared = X25519(*private_key, options_.public_key);
    if (!shared) return Failure{shared.error(), Alert::kInternalError};
    auto key = AuthKey(*shared, spec.random);
    base::Wipe(*shared);
    if (!key) return Failure{key.error(), Alert::kInternalError};
    auth_key_ = std::move(*key);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch());
    Claim claim{kClaimVersion, static_cast<uint32_t>(now.count()), options_.short_id};
    // The message still has its zero session id here; sealing after the replacement would give a
    // claim the server cannot open.
    auto sealed = SealSessionId(auth_key_, spec.random, claim, built->message);
    if (!sealed) return Failure{sealed.error(), Alert::kInternalError};
    hello_ = std::move(built->message);
    // Sealed and zero id are both kSessionIdSize long, so no length field in the hello changes.
    // hello_ must hold the bytes as sent, since the transcript starts with them.
    hello_.replace(built->session_id_offset, kSessionIdSize, *sealed);
    session_id_ = *sealed;
  }
  // The first record says TLS 1.0, as browsers' do.
  if (base::Error err = sendLocked(plainRecord(ContentType::kHandshake, 0x0301, hello_))) {
    return Failure{err, Alert::kInternalError};
  }
  return std::nullopt;
}

// Accepts only a direct TLS 1.3 answer to the hello sent, then derives the handshake secrets and
// switches both directions to them.
std::optional<Failure> Client::takeServerHello(const std::string& private_key) {
  Message m;
  if (auto f = nextMessage(&m)) return f;
  if (m.type != HandshakeType::kServerHello) {
    return fail(ErrHandshake, "no server hello", Alert::kUnexpectedMessage);
  }
  auto sh = ParseServerHello(m.body());
  if (!sh) return Failure{sh.error(), Alert::kDecodeError};
  if (!sh->selected_version || *sh->selected_version != kTls13) {
    // The same refusal has two names: for ordinary TLS the site just lacks TLS 1.3, while for
    // Reality it counts as a downgrade.
    return fail(browser_ ? ErrNoTls13 : ErrDowngrade, "the server chose an older version",
                Alert::kProtocolVersion);
  }
  // No second hello is ever sent, so a retry request ends the handshake.
  if (sh->retry) {
    return fail(browser_ ? ErrNoTls13 : ErrDowngrade, "the server asked to retry the hello",
                Alert::kHandshakeFailure);
  }
  const Suite* suite = nullptr;
  // suite stays null for an id outside the table, which the check below refuses.
  for (const Suite& s : kSuites13) {
    if (s.id == sh->cipher_suite) suite = &s;
  }
  // The server must echo the session id exactly; in Reality mode that is the sealed claim. A key
  // share in any group but X25519 has no private key here to go with it.
  if (sh->legacy_version != kTls12 || suite == nullptr || sh->compression != 0 ||
      sh->session_id != session_id_ || sh->key_share_group != kGroupX25519 ||
      sh->key_share.size() != kKeySize) {
    return fail(ErrHandshake, "the server hello does not answer ours", Alert::kIllegalParameter);
  }
  suite_ = *suite;
  auto ecdhe = X25519(private_key, sh->key_share);
  if (!ecdhe) return fail(ErrHandshake, "bad key share", Alert::kIllegalParameter);
  const Hash h = suite_.hash;
  transcript_ = std::make_unique<Transcript>(h);
  // The order is fixed by TLS: client hello, then server hello. The handshake secrets depend on
  // the hash of exactly these two.
  transcript_->Add(hello_);
  transcript_->Add(m.raw);
  const std::string empty_hash = Digest(h, {});
  // No pre-shared key takes part, so the first extract has empty inputs and the X25519 result
  // enters at the second, with derived as its salt.
  std::string early = HkdfExtract(h, {}, {});
  std::string derived = ExpandLabel(h, early, "derived", empty_hash, HashSize(h));
  hs_secret_ = HkdfExtract(h, derived, *ecdhe);
  base::Wipe(*ecdhe);
  const std::string th = transcript_->Current();
  c_hs_ = ExpandLabel(h, hs_secret_, "c hs traffic", th, HashSize(h));
  s_hs_ = ExpandLabel(h, hs_secret_, "s hs traffic", th, HashSize(h));
  // Bytes left over here arrived in the clear in the server hello's record. Going on would treat
  // them as if they had come under the new keys.
  if (!messages_.empty()) {
    return fail(ErrRecord, "the key change is not at a record's end", Alert::kUnexpectedMessage);
  }
  // Each direction has its own secret: the client reads with the server's and writes with its own.
  read_ = RecordCipher(suite_.aead, h, s_hs_);
  std::lock_guard lock(write_mu_);
  write_ = RecordCipher(suite_.aead, h, c_hs_);
  return std::nullopt;
}

// Takes EncryptedExtensions, Certificate and CertificateVerify in that order. Each message joins
// the transcript only after it has been checked.
std::optional<Failure> Client::takeServerFlight() {
  Message m;
  if (auto f = nextMessage(&m)) return f;
  if (m.type != HandshakeType::kEncryptedExtensions) {
    return fail(ErrHandshake, "no encrypted extensions", Alert::kUnexpectedMessage);
  }
  auto alpn = ParseEncryptedExtensions(m.body());
  if (!alpn) return Failure{alpn.error(), Alert::kDecodeError};
  const std::vector<std::string> offered = offeredAlpn();
  // An empty result means the server chose no protocol, which is allowed; alpn_ is then empty as
  // well.
  if (!alpn->empty() && std::find(offered.begin(), offered.end(), *alpn) == offered.end()) {
    return fail(ErrHandshake, "the server chose a protocol not offered", Alert::kIllegalParameter);
  }
  alpn_ = *alpn;
  transcript_->Add(m.raw);

  if (auto f = nextMessage(&m)) return f;
  if (m.type == HandshakeType::kCertificateRequest) {
    return fail(ErrHandshake, "the server asks for a client certificate", Alert::kHandshakeFailure);
  }
  if (m.type != HandshakeType::kCertificate) {
    return fail(ErrHandshake, "no certificate", Alert::kUnexpectedMessage);
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  // The two modes differ only in how the certificate is trusted. Both leave the leaf's key in key
  // for the signature check below.
  if (browser_) {
    auto chain = ParseCertificateChain(m.body());
    if (!chain) return Failure{chain.error(), Alert::kDecodeError};
    if (auto f = checkChain(*chain, *browser_, &key)) return f;
  } else {
    auto leaf = ParseCertificateLeaf(m.body());
    if (!leaf) return Failure{leaf.error(), Alert::kDecodeError};
    if (auto f = checkBinding(*leaf, auth_key_, &key)) return f;
  }
  transcript_->Add(m.raw);

  if (auto f = nextMessage(&m)) return f;
  if (m.type != HandshakeType::kCertificateVerify) {
    return fail(ErrHandshake, "no certificate verify", Alert::kUnexpectedMessage);
  }
  auto cv = ParseCertificateVerify(m.body());
  if (!cv) return Failure{cv.error(), Alert::kDecodeError};
  // The transcript runs up to the Certificate at this point. Adding the CertificateVerify first
  // would change the hash the server signed.
  if (!verifySignature(key.get(), cv->scheme, transcript_->Current(), cv->signature)) {
    return fail(browser_ ? ErrUntrusted : ErrNotBound,
                "the certificate's signature does not verify", Alert::kDecryptError);
  }
  transcript_->Add(m.raw);
  return std::nullopt;
}

// Checks the server's Finished, sends the client's and moves both directions to the application
// keys.
std::optional<Failure> Client::finish() {
  const Hash h = suite_.hash;
  Message m;
  if (auto f = nextMessage(&m)) return f;
  if (m.type != HandshakeType::kFinished) {
    return fail(ErrHandshake, "no finished", Alert::kUnexpectedMessage);
  }
  std::string key = ExpandLabel(h, s_hs_, "finished", {}, HashSize(h));
  // Covers the messages up to CertificateVerify, so the server's Finished may be added only after
  // the comparison.
  std::string want = Hmac(h, key, transcript_->Current());
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both.
  if (m.body().size() != want.size() ||
      CRYPTO_memcmp(m.body().data(), want.data(), want.size()) != 0) {
    return fail(ErrHandshake, "the server's finished does not verify", Alert::kDecryptError);
  }
  if (!messages_.empty()) {
    return fail(ErrRecord, "the key change is not at a record's end", Alert::kUnexpectedMessage);
  }
  transcript_->Add(m.raw);
  // Now includes the server's Finished. This one hash serves both application secrets and the
  // client's own Finished.
  const std::string th = transcript_->Current();
  std::string derived = ExpandLabel(h, hs_secret_, "derived", Digest(h, {}), HashSize(h));
  std::string master = HkdfExtract(h, derived, {});
  std::string c_ap = ExpandLabel(h, master, "c ap traffic", th, HashSize(h));
  std::string s_ap = ExpandLabel(h, master, "s ap traffic", th, HashSize(h));
  std::string ckey = ExpandLabel(h, c_hs_, "finished", {}, HashSize(h));
  std::string fin = handshakeMessage(HandshakeType::kFinished, Hmac(h, ckey, th));
  base::Error err;
  {
    std::lock_guard lock(write_mu_);
    std::string out;
    // Sealed while write_ still holds the handshake key, as the server expects; only then does
    // write_ change. All of it happens under one lock, so no other record can slip in between.
    err = sealLocked(ContentType::kHandshake, fin, &out);
    if (!err) err = sendLocked(out);
    write_ = RecordCipher(suite_.aead, h, c_ap);
  }
  read_ = RecordCipher(suite_.aead, h, s_ap);
  // The ciphers are set up by now, so none of these secrets is needed again. The send error is
  // looked at only afterwards, so a failed send does not skip the wiping.
  for (std::string* s :
       {&key, &derived, &master, &c_ap, &s_ap, &ckey, &hs_secret_, &c_hs_, &s_hs_, &auth_key_}) {
    base::Wipe(*s);
  }
  transcript_.reset();
  handshaking_ = false;
  if (err) return Failure{err, Alert::kInternalError};
  return std::nullopt;
}

// There are three outcomes: a record, an empty optional at the transport's end, or an error with
// *f filled in. *f means something only in the last case.
base::Result<std::optional<std::pair<ContentType, std::string>>> Client::readRecord(Failure* f) {
  using Out = std::optional<std::pair<ContentType, std::string>>;
  std::vector<uint8_t> buf;
  for (;;) {
    auto next = records_.Next();
    if (!next) {
      *f = {next.error(), Alert::kRecordOverflow};
      return base::Fail(next.error());
    }
    // Records already buffered are used up before the transport is read again, so several that
    // arrived in one read come out one by one.
    if (*next) {
      Record& r = **next;
      if (r.type == ContentType::kChangeCipherSpec && handshaking_) {
        // The one valid body is a single byte 1. The record carries no content and is not
        // decrypted, so it does not reach read_.
        if (r.body != std::string_view("\x01", 1)) {
          *f = fail(ErrRecord, "change cipher spec", Alert::kUnexpectedMessage);
          return base::Fail(f->err);
        }
        continue;
      }
      // Before the server hello there are no keys, so records pass through as they are, except
      // application data, which must never come in the clear.
      if (!read_.active()) {
        if (r.body.size() > kMaxPlaintext || r.type == ContentType::kApplicationData) {
          *f = fail(ErrRecord, "plaintext record", Alert::kUnexpectedMessage);
          return base::Fail(f->err);
        }
        return Out(std::pair(r.type, std::move(r.body)));
      }
      if (r.type != ContentType::kApplicationData) {
        // An alert sent in the clear after the keys changed (a peer that failed early) still
        // says why the connection ends.
        if (r.type == ContentType::kAlert) return Out(std::pair(r.type, std::move(r.body)));
        *f = fail(ErrRecord, "a record in the clear", Alert::kUnexpectedMessage);
        return base::Fail(f->err);
      }
      auto inner = read_.Open(r.header, r.body);
      if (!inner) {
        *f = fail(ErrRecord, "a record does not open", Alert::kBadRecordMac);
        return base::Fail(f->err);
      }
      // Inside the encryption come the content, one type byte and any number of zeros. For 68 69
      // 17 00 00 the last non-zero byte is at 2: the type is 0x17 and the content the first 2
      // bytes. end is thus also the content's length, which is why it is compared with
      // kMaxPlaintext. A record of zeros only gives npos.
      size_t end = inner->find_last_not_of('\0');
      if (end == std::string::npos || end > kMaxPlaintext) {
        *f = fail(ErrRecord, "a record without a type, or too long", Alert::kUnexpectedMessage);
        return base::Fail(f->err);
      }
      const auto type = static_cast<ContentType>((*inner)[end]);
      inner->resize(end);
      if (type != ContentType::kAlert && type != ContentType::kHandshake &&
          type != ContentType::kApplicationData) {
        *f = fail(ErrRecord, "an inner record type", Alert::kUnexpectedMessage);
        return base::Fail(f->err);
      }
      return Out(std::pair(type, std::move(*inner)));
    }
    // Allocated only when the transport has to be read, so a record that is already buffered costs
    // nothing here.
    if (buf.empty()) buf.resize(32 * 1024);
    auto n = inner_->Read(buf);
    if (!n) {
      *f = {aborted_ ? base::Join({ErrAborted, n.error()}) : n.error(), Alert::kInternalError};
      return base::Fail(f->err);
    }
    if (*n == 0) return Out();
    records_.Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
  }
}

// An alert is a level byte and a description byte; the level is ignored. 02 28 is reported as 40.
// The unsigned cast keeps descriptions above 127 from turning negative.
std::optional<Failure> alertFailure(std::string_view body) {
  if (body.size() != 2) return fail(ErrRecord, "malformed alert", Alert::kDecodeError);
  const int desc = static_cast<uint8_t>(body[1]);
  return Failure{base::Wrap(ErrAlert, "%w: " + std::to_string(desc)), Alert::kCloseNotify};
}

// Asks messages_ first and reads a record only when no whole message is there, so one record may
// hold several messages and one message may span several records. Any alert ends the handshake,
// even close_notify.
std::optional<Failure> Client::nextMessage(Message* out) {
  for (;;) {
    auto m = messages_.Next();
    if (!m) return Failure{m.error(), Alert::kDecodeError};
    if (*m) {
      *out = std::move(**m);
      return std::nullopt;
    }
    Failure f;
    auto rec = readRecord(&f);
    if (!rec) return f;
    if (!*rec) return fail(ErrHandshake, "the server closed the connection", Alert::kCloseNotify);
    auto& [type, content] = **rec;
    if (type == ContentType::kAlert) return alertFailure(content);
    if (type != ContentType::kHandshake || content.empty()) {
      return fail(ErrHandshake, "application data in the handshake", Alert::kUnexpectedMessage);
    }
    messages_.Feed(content);
  }
}

// Appends to out and sends nothing, so a caller can gather several records for one write. Each
// sealing uses up a sequence number, so out has to be sent in the order it was built.
base::Error Client::sealLocked(ContentType type, std::string_view content, std::string* out) {
  if (!write_.active()) {
    *out += plainRecord(type, kTls12, content);
    return {};
  }
  // Goes out once, just before the first encrypted record, whether that is the client's Finished
  // or an alert.
  if (!ccs_sent_) {
    // Middleboxes expect the change_cipher_spec that a TLS 1.2 resumption would show.
    *out += plainRecord(ContentType::kChangeCipherSpec, kTls12, "\x01");
    ccs_sent_ = true;
  }
  auto rec = write_.Seal(static_cast<uint8_t>(type), content);
  if (!rec) return rec.error();
  *out += *rec;
  return {};
}

void Client::sendAlert(Alert alert) {
  if (alert == Alert::kCloseNotify && failed_) return;
  std::lock_guard lock(write_mu_);
  if (write_closed_) return;
  // Level 1 (warning) is for close_notify; everything else is fatal, level 2.
  const char body[2] = {static_cast<char>(alert == Alert::kCloseNotify ? 1 : 2),
                        static_cast<char>(alert)};
  std::string out;
  // Best effort: the connection is ending and the caller already has the real error, so a failure
  // to seal or send is dropped.
  if (!sealLocked(ContentType::kAlert, std::string_view(body, 2), &out)) sendLocked(out);
  // Nothing may follow a fatal alert. A close_notify sent from here leaves the flag alone.
  if (alert != Alert::kCloseNotify) write_closed_ = true;
}

base::Error Client::keyUpdateLocked(bool request_peer) {
  if (write_closed_ || failed_) return base::Wrap(ErrHandshake, "%w: the connection has ended");
  const std::string body(1, request_peer ? '\x01' : '\x00');
  std::string out;
  if (base::Error err = sealLocked(ContentType::kHandshake,
                                   handshakeMessage(HandshakeType::kKeyUpdate, body), &out)) {
    return err;
  }
  // The KeyUpdate itself is sealed under the old key and everything after it must use the next
  // one, so the change sits between sealing and any later record. write_ has moved on even when
  // the send fails.
  write_ = write_.Next();
  return sendLocked(out);
}

// Called from Read, so read_mu_ is held; taking write_mu_ inside follows the class's lock order.
std::optional<Failure> Client::postHandshake(const Message& m) {
  switch (m.type) {
    case HandshakeType::kNewSessionTicket:
      return std::nullopt;  // resumption is not used
    case HandshakeType::kKeyUpdate: {
      if (m.body().size() != 1 || static_cast<uint8_t>(m.body()[0]) > 1) {
        return fail(ErrRecord, "malformed key update", Alert::kDecodeError);
      }
      // Leftover bytes came under the old key, while what follows a key update must be under the
      // new one.
      if (!messages_.empty()) {
        return fail(ErrRecord, "a key update inside a record", Alert::kUnexpectedMessage);
      }
      read_ = read_.Next();
      if (m.body()[0] == 1) {
        std::lock_guard lock(write_mu_);
        // With writing closed there is no answer to give. Without this test keyUpdateLocked would
        // return an error and end reading too. The answer passes false, so two peers do not keep
        // asking each other for updates.
        if (!write_closed_) {
          if (base::Error err = keyUpdateLocked(false)) return Failure{err, Alert::kInternalError};
        }
      }
      return std::nullopt;
    }
    default:
      return fail(ErrHandshake, "an unexpected handshake message", Alert::kUnexpectedMessage);
  }
}

// Returns data as soon as there is some, and 0 once the peer has ended. Key updates and session
// tickets that arrive in between are handled here, so they take effect only while someone reads.
base::Result<size_t> Client::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  for (;;) {
    // A record larger than buf is handed out in parts: 10000 bytes into a 4096-byte buffer take
    // three calls, 4096, 4096 and 1808. The next record is read only after that.
    if (pending_pos_ < pending_.size()) {
      const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
      std::copy_n(pending_.data() + pending_pos_, n, buf.data());
      pending_pos_ += n;
      return n;
    }
    if (read_err_) return base::Fail(read_err_);
    if (read_done_) return 0;
    Failure f;
    std::optional<Failure> failure;
    auto rec = readRecord(&f);
    if (!rec) {
      failure = f;
    } else if (!*rec) {
      read_done_ = true;  // the transport ended without close_notify: read as the end
      continue;
    } else {
      auto& [type, content] = **rec;
      if (type == ContentType::kApplicationData) {
        pending_ = std::move(content);
        pending_pos_ = 0;
        continue;
      }
      if (type == ContentType::kAlert) {
        // Description 0 is close_notify, the orderly end, whatever its level byte says. Other
        // alerts become read_err_.
        if (content.size() == 2 && content[1] == 0) {
          read_done_ = true;
          continue;
        }
        failure = alertFailure(content);
      } else {
        messages_.Feed(content);
        // One record can complete several messages, and all of them are handled before the next
        // record is read. postHandshake relies on this when it checks that nothing follows a key
        // update.
        for (;;) {
          auto m = messages_.Next();
          if (!m) {
            failure = Failure{m.error(), Alert::kDecodeError};
            break;
          }
          if (!*m) break;
          if ((failure = postHandshake(**m))) break;
        }
      }
    }
    if (failure) {
      read_err_ = failure->err;
      // After an abort the transport is of no more use, so no alert is tried. failed_ follows the
      // alert for the same reason as in Run; the loop then returns read_err_.
      if (!aborted_) sendAlert(failure->alert);
      failed_ = true;
    }
  }
}

// Holds write_mu_ for the whole call, so the data of two writers cannot mix. An error can come
// after part of the data has gone out, and the count is not reported. Empty data succeeds without
// sending a record.
base::Error Client::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(write_mu_);
  if (write_closed_ || failed_) return base::Wrap(ErrHandshake, "%w: the connection has ended");
  size_t done = 0;
  while (done < data.size()) {
    std::string out;
    // Up to four full records per write to the transport.
    for (int i = 0; i < 4 && done < data.size(); ++i) {
      if (write_.sequence() >= kRecordsPerKey) {
        if (base::Error err = keyUpdateLocked(false)) return err;
      }
      const size_t n = std::min(kMaxPlaintext, data.size() - done);
      if (base::Error err = sealLocked(
              ContentType::kApplicationData,
              std::string_view(reinterpret_cast<const char*>(data.data() + done), n), &out)) {
        return err;
      }
      done += n;
    }
    if (base::Error err = sendLocked(out)) return err;
  }
  return {};
}

// Ends only the sending half; Read goes on until the peer ends too. A second call does nothing.
void Client::CloseWrite() {
  {
    std::lock_guard lock(write_mu_);
    if (write_closed_) return;
    std::string out;
    // The length is given because the body 01 00 holds a zero byte that would otherwise cut it to
    // one byte. After a failure no close_notify is sent, as that would claim an orderly end.
    if (!failed_ && !sealLocked(ContentType::kAlert, std::string_view("\x01\x00", 2), &out)) {
      sendLocked(out);
    }
    write_closed_ = true;
  }
  inner_->CloseWrite();
}

}  // namespace

// Takes ownership of inner also when it fails. The connection is returned only after a complete
// handshake.
base::Result<std::unique_ptr<Conn>> Conn::Handshake(const base::Context& ctx,
                                                    std::unique_ptr<Transport> inner,
                                                    const Options& options) {
  // The clock is required because the claim carries the current time. Checking here means nothing
  // is sent for options that cannot work.
  if (options.server_name.empty() || options.public_key.size() != kKeySize ||
      options.short_id.size() > kMaxShortIdSize || options.clock == nullptr || !inner) {
    return base::Fail(base::Wrap(ErrOptions,
                                 "%w: a name, a 32-byte key and a short id of at "
                                 "most 8 bytes are needed"));
  }
  if (base::Error err = ctx.Err()) return base::Fail(err);
  auto client = std::make_unique<Client>(std::move(inner), options);
  base::Error err;
  {
    // Run blocks in the transport and does not watch ctx itself, so cancellation reaches it
    // through Abort. The callback holds a raw pointer, so it must be stopped and waited for before
    // client is moved out or destroyed.
    base::AfterHook hook = base::AfterFunc(ctx, [c = client.get()] { c->Abort(); });
    err = client->Run();
    hook.StopAndWait();
  }
  // Checked even when Run succeeded: a cancellation may have aborted the transport just after the
  // last step, and such a connection must not be returned.
  if (base::Error cerr = ctx.Err()) return base::Fail(base::Join({cerr, err}));
  if (err) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(client));
}

}  // namespace quilo::reality

namespace quilo::reality {

// The same handshake as ordinary TLS: the client made with browser_ offers a random or given
// session id and checks the certificate chain instead of a binding.
base::Result<std::unique_ptr<Conn>> Conn::BrowserHandshake(const base::Context& ctx,
                                                           std::unique_ptr<Transport> inner,
                                                           const BrowserOptions& options) {
  auto shape = ShapeOf(options.fingerprint);
  if (!shape) return base::Fail(shape.error());
  // An empty name is allowed only with insecure, where checkChain returns before the name is used.
  if (!inner || (options.server_name.empty() && !options.insecure)) {
    return base::Fail(base::Wrap(ErrOptions, "%w: a server name to check is needed"));
  }
  for (const std::string& p : options.alpn) {
    // ALPN puts a one-byte length before each protocol and allows no empty ones, hence 1 to 255.
    if (p.empty() || p.size() > 255) return base::Fail(base::Wrap(ErrOptions, "%w: bad alpn"));
  }
  if (base::Error err = ctx.Err()) return base::Fail(err);
  auto client = std::make_unique<Client>(std::move(inner), options, *shape);
  base::Error err;
  {
    base::AfterHook hook = base::AfterFunc(ctx, [c = client.get()] { c->Abort(); });
    err = client->Run();
    hook.StopAndWait();
  }
  // As in Handshake, the context's error comes first and is joined with whatever Run returned.
  if (base::Error cerr = ctx.Err()) return base::Fail(base::Join({cerr, err}));
  if (err) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(client));
}

}  // namespace quilo::reality
