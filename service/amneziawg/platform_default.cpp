#include "service/amneziawg/platform.h"

namespace quilo::amneziawg {
namespace {

const base::Error ErrNoStack = base::Error::New("no user-space network stack in this build");

}  // namespace

Platform DefaultPlatform() {
  Platform p;
  p.create_stack = [](const StackOptions&) -> base::Result<std::unique_ptr<NetStack>> {
    return base::Fail(ErrNoStack);
  };
  p.create_device = [](std::shared_ptr<tun::Device>) -> std::unique_ptr<TunnelDevice> {
    return nullptr;
  };
  p.listen_tcp = ListenLoopbackTcp;
  p.listen_udp = ListenLoopbackUdp;
  return p;
}

}  // namespace quilo::amneziawg
