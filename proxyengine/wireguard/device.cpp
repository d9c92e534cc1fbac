#include "proxyengine/wireguard/device.h"

#include <utility>

#include "base/once.h"

namespace quilo::wireguard {

namespace {

// Placeholder until the tunnel loops land: holds its parts and closes them.
class StubDevice final : public Device {
 public:
  StubDevice(std::shared_ptr<tun::Device> tun, std::unique_ptr<Bind> bind)
      : tun_(std::move(tun)), bind_(std::move(bind)) {}
  base::Error IpcSet(std::string_view) override { return base::Error::New("not implemented"); }
  base::Error Up() override { return base::Error::New("not implemented"); }
  Bind& GetBind() override { return *bind_; }
  base::Error Close() override {
    return close_.Do([&] { return base::Join({tun_->Close(), bind_->Close()}); });
  }

 private:
  std::shared_ptr<tun::Device> tun_;
  std::unique_ptr<Bind> bind_;
  base::Once<base::Error> close_{ErrDeviceCloseIncomplete};
};

}  // namespace

std::unique_ptr<Device> Device::Create(std::shared_ptr<tun::Device> tun, std::unique_ptr<Bind> bind,
                                       DeviceOptions) {
  return std::make_unique<StubDevice>(std::move(tun), std::move(bind));
}

}  // namespace quilo::wireguard
