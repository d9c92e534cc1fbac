/*
 * Checks a server's Mieru options and turns them into the settings of the multiplexer. Validate
 * looks for the first error in the server record, ClientProfileOf runs it again before converting
 * texts to enum values, and MuxProfileOf maps the result to the types of mierumux. ClientProfileOf
 * also calls MuxProfileOf for a trial conversion, so a profile it returns has passed the
 * multiplexer's check as well.
 */
#include "service/mieru/profile.h"

#include "service/mieru/errors.h"

namespace quilo::mieru {
namespace {

// Compares byte for byte, so "tcp" finds nothing in a table that holds "TCP", and Validate answers
// ErrTransportInvalid.
template <typename E>
std::optional<E> exactly(std::span<const json::EnumText<E>> table, std::string_view text) {
  for (const json::EnumText<E>& entry : table) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

}  // namespace

base::Error Validate(const server::Server& server) {
  if (server.protocol != server::Protocol::kMieru || !server.mieru) return ErrNotMieru;
  if (server.address.empty() || server.username.empty() || server.password.empty() ||
      server.port == 0) {
    return ErrIncomplete;
  }
  const server::MieruOptions& m = *server.mieru;
  if (m.profile.empty()) return ErrProfileEmpty;
  if (!exactly<Transport>(kTransportTexts, m.transport)) return ErrTransportInvalid;
  if (m.mtu < kMinMtu || m.mtu > kMaxMtu) return ErrMtuInvalid;
  if (!exactly<Multiplexing>(kMultiplexingTexts, m.multiplexing)) return ErrMultiplexingInvalid;
  if (!exactly<HandshakeMode>(kHandshakeModeTexts, m.handshake_mode)) {
    return ErrHandshakeModeInvalid;
  }
  return {};
}

base::Result<ClientProfile> ClientProfileOf(const server::Server& server,
                                            const base::IpAddress& ip) {
  // Whatever check fails, the caller sees ErrProfileInvalid; the specific error comes only from
  // calling Validate directly.
  if (Validate(server) || !ip.valid()) return base::Fail(ErrProfileInvalid);
  const server::MieruOptions& m = *server.mieru;
  ClientProfile p;
  p.profile_name = m.profile;
  p.user_name = server.username;
  p.password = base::Secret(server.password);
  p.server_ip = ip;
  p.server_port = server.port;
  // Dereferencing the optional here and below is valid only because Validate has found the same
  // text in the same table.
  p.transport = *exactly<Transport>(kTransportTexts, m.transport);
  p.mtu = m.mtu;
  p.multiplexing = *exactly<Multiplexing>(kMultiplexingTexts, m.multiplexing);
  p.handshake = *exactly<HandshakeMode>(kHandshakeModeTexts, m.handshake_mode);
  // The client carries the protocol over TCP underlays only.
  if (p.transport != Transport::kTCP) return base::Fail(ErrProfileInvalid);
  if (mierumux::CheckProfile(MuxProfileOf(p))) return base::Fail(ErrProfileInvalid);
  return p;
}

mierumux::Profile MuxProfileOf(const ClientProfile& profile) {
  mierumux::Profile mux;
  mux.servers = {{profile.server_ip, profile.server_port}};
  mux.user = profile.user_name;
  mux.password = profile.password;
  switch (profile.multiplexing) {
    case Multiplexing::kOff:
      mux.multiplexing = mierumux::Multiplexing::kOff;
      break;
    case Multiplexing::kLow:
      mux.multiplexing = mierumux::Multiplexing::kLow;
      break;
    case Multiplexing::kMiddle:
      mux.multiplexing = mierumux::Multiplexing::kMiddle;
      break;
    case Multiplexing::kHigh:
      mux.multiplexing = mierumux::Multiplexing::kHigh;
      break;
  }
  mux.handshake = profile.handshake == HandshakeMode::kNoWait ? mierumux::Handshake::kNoWait
                                                              : mierumux::Handshake::kStandard;
  // The narrowing loses nothing for a profile from ClientProfileOf, whose MTU lies between 1280
  // and 1500.
  mux.mtu = static_cast<uint32_t>(profile.mtu);
  return mux;
}

}  // namespace quilo::mieru
