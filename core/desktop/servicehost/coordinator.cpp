#include "core/desktop/servicehost/coordinator.h"

namespace quilo::servicehost {

// Interim until the update coordinator lands: answers nothing it cannot.
namespace {
class interimCoordinator final : public CoordinatorPart {
 public:
  management::Response Handle(const management::Peer&, const management::Request&) override {
    management::Response r;
    r.Code = "request_rejected";
    return r;
  }
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
};
}  // namespace

base::Result<update::TrustPolicy> BuildTrust() {
  return base::Fail(base::Error::New("update trust is not available in this build"));
}

base::Result<std::unique_ptr<CoordinatorPart>> NewCoordinator(const CoordinatorInputs&) {
  return std::unique_ptr<CoordinatorPart>(new interimCoordinator());
}

}  // namespace quilo::servicehost
