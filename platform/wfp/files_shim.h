// TEMPORARY: stands in for core/base files.h and clock.h until they land on main.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/error.h"

namespace quilo::base {
class Clock;
}
namespace quilo::wfp::shim {
inline const base::Error ErrMissing = base::Error::New("missing");
inline base::Error CheckPathSyntax(std::string_view p) {
  if (p.empty() || p[0] != '/') return base::Error::New("unsafe path");
  return {};
}
inline base::Result<std::string> ReadFileCapped(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(ErrMissing);
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().size() > cap) return base::Fail(base::Error::New("too large"));
  return ss.str();
}
inline bool IsNotExist(const base::Error& e) { return base::Is(e, ErrMissing); }
inline base::Error AtomicWrite(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New(std::strerror(errno));
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n != ssize_t(bytes.size())) return base::Error::New("short write");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Error::New(std::strerror(errno));
  return {};
}
inline std::chrono::steady_clock::time_point Monotonic(base::Clock*) {
  return std::chrono::steady_clock::now();
}
inline void Sleep(base::Clock*, std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }
}  // namespace quilo::wfp::shim
