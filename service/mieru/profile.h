// The Mieru profile checks and the client profile the multiplexer is built from.
//
// Failures: Validate gives the first failing check's error of errors.h; ClientProfileOf gives
// ErrProfileInvalid for a profile the client cannot run (the client speaks the protocol over TCP
// only, so a profile that asks for UDP is refused here, after the running flag was taken, as is
// one that the multiplexer's own check refuses).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "base/netaddr.h"
#include "base/secret.h"
#include "proxyengine/mierumux/mux.h"
#include "service/server/server.h"

namespace quilo::mieru {

enum class Transport { kTCP, kUDP };
inline constexpr json::EnumText<Transport> kTransportTexts[] = {
    {Transport::kTCP, "TCP"},
    {Transport::kUDP, "UDP"},
};

enum class Multiplexing { kOff, kLow, kMiddle, kHigh };
inline constexpr json::EnumText<Multiplexing> kMultiplexingTexts[] = {
    {Multiplexing::kOff, "MULTIPLEXING_OFF"},
    {Multiplexing::kLow, "MULTIPLEXING_LOW"},
    {Multiplexing::kMiddle, "MULTIPLEXING_MIDDLE"},
    {Multiplexing::kHigh, "MULTIPLEXING_HIGH"},
};

enum class HandshakeMode { kStandard, kNoWait };
inline constexpr json::EnumText<HandshakeMode> kHandshakeModeTexts[] = {
    {HandshakeMode::kStandard, "HANDSHAKE_STANDARD"},
    {HandshakeMode::kNoWait, "HANDSHAKE_NO_WAIT"},
};

inline constexpr int64_t kMinMtu = 1280;
inline constexpr int64_t kMaxMtu = 1500;

// What the client multiplexer is built from: one user and one server endpoint.
struct ClientProfile {
  std::string profile_name;
  std::string user_name;
  base::Secret password;
  base::IpAddress server_ip;
  uint16_t server_port = 0;
  Transport transport = Transport::kTCP;
  int64_t mtu = 0;
  Multiplexing multiplexing = Multiplexing::kLow;
  HandshakeMode handshake = HandshakeMode::kStandard;
};

// The profile checks, first failing one wins: a Mieru server with its options, address, user
// name, password and port given, a profile name, transport "TCP" or "UDP", MTU 1280..1500 (also
// for TCP), a known multiplexing level and handshake mode (texts exact, case included).
base::Error Validate(const server::Server& server);

// The client profile of a validated server whose address resolved to ip. ErrProfileInvalid for
// a profile the client cannot run: the UDP transport, or one the multiplexer's own profile check
// refuses (a user name longer than 255 bytes, say).
base::Result<ClientProfile> ClientProfileOf(const server::Server& server,
                                            const base::IpAddress& ip);

// The multiplexer's profile for a client profile.
mierumux::Profile MuxProfileOf(const ClientProfile& profile);

}  // namespace quilo::mieru
