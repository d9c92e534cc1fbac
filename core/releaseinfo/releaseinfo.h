// The release identity every program carries: fixed at build time, checked by Validate, printed
// by "--build-info" and stored in installation records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace quilo::releaseinfo {

inline constexpr std::string_view kProduct = "com.quilovpn.vpn.windows";

// Field order is the JSON member order.
struct Info {
  std::string version;
  std::string file_version;
  uint64_t release_seq = 0;
  std::string revision;
  std::string architecture;
  std::string channel;
  std::string product;
  std::string publisher;

  friend bool operator==(const Info&, const Info&) = default;
};

// The JSON record: every key always written, in field order. Shared by "--build-info", the
// management replies and the installation record.
const json::Table<Info>& JsonFields(json::Tag<Info>);

// Validation failures; Validate returns a new error with one of these texts each time.
inline constexpr std::string_view kInvalidIdentity = "invalid release identity";
inline constexpr std::string_view kInvalidRevision = "invalid source revision";
inline constexpr std::string_view kStablePrerelease = "stable release has a prerelease version";
inline constexpr std::string_view kInvalidPublisher = "invalid publisher";
inline constexpr std::string_view kPEVersionParts = "PE version requires four numbers";
inline constexpr std::string_view kPEVersionNumber = "invalid PE version number";
inline constexpr std::string_view kPEVersionMismatch = "PE version disagrees with product version";

// The identity of the running program, from the build-time settings.
Info Current();

// The architecture this program is built for ("amd64", "arm64").
std::string_view BuildArchitecture();

// The release sequence from its build-time text: an unsigned decimal number. A text that is not
// such a number, or one too large for 64 bits, gives 0, which never validates: a saturated value
// would sort after every later release and defeat the rollback checks.
uint64_t ParseReleaseSequence(std::string_view text);

// Empty when the identity is well formed; otherwise an error with one of the texts above, for the
// first check that fails.
base::Error Validate(const Info& info);

// The identity as one compact JSON object, members in field order (<, > and & escaped). Fails only
// for text that is not valid UTF-8.
base::Result<std::string> ToJSON(const Info& info);

// What "--build-info" does with an identity: when it validates, appends its JSON and a newline to
// out and returns 0; otherwise leaves out alone and returns 1.
int WriteBuildInfo(const Info& info, std::string& out);

}  // namespace quilo::releaseinfo
