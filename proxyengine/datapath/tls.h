// TLS client connections over any stream (a socket, or a proxy connection for a detour): the
// TLS library's own, a browser-shaped TLS 1.3 hello (proxyengine/reality's client) for profiles
// that name a fingerprint, and Reality for servers that need it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "proxyengine/datapath/stream.h"
#include "proxyengine/reality/reality.h"

namespace quilo::datapath {

inline const base::Error ErrTls = base::Error::New("tls handshake failed");

struct TlsSettings {
  std::string server_name;  // SNI and the name checked; an IP literal is checked as an address
  bool insecure = false;    // no certificate check at all
  std::vector<std::string> alpn;
  // Trust anchors; null means the system's roots.
  std::shared_ptr<const base::RootPool> roots;
  // The browser whose hello is sent ("chrome", ...); empty: the TLS library's own hello. With a
  // fingerprint the server must speak TLS 1.3.
  std::string fingerprint;
  // The hello's legacy session id (1 to 32 bytes) in place of the library's random one, for
  // protocols that authenticate the hello by it; the handshake must then end in TLS 1.3.
  std::string session_id;
};

// Runs the handshake over inner (giving up when ctx ends) and returns the protected stream. An
// unknown fingerprint is reality::ErrUnknownFingerprint, before anything is sent.
base::Result<std::unique_ptr<Stream>> TlsClient(const base::Context& ctx,
                                                std::unique_ptr<Stream> inner,
                                                const TlsSettings& settings);

// Runs a Reality handshake over inner (giving up when ctx ends) and returns the protected
// stream. Failures are the reality package's sentinels, joined with ErrTls.
base::Result<std::unique_ptr<Stream>> RealityClient(const base::Context& ctx,
                                                    std::unique_ptr<Stream> inner,
                                                    const reality::Options& options);

}  // namespace quilo::datapath
