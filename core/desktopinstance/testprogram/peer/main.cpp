// A helper for the desktop instance tests: takes another identity, then serves, squats on or sets
// a user's desktop objects and reports on standard output.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "core/desktopinstance/desktopinstance.h"
#include "platform/identity/identity.h"
#include "platform/namedobj/namedobj.h"
#include "platform/pipe/testing/peer_process.h"

namespace {

using quilo::paths::MachinePaths;
namespace desktopinstance = quilo::desktopinstance;
namespace namedobj = quilo::namedobj;

std::string Describe(const quilo::base::Error& err) {
  int code = quilo::base::ErrnoOf(err);
  return "error " + (code != 0 ? std::to_string(code) : err.Text());
}

void Say(const std::string& line) { std::cout << line << std::endl; }

// serve ROOT SID: makes the quit event as the app does, then reports "set" as soon as it is set,
// or, once standard input closes, "set" or "clear" as the event is then.
int Serve(const MachinePaths& paths, const std::string& sid) {
  auto names = desktopinstance::NamesFor(sid);
  if (!names) return Say(Describe(names.error())), 0;
  auto event = namedobj::Event::Create(paths, names->maintenance_exit,
                                       desktopinstance::ObjectDescriptor(sid));
  if (!event) return Say(Describe(event.error())), 0;
  Say("ready");
  std::atomic<bool> closed{false};
  std::thread stdin_reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    closed = true;
  });
  stdin_reader.detach();
  while (true) {
    bool last = closed;
    auto seen = event->Wait(std::chrono::milliseconds(last ? 0 : 100));
    if (!seen) return Say(Describe(seen.error())), 0;
    if (*seen) return Say("set"), 0;
    if (last) return Say("clear"), 0;
  }
}

// squat ROOT SID: makes all three objects under another user's names, with a descriptor for
// itself, and holds them until standard input closes.
int Squat(const MachinePaths& paths, const std::string& sid) {
  auto names = desktopinstance::NamesFor(sid);
  if (!names) return Say(Describe(names.error())), 0;
  auto own = quilo::identity::SidForUid(quilo::identity::RealUid());
  if (!own) return Say(Describe(own.error())), 0;
  const std::string sddl = desktopinstance::ObjectDescriptor(*own);
  auto owner = namedobj::Mutex::Create(paths, names->owner, sddl);
  auto raise = namedobj::Event::Create(paths, names->raise, sddl);
  auto exit = namedobj::Event::Create(paths, names->maintenance_exit, sddl);
  if (!owner) return Say(Describe(owner.error())), 0;
  if (!raise) return Say(Describe(raise.error())), 0;
  if (!exit) return Say(Describe(exit.error())), 0;
  Say("created");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!quilo::pipe::testing::ApplyIdentityOptions(args)) {
    Say("become-failed");
    return 4;
  }
  if (args.size() != 3) return 2;
  const MachinePaths paths = MachinePaths::UnderRoot(args[1]);
  if (args[0] == "serve") return Serve(paths, args[2]);
  if (args[0] == "squat") return Squat(paths, args[2]);
  if (args[0] == "signal") {
    auto err = desktopinstance::SignalExit(paths, args[2]);
    Say(err ? Describe(err) : "ok");
    return 0;
  }
  return 2;
}
