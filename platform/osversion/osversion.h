// The version of the running operating system, as the programs see Windows.
#pragma once

#include <cstdint>

namespace quilo::osversion {

// The build number of the running Windows (what RtlGetVersion reports as dwBuildNumber); never 0.
uint32_t WindowsBuild();

}  // namespace quilo::osversion
