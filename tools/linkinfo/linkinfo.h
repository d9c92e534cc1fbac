// What a share link turns into: its record's protocol, key and variant, and the engine
// configuration built from it, with every secret replaced by "[redacted]".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "service/server/server.h"

namespace quilo::linkinfo {

// The report for one link, or the link's parse error.
base::Result<std::string> Describe(std::string_view link);
base::Result<std::string> DescribeServer(const server::Server& s);

// Replaces, at any depth, the values of members that hold credentials or keys, and every value of
// a header map.
void Redact(json::Value& value);

}  // namespace quilo::linkinfo
