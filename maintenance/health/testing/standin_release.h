// A release folder for the tests of health checks and service registration: the release stand-in
// program (testprogram/main.cpp) copied under each program's name, each told by a ".buildinfo"
// file beside it which identity to report.
#pragma once

#include <string>

#include "base/error.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/windowsinstall/layout.h"

namespace quilo::health::testing {

// A valid identity of release sequence seq.
releaseinfo::Info StandInInfo(uint64_t seq);

// Releases/<release id of info> holding the stand-in at standin as the four programs, each
// reporting info. Returns the release folder.
base::Result<std::string> WriteStandInRelease(const windowsinstall::Layout& layout,
                                              const releaseinfo::Info& info,
                                              const std::string& standin);

// Makes the program at path report info instead (its ".buildinfo"), or print text as it is.
base::Error SetBuildInfo(const std::string& program, const releaseinfo::Info& info);
base::Error SetBuildInfoText(const std::string& program, const std::string& text);
// The exit code of the program's "--health-check" (its ".health").
base::Error SetHealthExit(const std::string& program, int code);

}  // namespace quilo::health::testing
