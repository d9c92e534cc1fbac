#include "core/desktop/engine/proof.h"

#include "core/desktop/engine/errors.h"

namespace quilo::engine {

// Until the proof's own client exists no tunnel is trusted.
base::Error ProveBoundInterface(const base::Context&, std::string_view, uint32_t,
                                const ProofOptions&) {
  return ErrTrafficNotVerified;
}

base::Error ProveNativeInterface(const base::Context& ctx, std::string_view interface_name,
                                 uint32_t interface_index) {
  return ProveBoundInterface(ctx, interface_name, interface_index, ProofOptions{});
}

}  // namespace quilo::engine
