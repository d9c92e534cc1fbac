// Admission of an account origin other than the web origin.
#include <algorithm>

#include "base/scope_guard.h"
#include "core/account/capabilities.h"
#include "core/account/origins.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {

inline constexpr std::chrono::seconds kOriginAdmissionLimit{10};

base::Result<OriginServiceBinding> Runtime::admitServiceOrigin(std::string_view origin) {
  std::lock_guard admission(origin_admission_mu_);
  if (!(canonical_origin_ && canonical_origin_(origin))) return base::Fail(ErrCommandRejected);
  // One limit for the whole admission, not tied to the request that asked for it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock(), kOriginAdmissionLimit);
  base::ScopeGuard end([&] { cancel(); });

  if (!configured_origin_(origin)) {
    if (!origin_trust_) return base::Fail(ErrConnectionUnavailable);
    base::Result<bool> trusted = origin_trust_(ctx, origin);
    if (!trusted) return base::Fail(ErrConnectionUnavailable);
    if (!*trusted) return base::Fail(ErrCommandRejected);
  }
  // While traffic is blocked outside the tunnel the origin must be let through first.
  if (guard_->Blocked() && guard_->AllowControl(ctx, account::AccountOriginHost(origin))) {
    return base::Fail(ErrConnectionUnavailable);
  }
  if (!origin_factory_) return base::Fail(ErrConnectionUnavailable);
  base::Result<OriginServiceBinding> binding = origin_factory_(origin);
  if (!binding || binding->origin != origin || !binding->capabilities) {
    return base::Fail(ErrConnectionUnavailable);
  }
  base::Result<account::Capabilities> capabilities = binding->capabilities(ctx);
  if (!capabilities) return base::Fail(ErrConnectionUnavailable);
  // An origin that lists where it may be used must list itself, and only built-in origins.
  const std::vector<std::string>& allowed = capabilities->quick_auth.allowed_public_origins;
  if (!allowed.empty()) {
    const bool listed = std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
    const bool built_in =
        account::ValidTrustedOrigins(allowed) &&
        std::all_of(allowed.begin(), allowed.end(),
                    [&](const std::string& o) { return configured_origin_(o); });
    if (!listed || !built_in) return base::Fail(ErrCommandRejected);
  }
  return binding;
}

}  // namespace quilo::runtime
