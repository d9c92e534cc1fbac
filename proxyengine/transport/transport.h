// The stream transports that carry VLESS, VMess and Trojan inside the TLS connection to their
// server: "ws" (WebSocket binary messages) and "httpupgrade" (an HTTP/1.1 Upgrade, then the raw
// bytes). Each is a datapath::StreamTransport made from the outbound's transport settings; the
// engine gets Maker() through its Environment and calls it for every outbound that names one.
//
// Failure: a handshake the server refuses (a status other than 101, a wrong accept key, a head
// that is not HTTP/1.1) is ErrHandshake with the detail; a malformed frame afterwards is
// datapath::ErrProtocol. Either ends that one connection; the transport goes on serving others.
#pragma once

#include <memory>

#include "base/error.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::transport {

inline const base::Error ErrHandshake = base::Error::New("transport handshake refused");

// The transport settings name; an error for a type that is not built in.
base::Result<std::shared_ptr<datapath::StreamTransport>> New(
    const datapath::TransportSettings& settings, const datapath::TransportTarget& target);

// New as the engine's transport maker.
datapath::TransportMaker Maker();

// The Host header a transport sends when its settings name none: the target's host, with ":port"
// when the port is not the scheme's default (443 inside TLS, 80 without); an IPv6 literal in
// brackets. A host the settings name is sent as it is.
std::string HostHeader(const datapath::TransportTarget& target, std::string_view host);

// The request path: "/" for an empty one, a leading "/" added to one without.
std::string RequestPath(std::string_view path);

}  // namespace quilo::transport
