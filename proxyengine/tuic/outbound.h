// The TUIC outbound: one QUIC connection to the server at a time, its Authenticate command sent
// first, then a bidirectional stream per TCP connection and, per UDP flow, an association whose
// packets go as datagrams ("native") or each on a stream of its own ("quic"). The connection is
// dialled when first needed, shared by every stream and flow, and dialled again after it ended
// (an idle timeout, the server's close). Heartbeats go out while a stream or flow is open.
//
// Failure: the server never acknowledges the authentication, so a connection it closes before
// anything came back from it fails its streams and flows as a refused uuid or password (with
// quic::ErrPeerClosed and the server's reason); a target the server cannot reach is
// datapath::ErrDial; a connection that ends fails its streams and flows with quic's reason
// (quic::ErrIdleTimeout for a server that vanished). Settings that cannot run (no TLS, a bad
// uuid: ErrSettings; a fingerprint, Reality, or a detoured dial, as QUIC needs a datagram path of
// its own: datapath::ErrUnsupported) refuse to start.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::tuic {

inline const base::Error ErrSettings = base::Error::New("tuic settings cannot run");

base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag, datapath::TuicSettings s,
                                                      datapath::DialEnv env);

// New as the engine's maker of tuic outbounds.
datapath::TuicMaker Maker();

}  // namespace quilo::tuic
