/*
 * Decides whether a signed release descriptor may be used and, if so, turns it into a
 * VerifiedRelease. Verify runs its checks in a fixed order and the first that fails picks the
 * error, so moving a check changes what callers see when several things are wrong. The helpers
 * before it pin down the key sets, the path form, the file list and the time format, while
 * TrustPolicy supplies the values a release is compared with. The JsonFields tables link JSON keys
 * to struct members. The result is filled after the last check, so a refusal hands out no partly
 * checked release.
 */
#include "core/update/release.h"

#include <set>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/unicode.h"
#include "core/releaseinfo/releaseinfo.h"

namespace quilo::update {

namespace {

// 64 KiB, applied to the raw text before the signature check and again as the parser's limit.
constexpr size_t kMaxDescriptor = 65536;
// 2 GiB, the limit for a single file and for the sum of them. It is one more than a signed 32-bit
// integer holds, so sizes and totals must stay int64_t.
constexpr int64_t kMaxInventoryBytes = 2147483648;

// The path with empty and "." segments dropped and ".." resolved, keeping a trailing "/".
std::string cleanPath(std::string_view path) {
  // Callers compare the result with their input to test whether a path is clean; they do not use
  // it as a rewritten path. "/a/../b/" gives "/b/".
  std::vector<std::string_view> parts;
  size_t start = 0;
  // "<=" allows a last round for the empty segment after a trailing "/". After it start is size +
  // 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // The root already ends in "/", so "//" becomes "/" and not "//".
  if (!parts.empty() && path.ends_with('/')) out += '/';
  return out;
}

// Entries may come in any order. Each one strikes its path off the wanted set, so an unknown path,
// or a second entry for the same one, fails at erase.
bool validInventory(const std::vector<File>& files) {
  std::set<std::string> want(Inventory().begin(), Inventory().end());
  if (files.size() != want.size() || files.size() > 256) return false;
  int64_t total = 0;
  for (const File& f : files) {
    if (!want.erase(f.path)) return false;
    if (f.size < 1 || f.size > kMaxInventoryBytes || !base::IsLowerHex(f.sha256, 64)) return false;
    // Cannot overflow: the total so far and the new size are each at most 2 GiB, so the sum is at
    // most 4 GiB before the check below.
    total += f.size;
    if (total > kMaxInventoryBytes) return false;
  }
  return want.empty();
}

// An object with exactly these keys, none of them null.
bool exactObject(const json::Value& v, std::initializer_list<std::string_view> keys) {
  // The listed keys are distinct, so an equal count with every key found leaves no room for an
  // extra or repeated member.
  if (!v.is_object() || v.Members().size() != keys.size()) return false;
  for (std::string_view k : keys) {
    const json::Value* m = v.Find(k);
    if (!m || m->is_null()) return false;
  }
  return true;
}

// Checks key sets alone, at the top level and in the nested objects; key order is free, and value
// types are left to the strict decoding in Verify.
bool canonicalFields(const json::Value& doc) {
  static const std::initializer_list<std::string_view> kTop = {"schema_version",
                                                               "product",
                                                               "channel",
                                                               "release_id",
                                                               "release_seq",
                                                               "version",
                                                               "file_version",
                                                               "architecture",
                                                               "published_at",
                                                               "expires_at",
                                                               "min_windows_build",
                                                               "management_protocol",
                                                               "vpn_protocol",
                                                               "package_url",
                                                               "package_size",
                                                               "package_sha256",
                                                               "files",
                                                               "publisher_cert_sha256",
                                                               "notes_ru",
                                                               "notes_en"};
  if (!exactObject(doc, kTop)) return false;
  // Find cannot return null here, because exactObject has just confirmed the key. The top-level
  // check must therefore stay first.
  if (!exactObject(*doc.Find("management_protocol"), {"min", "max"})) return false;
  if (!exactObject(*doc.Find("vpn_protocol"), {"min", "max"})) return false;
  const json::Value& files = *doc.Find("files");
  if (!files.is_array()) return false;
  for (const json::Value& f : files.Items()) {
    if (!exactObject(f, {"path", "size", "sha256"})) return false;
  }
  return true;
}

// A time written in UTC (offset zero) that is not the zero instant.
base::Result<base::Time> utcTime(std::string_view text) {
  base::Result<base::RFC3339Parsed> t = base::ParseRFC3339WithOffset(text);
  // A time with an offset such as +03:00 is refused even though it names a valid instant.
  if (!t || t->offset_minutes != 0 || t->time.IsZero()) return base::Fail(ErrSchema);
  return t->time;
}

}  // namespace

bool TrustPolicy::valid() const {
  if (public_key.size() != base::kEd25519PublicKeySize) return false;
  if (product != releaseinfo::kProduct) return false;
  if (channel != "stable" && channel != "development") return false;
  // The flag and the channel must agree both ways: a development flag on "stable" fails, and so
  // does "development" without the flag.
  if (development != (channel == "development")) return false;
  if (architecture != "amd64" && architecture != "arm64") return false;
  if (management_version <= 0 || vpn_version <= 0 || windows_build == 0) return false;
  // The feed's host is a plain DNS name or address: no "_" or "~".
  if (!base_url || base_url->scheme != "https" || base_url->has_userinfo || base_url->has_query ||
      base_url->has_fragment || base_url->escaped ||
      base_url->hostname.find_first_of("_~") != std::string::npos) {
    return false;
  }
  // The bare root is refused, so the feed must lie below a folder. The trailing "/" makes the
  // prefix test in permits end at a segment: "/feed/" does not match "/feedback/x.zip".
  const std::string& p = base_url->path;
  if (p.size() < 2 || !p.ends_with('/') || cleanPath(p) != p) return false;
  if (allowed_hosts.empty()) return false;
  // Presence is what counts, so even an empty pool is refused outside development.
  if (root_cas && !development) return false;
  return true;
}

bool TrustPolicy::permits(const base::HttpsUrl& u) const {
  if (!base_url || u.scheme != "https" || u.has_userinfo || u.has_query || u.has_fragment ||
      u.escaped) {
    return false;
  }
  if (u.host != base_url->host) return false;
  // The prefix alone is not enough: "/feed/../x.zip" starts with "/feed/" but cleans to "/x.zip",
  // so it differs from its clean form and is refused.
  if (!u.path.starts_with(base_url->path) || cleanPath(u.path) != u.path) return false;
  // The host must equal the feed's and also be listed here; a feed whose own host is not in the
  // list permits nothing.
  for (const std::string& h : allowed_hosts) {
    if (h == u.host) return true;
  }
  return false;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays usable.
const json::Table<ProtocolRange>& JsonFields(json::Tag<ProtocolRange>) {
  static const json::Table<ProtocolRange> table{
      json::Field("min", &ProtocolRange::min),
      json::Field("max", &ProtocolRange::max),
  };
  return table;
}

// These keys must match the set that canonicalFields demands of a files entry.
const json::Table<File>& JsonFields(json::Tag<File>) {
  static const json::Table<File> table{
      json::Field("path", &File::path),
      json::Field("size", &File::size),
      json::Field("sha256", &File::sha256),
  };
  return table;
}

// A field added here must go into kTop as well; otherwise canonicalFields refuses a descriptor
// that carries it.
const json::Table<Release>& JsonFields(json::Tag<Release>) {
  static const json::Table<Release> table{
      json::Field("schema_version", &Release::schema_version),
      json::Field("product", &Release::product),
      json::Field("channel", &Release::channel),
      json::Field("release_id", &Release::release_id),
      json::Field("release_seq", &Release::release_seq),
      json::Field("version", &Release::version),
      json::Field("file_version", &Release::file_version),
      json::Field("architecture", &Release::architecture),
      json::Field("published_at", &Release::published_at),
      json::Field("expires_at", &Release::expires_at),
      json::Field("min_windows_build", &Release::min_windows_build),
      json::Field("management_protocol", &Release::management_protocol),
      json::Field("vpn_protocol", &Release::vpn_protocol),
      json::Field("package_url", &Release::package_url),
      json::Field("package_size", &Release::package_size),
      json::Field("package_sha256", &Release::package_sha256),
      json::Field("files", &Release::files),
      json::Field("publisher_cert_sha256", &Release::publisher_cert_sha256),
      json::Field("notes_ru", &Release::notes_ru),
      json::Field("notes_en", &Release::notes_en),
  };
  return table;
}

// validInventory compares paths byte for byte, case included. Changing this list makes descriptors
// written for the old one fail with ErrSchema.
const std::vector<std::string>& Inventory() {
  static const std::vector<std::string> files = {"Quilo.exe",
                                                 "QuiloApp.exe",
                                                 "quilo-service.exe",
                                                 "QuiloMaintenance.exe",
                                                 "libcronet.dll",
                                                 "licenses/Quilo-LICENSE",
                                                 "licenses/Cronet-LICENSE",
                                                 "licenses/ThirdParty-LICENSES.txt"};
  return files;
}

bool ValidNotes(std::string_view notes) {
  // UTF-8 is checked first so that the byte scan can rely on it: a byte below 0x80 is a whole
  // character, and 0xC2 starts a two-byte one.
  if (notes.size() > 4096 || !base::ValidUTF8(notes)) return false;
  size_t i = 0;
  while (i < notes.size()) {
    const unsigned char c = static_cast<unsigned char>(notes[i]);
    // Carriage return is refused too, so notes with CR LF line ends do not pass.
    if (c < 0x20 && c != '\n' && c != '\t') return false;
    if (c == 0x7f) return false;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < notes.size()) {
      const unsigned char d = static_cast<unsigned char>(notes[i + 1]);
      // Other characters that start with C2 pass, such as U+00A9, written C2 A9.
      if (d >= 0x80 && d <= 0x9f) return false;
    }
    // Moving by one byte is enough, since continuation bytes, 0x80 to 0xBF, match none of the
    // tests above.
    ++i;
  }
  return true;
}

bool ValidReleaseID(std::string_view id) { return base::IsFileSafeId(id); }

base::Result<VerifiedRelease> Verify(std::string_view descriptor, std::string_view signature,
                                     base::Time check_time, const TrustPolicy& policy,
                                     uint64_t installed_seq) {
  if (descriptor.empty() || descriptor.size() > kMaxDescriptor) return base::Fail(ErrSchema);
  if (!policy.valid()) return base::Fail(ErrSchema);
  // Ed25519Verify returns an error value, so true means failure. Parsing comes later, so it sees
  // text that the policy's key has signed.
  if (base::Ed25519Verify(policy.public_key, descriptor, signature)) {
    return base::Fail(ErrSignature);
  }
  base::Result<json::Value> doc =
      json::Parse(descriptor, json::ParseOptions{.max_bytes = kMaxDescriptor, .unique_keys = true});
  if (!doc || !canonicalFields(*doc)) return base::Fail(ErrSchema);
  // The document is moved into the decoder; doc must not be read after this.
  base::Result<Release> decoded = json::FromValue<Release>(std::move(*doc), json::Mode::kStrict);
  if (!decoded) return base::Fail(ErrSchema);
  const Release& r = *decoded;
  if (r.schema_version != 1 || r.product != policy.product || r.channel != policy.channel) {
    return base::Fail(ErrSchema);
  }
  if (r.architecture != policy.architecture) return base::Fail(ErrArchitecture);
  const releaseinfo::Info identity{
      r.version,      r.file_version, r.release_seq, std::string(40, '0'),
      r.architecture, r.channel,      r.product,     "release descriptor"};
  if (releaseinfo::Validate(identity) || !ValidReleaseID(r.release_id)) {
    return base::Fail(ErrSchema);
  }
  // The id must follow from the other fields: sequence 7, version 1.2.0 and amd64 require
  // "7-1.2.0-amd64".
  if (r.release_id != std::to_string(r.release_seq) + "-" + r.version + "-" + r.architecture) {
    return base::Fail(ErrSchema);
  }
  // An equal sequence is refused as well: with 7 installed, 7 fails and 8 passes.
  if (installed_seq >= r.release_seq) return base::Fail(ErrDowngrade);
  base::Result<base::Time> published = utcTime(r.published_at);
  base::Result<base::Time> expires = utcTime(r.expires_at);
  if (!published || !expires) return base::Fail(ErrSchema);
  // A check time within 300 s of the end of time leaves no instant after it.
  base::Result<base::Time> latest = check_time.Add(std::chrono::seconds(300));
  // With a check time of 12:00:00, a release published at 12:05:00 passes and one at 12:05:01
  // fails. If the addition failed there is no upper bound to apply. Expiry must be strictly later
  // than publication.
  if ((latest && *published > *latest) || !(*expires > *published)) return base::Fail(ErrSchema);
  // The expiry instant itself already counts as expired.
  if (!(check_time < *expires)) return base::Fail(ErrExpired);
  for (const ProtocolRange& p : {r.management_protocol, r.vpn_protocol}) {
    if (p.min < 1 || p.min > p.max || p.max > 65535) return base::Fail(ErrSchema);
  }
  if (r.min_windows_build == 0) return base::Fail(ErrSchema);
  // Runs after the ranges are known to be well formed, so an impossible range is ErrSchema and not
  // ErrCompatibility. Both ends count: a range of 2 to 4 supports 2 and 4 but not 5.
  if (!r.management_protocol.supports(policy.management_version) ||
      !r.vpn_protocol.supports(policy.vpn_version) || policy.windows_build < r.min_windows_build) {
    return base::Fail(ErrCompatibility);
  }
  base::Result<base::HttpsUrl> package = base::ParseHttpsUrl(r.package_url);
  // The parse result is tested first, because the later conditions read the parsed URL. A URL
  // outside the policy gives ErrSchema like a malformed one.
  if (!package || !policy.permits(*package) || !package->path.ends_with(".zip") ||
      r.package_size < 1 || r.package_size > kMaxPackageSize ||
      !base::IsLowerHex(r.package_sha256, 64) || !base::IsLowerHex(r.publisher_cert_sha256, 64) ||
      !ValidNotes(r.notes_ru) || !ValidNotes(r.notes_en) || !validInventory(r.files)) {
    return base::Fail(ErrSchema);
  }
  VerifiedRelease v;
  // r refers to the object moved from here, so it must not be read below this line.
  v.release_ = std::move(*decoded);
  // Keeps the bytes that were signed, not a new encoding, so the stored signature still matches
  // them.
  v.json_ = std::string(descriptor);
  v.signature_ = std::string(signature);
  v.policy_ = policy.clone();
  v.valid_ = true;
  return v;
}

}  // namespace quilo::update
