/*
 * Makes a uniquely named cgroup below the v2 root, removes it on destruction, and moves the
 * calling process in and out by writing its pid to cgroup.procs files. Enter notes where the
 * process was, joins, and returns a Scope whose destructor writes the pid back. A Scope must end
 * before its TestCgroup, since rmdir fails on a cgroup that still has processes.
 */
#include "testing/netns/cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/process/process.h"

namespace quilo::netns {
namespace {

std::atomic<int> g_next{0};

base::Error writeProcs(const std::string& procs_file) {
  std::ofstream out(procs_file);
  out << ::getpid() << "\n";
  // The stream buffers, so a write the kernel refuses shows in the stream's state only after the
  // flush.
  out.flush();
  if (!out) return base::Error::New("move into " + procs_file + " failed");
  return {};
}

}  // namespace

base::Result<TestCgroup> TestCgroup::Create(std::string_view tag) {
  auto root = process::CgroupV2Root();
  if (!root) return base::Fail(root.error());
  const std::string parent = *root + "/quilo";
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::New("mkdir " + parent + ": " + std::strerror(errno)));
  }
  // The pid keeps concurrent test processes apart, the counter repeated calls with one tag:
  // "quilo/test-4242-dns-0", then "quilo/test-4242-dns-1".
  std::string relative = "quilo/test-" + std::to_string(::getpid()) + "-" + std::string(tag) + "-" +
                         std::to_string(g_next++);
  const std::string path = *root + "/" + relative;
  if (::mkdir(path.c_str(), 0755) != 0) {
    return base::Fail(base::Error::New("mkdir " + path + ": " + std::strerror(errno)));
  }
  return TestCgroup(*root, std::move(relative));
}

TestCgroup::TestCgroup(TestCgroup&& o) noexcept
    : root_(std::move(o.root_)), relative_(std::move(o.relative_)) {
  // A moved-from string has no specified content, and the destructor removes whatever a non-empty
  // name points to.
  o.relative_.clear();
}

TestCgroup::~TestCgroup() {
  if (!relative_.empty()) ::rmdir((root_ + "/" + relative_).c_str());
}

base::Error TestCgroup::Join() const {
  return writeProcs(root_ + "/" + relative_ + "/cgroup.procs");
}

TestCgroup::Scope TestCgroup::Enter() const {
  // The root is the fallback when the process's present cgroup can't be read or comes back empty.
  std::string back = root_ + "/cgroup.procs";
  auto self = process::Process::Open(static_cast<uint32_t>(::getpid()));
  if (self) {
    auto now = self->CgroupV2Path();
    if (now && !now->empty()) back = root_ + "/" + *now + "/cgroup.procs";
  }
  (void)Join();
  return Scope(std::move(back));
}

TestCgroup::Scope::~Scope() {
  if (!back_.empty()) (void)writeProcs(back_);
}

}  // namespace quilo::netns
