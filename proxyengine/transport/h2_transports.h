// The stream transports on HTTP/2 (proxyengine/httpwire's client): "http", a long request whose
// body carries the protocol's bytes up and whose response carries them down, and "grpc", the gun
// stream (httpwire/gun.h) on one gRPC call. Each transport keeps one HTTP/2 connection to its
// server, shared by its streams and redialled when it ends; Close ends it. Internal to this
// package: New (transport.h) makes them.
//
// Failure: an answer other than 200 (or a gRPC call the server fails) is ErrHandshake with the
// status; a broken HTTP/2 connection is httpwire's error; a malformed gun message
// datapath::ErrProtocol. Each ends that one stream.
#pragma once

#include <memory>

#include "proxyengine/datapath/outbound.h"

namespace quilo::transport {

std::shared_ptr<datapath::StreamTransport> NewHttp(const datapath::TransportSettings& s,
                                                   const datapath::TransportTarget& target);
std::shared_ptr<datapath::StreamTransport> NewGrpc(const datapath::TransportSettings& s,
                                                   const datapath::TransportTarget& target);

}  // namespace quilo::transport
