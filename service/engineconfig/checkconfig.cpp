#include "base/context.h"
#include "base/scope_guard.h"
#include "proxyengine/config/engine.h"
#include "service/engineconfig/config.h"

namespace quilo::engineconfig {

base::Error CheckConfig(std::string_view configuration) {
  // The context ends on every way out, so nothing made under it outlives the check.
  base::WithCancelResult scope = base::WithCancel(base::Context::Background());
  base::ScopeGuard cancel_on_exit([&] { scope.cancel(); });

  auto options = config::ParseConfig(config::Registries::Default(), configuration);
  if (!options) return options.error();
  options->log.disabled = true;
  auto instance = config::Instance::New(scope.ctx, std::move(*options));
  if (!instance) return instance.error();
  return (*instance)->CloseAndWait();
}

}  // namespace quilo::engineconfig
