// Process identity from /proc: a PID with its start time and the boot it belongs to.
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/wfp/state.h"

namespace quilo::wfp {
namespace {

inline const base::Error ErrNoProcess = base::Error::New("process not found");

struct ProcStat {
  char state = 0;
  uint64_t start_time = 0;
};

// Fields of /proc/PID/stat after the command name, which may itself hold spaces and ")".
base::Result<ProcStat> readStat(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const size_t close = text.rfind(')');
  if (!in || close == std::string::npos) return base::Fail(ErrNoProcess);
  std::istringstream rest(text.substr(close + 1));
  ProcStat st;
  rest >> st.state;
  std::string field;
  // Fields 4 to 21 come before the start time (field 22).
  for (int i = 4; i <= 21 && rest >> field; ++i) {
  }
  if (!(rest >> st.start_time)) return base::Fail(ErrNoProcess);
  return st;
}

}  // namespace

base::Result<std::string> CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id) || id.empty()) {
    return base::Fail(base::Wrap(ErrEngineFailure, "read boot id: %w"));
  }
  return id;
}

base::Result<Owner> Owner::Self() {
  Owner o;
  o.pid = getpid();
  auto st = readStat(o.pid);
  if (!st) return base::Fail(base::Wrap(ErrEngineFailure, "read own process start time: %w"));
  o.start_time = st->start_time;
  auto boot = CurrentBootId();
  if (!boot) return base::Fail(boot.error());
  o.boot_id = *boot;
  return o;
}

bool Owner::Alive() const {
  if (pid <= 0) return false;
  auto boot = CurrentBootId();
  if (!boot || *boot != boot_id) return false;
  auto st = readStat(pid);
  if (!st) return false;
  return st->start_time == start_time && st->state != 'Z' && st->state != 'X';
}

}  // namespace quilo::wfp
