#include <atomic>

#include "proxyengine/config/engine.h"

namespace quilo::config {
namespace {

std::atomic<size_t> live_instances{0};

}  // namespace

size_t LiveInstances() { return live_instances.load(); }

Instance::Instance(base::Context ctx, Options options)
    : ctx_(std::move(ctx)), options_(std::move(options)) {
  live_instances.fetch_add(1);
}

Instance::~Instance() {
  CloseAndWait();
  live_instances.fetch_sub(1);
}

base::Result<std::unique_ptr<Instance>> Instance::New(const base::Context& ctx, Options options) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (base::Error err = Validate(options)) return base::Fail(err);
  return std::unique_ptr<Instance>(new Instance(ctx, std::move(options)));
}

base::Error Instance::CloseAndWait() {
  return close_.Do([this] { return closeAll(); });
}

base::Error Instance::closeAll() {
  // Nothing was opened before Start; the run side closes its listeners, sockets and tasks here.
  return {};
}

}  // namespace quilo::config
