// TEMPORARY: stands in for core/base clock.h until they land on main.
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
inline std::chrono::steady_clock::time_point Monotonic(base::Clock*) {
  return std::chrono::steady_clock::now();
}
inline void Sleep(base::Clock*, std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }
}  // namespace quilo::wfp::shim
