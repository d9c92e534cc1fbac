// quilo-service: the background service. "--build-info" prints the release identity.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/desktop/releaseinfo/releaseinfo.h"

namespace {

int BuildInfo() {
  std::string out;
  int code = quilo::releaseinfo::WriteBuildInfo(quilo::releaseinfo::Current(), out);
  if (code != 0) return code;
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--build-info") return BuildInfo();
  // The service options are not served by this build yet.
  return 2;
}
