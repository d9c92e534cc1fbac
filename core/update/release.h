// Release descriptors, their signature and the trust policy they are checked against.
//
// Every release is described by one signed document, "release.json", and its detached Ed25519
// signature "release.sig". Verify turns the two into a VerifiedRelease, the only proof of a
// release the rest of the system accepts: the signature is checked over the raw bytes first, then
// the text must have exactly the expected shape and every field its rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "base/url.h"

namespace quilo::update {

// The error values of release handling; their texts are the codes.
inline const base::Error ErrSignature = base::Error::New("update_signature");
inline const base::Error ErrSchema = base::Error::New("update_schema");
inline const base::Error ErrExpired = base::Error::New("update_expired");
inline const base::Error ErrDowngrade = base::Error::New("update_downgrade");
inline const base::Error ErrArchitecture = base::Error::New("update_architecture");
inline const base::Error ErrCompatibility = base::Error::New("update_compatibility");

// Which releases a build accepts and from where.
struct TrustPolicy {
  std::string public_key;  // Ed25519, 32 bytes
  std::string product;
  std::string channel;
  std::string architecture;
  std::optional<base::HttpsUrl> base_url;  // read with base::ParseHttpsUrl
  std::vector<std::string> allowed_hosts;
  int64_t management_version = 0;
  int64_t vpn_version = 0;
  uint32_t windows_build = 0;
  bool development = false;
  // Extra roots for update traffic (development channel only).
  std::optional<base::RootPool> root_cas;
  // The roots that signatures of release programs must chain to; the machine's code-signing
  // roots when absent.
  std::optional<base::RootPool> code_signing_roots;

  // Whether the policy may be used: a 32-byte key, the product, a known channel and
  // architecture, protocol versions and a Windows build, an https feed below a clean folder, at
  // least one allowed host, and extra roots only on the development channel.
  bool valid() const;
  // Whether a package may be fetched from u: https on the feed's own host (port included), no
  // user information, query, fragment or percent escapes, and a clean path below the feed's.
  bool permits(const base::HttpsUrl& u) const;
  // An independent copy. The key and host list are plain values and the root pools hold
  // certificates that are never changed once made, so a copy shares no mutable state.
  TrustPolicy clone() const { return *this; }
};

struct ProtocolRange {
  int64_t min = 0;
  int64_t max = 0;
  bool supports(int64_t v) const { return min <= v && v <= max; }
  friend bool operator==(const ProtocolRange&, const ProtocolRange&) = default;
};

// One inventory entry; paths use "/".
struct File {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  friend bool operator==(const File&, const File&) = default;
};

struct Release {
  int64_t schema_version = 0;
  std::string product;
  std::string channel;
  std::string release_id;
  uint64_t release_seq = 0;
  std::string version;
  std::string file_version;
  std::string architecture;
  std::string published_at;  // RFC 3339, UTC
  std::string expires_at;    // RFC 3339, UTC
  uint32_t min_windows_build = 0;
  ProtocolRange management_protocol;
  ProtocolRange vpn_protocol;
  std::string package_url;
  int64_t package_size = 0;
  std::string package_sha256;
  std::vector<File> files;
  std::string publisher_cert_sha256;
  std::string notes_ru;
  std::string notes_en;
  friend bool operator==(const Release&, const Release&) = default;
};

const json::Table<ProtocolRange>& JsonFields(json::Tag<ProtocolRange>);
const json::Table<File>& JsonFields(json::Tag<File>);
const json::Table<Release>& JsonFields(json::Tag<Release>);

// The largest package a descriptor may name, and the most a status record may count: 1 GiB.
inline constexpr int64_t kMaxPackageSize = 1073741824;

// The eight files every release holds.
const std::vector<std::string>& Inventory();

// Release notes: valid UTF-8, at most 4096 bytes, no control character but line feed and tab.
bool ValidNotes(std::string_view notes);

// A release id: 1 to 80 ASCII letters, digits, "." and "-". Ids name folders of the install, so
// "." and ".." are refused as well.
bool ValidReleaseID(std::string_view id);

class VerifiedRelease {
 public:
  VerifiedRelease() = default;  // not valid

  bool valid() const { return valid_; }
  const Release& release() const { return release_; }
  const std::string& json() const { return json_; }
  const std::string& signature() const { return signature_; }
  const TrustPolicy& policy() const { return policy_; }
  // Valid, and verified under a development policy.
  bool Development() const { return valid_ && policy_.development; }

 private:
  friend base::Result<VerifiedRelease> Verify(std::string_view, std::string_view, base::Time,
                                              const TrustPolicy&, uint64_t);
  Release release_;
  std::string json_;
  std::string signature_;
  TrustPolicy policy_;
  bool valid_ = false;
};

// Verifies a descriptor and its signature against the policy as of check_time, refusing a
// release_seq not above installed_seq. Errors: ErrSchema, ErrSignature, ErrExpired, ErrDowngrade,
// ErrArchitecture, ErrCompatibility.
base::Result<VerifiedRelease> Verify(std::string_view descriptor, std::string_view signature,
                                     base::Time check_time, const TrustPolicy& policy,
                                     uint64_t installed_seq);

}  // namespace quilo::update
