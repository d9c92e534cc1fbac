// quilo-filterctl: what the filter daemon holds of the traffic guard's objects, for the demo and
// for developers.
//
//   quilo-filterctl [--run FOLDER] status   "block: in force|none; stop marker: yes|no; permits: N"
//   quilo-filterctl [--run FOLDER] block    adds the guard's persistent block, as a service with a
//                                           wanted connection leaves it
//   quilo-filterctl [--run FOLDER] release  removes the guard's filters, as its Stop does
//
// Exit status: 0 done, 1 the daemon does not answer or refused, 2 usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/broken_pipe.h"
#include "platform/wfp/filterd.h"
#include "service/trafficguard/backend.h"

namespace {

int usage() {
  std::fputs("usage: quilo-filterctl [--run FOLDER] status|block|release\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quilo::base::IgnoreBrokenPipe();
  using namespace quilo;
  std::string run = "/run/quilo";
  int i = 1;
  if (i + 1 < argc && std::string_view(argv[i]) == "--run") {
    run = argv[i + 1];
    i += 2;
  }
  if (i + 1 != argc) return usage();
  const std::string_view command = argv[i];
  if (command != "status" && command != "block" && command != "release") return usage();

  const wfp::Machine machine{.filterd_socket = wfp::FilterdSocketPath(run)};
  auto fail = [](const base::Error& err) {
    std::fprintf(stderr, "quilo-filterctl: %s\n", err.Text().c_str());
    return 1;
  };
  if (command != "status") {
    // The guard's own backend, so the objects are exactly the ones the service makes.
    auto b = trafficguard::newWindowsBackend({machine, ""});
    if (!b) return fail(b.error());
    base::Error err = command == "block" ? (*b)->Block() : (*b)->Release();
    if (err) return fail(err);
    if (auto closed = (*b)->Close()) return fail(closed);
  }
  auto s = wfp::Session::Open(machine, {"quilo-filterctl", 0, 0});
  if (!s) return fail(s.error());
  auto h = (*s)->CreateFilterEnumHandle({std::nullopt, trafficguard::kProviderKey});
  if (!h) return fail(h.error());
  int blocks = 0, permits = 0;
  bool marker = false;
  while (true) {
    auto page = (*s)->EnumFilters(*h, 100);
    if (!page) return fail(page.error());
    if (page->empty()) break;
    for (const wfp::Filter& f : *page) {
      if (f.sublayer_key != trafficguard::kSublayerKey) continue;
      if (f.key == trafficguard::kStopMarkerKey) {
        marker = true;
      } else if (f.action == wfp::Action::kBlock) {
        ++blocks;
      } else {
        ++permits;
      }
    }
  }
  (void)(*s)->DestroyEnumHandle(*h);
  std::printf("block: %s; stop marker: %s; permits: %d\n",
              blocks ? ("in force (" + std::to_string(blocks) + " filters)").c_str() : "none",
              marker ? "yes" : "no", permits);
  return 0;
}
