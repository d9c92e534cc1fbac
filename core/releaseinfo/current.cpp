// The running program's identity from the generated build settings. It is a translation unit of
// its own so that a program can be linked a second time with another identity (the build's next
// release): that program's own copy of this object is linked first, and the library's copy is
// then never drawn from the archive.
#include "core/releaseinfo/build_settings.h"
#include "core/releaseinfo/releaseinfo.h"

namespace quilo::releaseinfo {

Info Current() {
  return Info{
      .version = settings::kVersion,
      .file_version = settings::kFileVersion,
      .release_seq = ParseReleaseSequence(settings::kSequence),
      .revision = settings::kRevision,
      .architecture = std::string(BuildArchitecture()),
      .channel = settings::kChannel,
      .product = std::string(kProduct),
      .publisher = settings::kPublisher,
  };
}

}  // namespace quilo::releaseinfo
