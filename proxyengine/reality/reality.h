// Reality: a TLS 1.3 client of our own whose ClientHello carries a sealed proof that it knows the
// server's Reality public key, and which accepts only a server certificate bound to that proof.
//
// OpenSSL's TLS stack cannot set a TLS 1.3 ClientHello's legacy session id, so the handshake,
// key schedule and record layer are ours, on OpenSSL's primitives (X25519, HKDF, AES-GCM,
// ChaCha20-Poly1305, SHA-256/384, X.509 parsing and signature checks).
//
// The client (wire layout in auth.h):
//   - sends one browser-like ClientHello (hello.h) whose 32-byte session id is the version, the
//     time and the short id sealed under a key derived from X25519 of its key share and the
//     profile's public key;
//   - accepts TLS 1.3 only (a server that picks an older version is a downgrade: refused);
//   - accepts the server's certificate only when it carries the binding made with that same key
//     and its CertificateVerify signs the transcript; anything else (a camouflage site's real
//     certificate included) ends the connection with an alert before any application byte;
//   - caps records (2^14 bytes of plaintext, 2^14 + 256 of ciphertext) and handshake messages
//     (kMaxHandshakeMessage); a violation ends the connection with an alert;
//   - answers and sends KeyUpdate, ignores session tickets, reads close_notify as the end.
//
// The same client also runs ordinary TLS 1.3 for profiles that name a browser fingerprint
// (BrowserOptions): the hello is that browser's shape (hello.h), the session id is random, and
// the server's chain is checked against the trust anchors and the server name by OpenSSL's
// verifier, its CertificateVerify against the leaf's key. A server that answers with TLS 1.2,
// asks to retry the hello or asks for a client certificate is refused.
//
// Failure: every handshake failure is one of the sentinels below (wrapped with the detail);
// after one the connection is unusable and the caller closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "platform/socket/socket.h"

namespace quilo::reality {

// The handshake failed for a reason not named below (the peer closed, a message out of order).
inline const base::Error ErrHandshake = base::Error::New("reality handshake failed");
// The server's certificate is not bound to the Reality key, or its signature does not verify.
inline const base::Error ErrNotBound =
    base::Error::New("reality server certificate is not bound to the key");
// The server answered with a version older than TLS 1.3 (or asked for a retry of the hello).
inline const base::Error ErrDowngrade = base::Error::New("reality server refused TLS 1.3");
// A record or handshake message that is malformed or larger than its cap.
inline const base::Error ErrRecord = base::Error::New("reality record is malformed or too large");
// The peer sent a fatal alert.
inline const base::Error ErrAlert = base::Error::New("reality peer sent an alert");
// Browser mode: the server chose an older version than TLS 1.3, or asked to retry the hello
// (wanting a key share other than x25519).
inline const base::Error ErrNoTls13 =
    base::Error::New("server does not take a browser-shaped TLS 1.3 hello");
// The server's certificate chain does not verify for the server name (browser mode).
inline const base::Error ErrUntrusted = base::Error::New("server certificate is not trusted");
// Options that cannot work: a key that is not 32 bytes, a short id longer than 8, no name.
inline const base::Error ErrOptions = base::Error::New("invalid reality options");
// The connection was aborted (Abort, or the handshake's context ended).
inline const base::Error ErrAborted = base::Error::New("reality connection aborted");

inline constexpr size_t kKeySize = 32;  // X25519 public and private keys
inline constexpr size_t kMaxShortIdSize = 8;
inline constexpr size_t kMaxHandshakeMessage = 64 * 1024;

// The byte stream the handshake runs over: a connected socket, or a proxy connection. The same
// contract as the engines' streams: one reader and one writer may run at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // Up to buf.size() bytes, blocking until some arrive; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of data, blocking while the peer is slow.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Tells the peer nothing more will be written; reading goes on.
  virtual void CloseWrite() = 0;
  // Makes blocked and later reads and writes fail at once. May be called from any thread.
  virtual void Abort() = 0;
};

// A connected socket as a transport.
std::unique_ptr<Transport> SocketTransport(socket::Conn conn);

struct Options {
  std::string server_name;        // SNI; required
  std::string public_key;         // the server's X25519 public key, 32 raw bytes
  std::string short_id;           // 0 to 8 raw bytes
  std::vector<std::string> alpn;  // empty: "h2", "http/1.1"
  // The browser whose hello the profile names ("chrome"); recorded, not acted on: the client
  // sends its one shape whatever it says.
  std::string fingerprint;
  base::Clock* clock = &base::RealClock();  // the time sealed into the session id
};

// Ordinary TLS 1.3 with a browser's hello.
struct BrowserOptions {
  std::string server_name;  // SNI (not sent for an IP literal) and the name checked; required
                            // unless insecure
  bool insecure = false;    // no chain or name check (the handshake signature is still checked)
  std::vector<std::string> alpn;  // offered in order; empty: none
  std::string fingerprint;        // the shape's name (ShapeOf); unknown: ErrUnknownFingerprint
  // The hello's legacy session id (1 to 32 bytes) in place of a random one, for protocols that
  // authenticate the hello by it; empty: random.
  std::string session_id;
  // Trust anchors; null means the system's roots.
  std::shared_ptr<const base::RootPool> roots;
};

// The profile's texts: the public key as unpadded URL-safe base64 of 32 bytes, the short id as
// hex of at most 8 bytes (empty allowed). ErrOptions otherwise.
base::Result<std::string> ParsePublicKey(std::string_view text);
base::Result<std::string> ParseShortId(std::string_view text);

// An X25519 key pair (for a server, and for tests).
struct KeyPair {
  std::string private_key;  // 32 raw bytes
  std::string public_key;   // 32 raw bytes
};
base::Result<KeyPair> GenerateKeyPair();
// The public key of a 32-byte private key; ErrOptions for another size.
base::Result<std::string> PublicKeyOf(std::string_view private_key);

// A TLS 1.3 connection after a completed Reality handshake. Read and Write may run on two
// threads at once; Abort from any thread.
class Conn {
 public:
  // Runs the handshake over inner, giving up when ctx ends (inner is aborted then). On failure
  // an alert has been sent where the protocol has one, and nothing else after the hello.
  static base::Result<std::unique_ptr<Conn>> Handshake(const base::Context& ctx,
                                                       std::unique_ptr<Transport> inner,
                                                       const Options& options);
  // The same over ordinary TLS 1.3 with a browser's hello; ErrUntrusted when the chain does not
  // verify, ErrNoTls13 when the server picks an older version or asks to retry the hello.
  static base::Result<std::unique_ptr<Conn>> BrowserHandshake(const base::Context& ctx,
                                                              std::unique_ptr<Transport> inner,
                                                              const BrowserOptions& options);
  virtual ~Conn() = default;

  // Up to buf.size() bytes of application data; 0 at close_notify or the transport's end.
  // A protocol error (a bad record, an alert, an unexpected message) fails, as every later call.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of data, in records of at most 2^14 bytes.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Sends close_notify and half-closes the transport.
  virtual void CloseWrite() = 0;
  // Makes blocked and later calls fail at once (ErrAborted or the transport's error).
  virtual void Abort() = 0;
  // Sends a KeyUpdate and moves to the next sending key; with request_peer the peer is asked to
  // update its own (its answer is taken in by Read).
  virtual base::Error KeyUpdate(bool request_peer) = 0;
  // The protocol the server chose by ALPN; empty when it chose none.
  virtual std::string Alpn() const = 0;
};

}  // namespace quilo::reality
