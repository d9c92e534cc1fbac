// The traffic proof: one HTTPS request to the operator's connectivity check over sockets pinned
// to the tunnel interface, answered with exactly 204 and no body while that interface still
// exists. A started engine is not trusted before it passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quilo::engine {

// The path of the connectivity check on the web origin.
inline constexpr std::string_view kConnectivityCheckPath = "/api/mobile/v1/connectivity-check";

// How one proof runs. The defaults are the production ones.
struct ProofOptions {
  std::string url;                           // empty: the web origin's connectivity check
  std::chrono::milliseconds budget{10'000};  // the whole proof, every stage included
  std::string name_server = "1.1.1.1:53";    // where the proof's own lookups go
  std::string ca_file;                       // empty: the system's trust roots
  // Runs after the answer was read, just before the interface is checked the last time: where a
  // test takes the interface away. Empty in production.
  std::function<void()> before_final_check;
};

// The TLS handshake's own limit, inside the proof's budget.
inline constexpr std::chrono::seconds kProofHandshakeLimit{10};

// One proof over the interface interface_name whose index is interface_index. Fails with a
// proof failure carrying its stage (proof_failure.h), or with ErrTrafficNotVerified.
base::Error ProveBoundInterface(const base::Context& ctx, std::string_view interface_name,
                                uint32_t interface_index, const ProofOptions& options);

// The production proof of a native instance's TUN interface.
base::Error ProveNativeInterface(const base::Context& ctx, std::string_view interface_name,
                                 uint32_t interface_index);

}  // namespace quilo::engine
