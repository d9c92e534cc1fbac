// The Hysteria2 outbound: one QUIC connection to the server, authenticated once with an HTTP/3
// request carrying the password, then a bidirectional stream per TCP connection and datagrams
// for UDP (one session id per flow, messages cut to the datagram size and put back together).
// The connection is dialled when first needed, shared by every stream and flow, and dialled
// again after it ended (an idle timeout, the server's close). With "salamander" every packet is
// obfuscated with its password.
//
// Failure: a wrong password is ErrAuthRefused (the connection is closed at once); a server that
// does not carry UDP makes ListenPacket ErrNoUdp; a target the server cannot reach is
// ErrTargetRefused with its message; a connection that ends fails its streams and flows with
// quic's reason (ErrIdleTimeout for a server that vanished). Settings that cannot run (no TLS, a
// detoured dial: QUIC needs a datagram path of its own) refuse to start.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::hysteria2 {

inline const base::Error ErrSettings = base::Error::New("hysteria2 settings cannot run");

base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag,
                                                      datapath::Hysteria2Settings s,
                                                      datapath::DialEnv env);

// New as the engine's maker of hysteria2 outbounds.
datapath::Hysteria2Maker Maker();

}  // namespace quilo::hysteria2
