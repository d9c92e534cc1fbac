#include "platform/osversion/osversion.h"

namespace quilo::osversion {

namespace {
// This platform layer models one Windows release for every machine: Windows 11 version 23H2,
// build 22631. Release descriptors compare their minimum Windows build against it, so a release
// that needs a later build is refused here as it would be on that Windows.
constexpr uint32_t kModelledBuild = 22631;
}  // namespace

uint32_t WindowsBuild() { return kModelledBuild; }

}  // namespace quilo::osversion
