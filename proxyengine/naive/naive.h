// The Naive outbound: each connection is an HTTP/2 CONNECT to its destination over TLS to the
// server, with the user's credentials (Proxy-Authorization, Basic), the profile's extra headers
// and the padding of padding.h when the server answers the offer. insecure_concurrency spreads
// the connections over that many HTTP/2 connections to the server (round robin); each is dialled
// when first needed, redialled after it ends, and closed with the outbound. With quic the same
// CONNECT goes over HTTP/3 instead, every tunnel a stream of one QUIC connection (dialled and
// redialled the same way).
//
// Failure: a refused CONNECT is ErrRefused with the status (407: the credentials), a server that
// breaks HTTP/2 or the padding ends that connection (httpwire's and datapath's errors), and
// settings that cannot work (no TLS, an extra header that HTTP/2 cannot carry, QUIC through a
// detour) refuse to start.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::naive {

inline const base::Error ErrRefused = base::Error::New("naive server refused the connection");
inline const base::Error ErrSettings = base::Error::New("naive settings cannot run");

base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag, datapath::NaiveSettings s,
                                                      datapath::DialEnv env);

// New as the engine's maker of naive outbounds.
datapath::NaiveMaker Maker();

}  // namespace quilo::naive
