/*
 * Settles which account origin a request tries first and which others follow. Each choice first
 * refreshes the catalog if that is due, then reuses the remembered origin or races capability
 * probes over the current list. The public methods take mu_ and the helpers named Locked rely on
 * it being held, so the catalog, the choice and their two timestamps change together. A fetched
 * catalog goes into force in memory and to the cache file, from which the next selector starts.
 */
#include "core/account/selector.h"

#include <algorithm>
#include <memory>

#include "base/files.h"
#include "core/account/errors.h"
#include "core/account/origins.h"
#include "core/account/race.h"
#include "platform/paths/user.h"

namespace quilo::account {
namespace {

// Past this limit a double can no longer tell neighbouring integers apart: 2^53 and 2^53 + 1
// become equal.
constexpr int64_t kMaxCatalogVersion = 9007199254740991;  // 2^53 - 1

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The part of a capabilities answer a probe looks at.
struct CapabilityProbe {
  // Stays empty when the key is missing or null, and race() then refuses the answer; false still
  // counts as good, since presence alone is tested.
  std::optional<bool> email_password;
};
const json::Table<CapabilityProbe>& JsonFields(json::Tag<CapabilityProbe>) {
  static const json::Table<CapabilityProbe> table{
      json::Field("email_password", &CapabilityProbe::email_password, json::kNullable),
  };
  return table;
}

}  // namespace

const json::Table<OriginCatalog>& JsonFields(json::Tag<OriginCatalog>) {
  static const json::Table<OriginCatalog> table{
      json::Field("schema", &OriginCatalog::schema),
      json::Field("version", &OriginCatalog::version),
      json::Field("refresh_seconds", &OriginCatalog::refresh),
      json::Field("origins", &OriginCatalog::origins),
  };
  return table;
}

base::Result<OriginCatalog> parseOriginCatalog(std::string_view bytes) {
  if (bytes.size() > kMaxCatalog) return base::Fail(ErrInvalidResponse);
  auto catalog =
      json::DecodeStrict<OriginCatalog>(bytes, kMaxCatalog, {.error = ErrInvalidResponse});
  if (!catalog) return base::Fail(catalog.error());
  const OriginCatalog& c = *catalog;
  // Both ends of each range are allowed. Requiring at least one origin means a catalog in force
  // never gives currentLocked() an empty list.
  if (c.schema != 1 || c.version < 1 || c.version > kMaxCatalogVersion || c.refresh < 60 ||
      c.refresh > 3600 || c.origins.empty() || c.origins.size() > 16) {
    return base::Fail(ErrInvalidResponse);
  }
  for (size_t i = 0; i < c.origins.size(); ++i) {
    if (!validCatalogOrigin(c.origins[i])) return base::Fail(ErrInvalidResponse);
    // Comparing with earlier entries is enough to find a repeat; 16 origins take at most 120
    // comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (c.origins[j] == c.origins[i]) return base::Fail(ErrInvalidResponse);
    }
  }
  return catalog;
}

std::string accountCatalogCache() {
  base::Result<std::string> folder = paths::UserCacheFolder();
  // An empty path makes readCache() and writeCache() return at once, so the selector works without
  // a cache.
  if (!folder) return {};
  return *folder + "/Quilo/client-endpoints.json";
}

OriginSelector::OriginSelector(http::Client http, std::string cache_file, base::Clock& clock)
    : http_(std::move(http)), cache_file_(std::move(cache_file)), clock_(clock) {
  // selected_ stays empty, so this origin is not yet a choice and the first choose() still races.
  preferred_ = defaultCatalogOrigins().front();
  // checked_ is left empty, so even a catalog read here is followed by a fetch on the first
  // choice.
  catalog_ = readCache();
}

// The cache is believed only as it is written: a folder and a file of this process's user that
// no one else can write, reached without following a link. Anything else (missing, unreadable,
// linked, someone else's, open to writers, oversized, invalid) is simply not used.
std::optional<OriginCatalog> OriginSelector::readCache() const {
  if (cache_file_.empty() || cache_file_ == "/" || base::CheckPathSyntax(cache_file_)) return {};
  // The write bits of group and others: mode 0755 has neither, while 0775 has 020 and is refused.
  constexpr uint32_t kWritableByOthers = 022;
  auto folder = base::OpenFolder(base::ParentPath(cache_file_));
  if (!folder || base::CheckOwnerAndMode(*folder, kWritableByOthers)) return {};
  // Opened through the folder descriptor just checked, so a path changed in the meantime cannot
  // lead to another folder.
  auto file = base::OpenFileBeneath(*folder, base::BaseName(cache_file_));
  if (!file || base::CheckOwnerAndMode(*file, kWritableByOthers)) return {};
  auto bytes = base::ReadFdCapped(file->get(), kMaxCatalog);
  if (!bytes) return {};
  auto catalog = parseOriginCatalog(*bytes);
  if (!catalog) return {};
  return std::move(*catalog);
}

OriginSelector::~OriginSelector() {
  // A destructor's body runs before the members are destroyed, so the wait ends while they still
  // exist.
  tasks_.Close();
  tasks_.Wait();
}

const std::vector<std::string>& OriginSelector::currentLocked() const {
  // The reference may point into catalog_, so it holds only under mu_ and until a refresh replaces
  // the catalog.
  return catalog_ ? catalog_->origins : defaultCatalogOrigins();
}

std::vector<std::string> OriginSelector::currentOrigins() {
  std::lock_guard lock(mu_);
  return currentLocked();
}

std::vector<std::string> OriginSelector::mailCandidatesLocked(bool mail) const {
  std::vector<std::string> out;
  for (const std::string& o : currentLocked()) {
    // A catalog that lists just the control origin leaves a mail request with an empty list, which
    // chooseLocked() reports as ErrUnreachable.
    if (mail && o == controlOrigin()) continue;
    out.push_back(o);
  }
  return out;
}

base::Result<OriginSelector::RaceResult> OriginSelector::race(
    const base::Context& ctx, const std::vector<std::string>& origins, std::string_view path,
    std::chrono::nanoseconds limit, bool catalog_mode, int64_t held_version) {
  // The probe owns copies of the client and the path, because losing probes can outlive this call
  // and the view passed in.
  auto won = RaceOrigins<std::string>(
      ctx, clock_, tasks_, origins, limit,
      [http = http_, path = std::string(path), catalog_mode, held_version](
          const base::Context& race_ctx, const std::string& origin) -> base::Result<std::string> {
        http::Request request;
        request.method = "GET";
        request.url = origin + path;
        request.headers = {{"Cache-Control", "no-store"}};
        request.max_body = kMaxCatalog;
        auto answer = http.Do(race_ctx, request);
        if (!answer || answer->status != 200 || answer->truncated) {
          return base::Fail(ErrInvalidResponse);
        }
        bool good = false;
        if (catalog_mode) {
          auto catalog = parseOriginCatalog(answer->body);
          // An equal version is good enough: with 7 held, 6 loses and 7 or 8 can win.
          good = catalog && catalog->version >= held_version;
        } else {
          auto probe = json::DecodeLenient<CapabilityProbe>(answer->body, kMaxCatalog);
          good = probe && probe->email_password.has_value();
        }
        if (!good || answer->body.empty()) return base::Fail(ErrInvalidResponse);
        return std::move(answer->body);
      });
  if (!won) return base::Fail(won.error());
  return RaceResult{std::move(won->origin), std::move(won->value)};
}

void OriginSelector::refreshCatalogLocked(const base::Context& ctx) {
  base::MonoTime now = clock_.Monotonic();
  std::chrono::seconds fresh =
      catalog_ ? std::chrono::seconds(catalog_->refresh) : kRefreshWithoutCatalog;
  // At exactly the refresh age the catalog still counts as fresh: with 600 seconds, a fetch comes
  // after 600, not at it.
  if (checked_ && now - *checked_ <= fresh) return;
  std::vector<std::string> candidates = currentLocked();
  // The built-in origins are asked too, so a catalog whose own origins have all stopped answering
  // can still be replaced.
  for (const std::string& o : defaultCatalogOrigins()) {
    if (!Contains(candidates, o)) candidates.push_back(o);
  }
  auto won = race(ctx, candidates, kCatalogPath, kCatalogRaceLimit, true,
                  catalog_ ? catalog_->version : 0);
  // Set whether or not the race was won, so a failed fetch also waits out the full period before
  // the next try.
  checked_ = now;
  if (!won) return;
  auto catalog = parseOriginCatalog(won->data);
  if (!catalog) return;
  catalog_ = std::move(*catalog);
  // The remembered origin may be absent from the new list, so the next step has to race again,
  // even if the version is unchanged.
  selected_.reset();
  writeCache(won->data);
}

// The cache is only ever replaced by a new file made exclusively in a folder that belongs to this
// process's user and is closed to others; no link on the way is followed, and the file is made
// through the folder that was checked, not by a second walk of its path. Failures are silent:
// the catalog in memory is used either way.
void OriginSelector::writeCache(std::string_view bytes) const {
  if (cache_file_.empty() || cache_file_ == "/") return;
  if (base::CheckPathSyntax(cache_file_)) return;
  auto folder = base::EnsurePrivateFolder(base::ParentPath(cache_file_), 0700);
  if (!folder) return;
  (void)base::AtomicWriteAt(*folder, base::BaseName(cache_file_), bytes, 0600);
}

base::Result<std::string> OriginSelector::chooseLocked(const base::Context& ctx, bool mail) {
  refreshCatalogLocked(ctx);
  // The refresh swallows its failures, so a context that ended during it is noticed here.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  base::MonoTime now = clock_.Monotonic();
  // The life is strict: a choice is reused at 299 seconds and raced again at 300. Mail never
  // reuses it, as it may be the control origin.
  if (!mail && selected_ && now - *selected_ < kPreferredLife &&
      Contains(currentLocked(), preferred_)) {
    return preferred_;
  }
  std::vector<std::string> candidates = mailCandidatesLocked(mail);
  if (candidates.empty()) return base::Fail(ErrUnreachable);
  auto won = race(ctx, candidates, kCapabilitiesPath, kCapabilityRaceLimit, false, 0);
  if (!won) return base::Fail(won.error());
  // A mail race sets this too, so ordinary requests then reuse its winner.
  preferred_ = won->origin;
  selected_ = clock_.Monotonic();
  return preferred_;
}

void OriginSelector::refreshCatalog(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  refreshCatalogLocked(ctx);
}

base::Result<std::string> OriginSelector::choose(const base::Context& ctx, bool mail) {
  std::lock_guard lock(mu_);
  return chooseLocked(ctx, mail);
}

base::Result<std::vector<std::string>> OriginSelector::requestOrigins(const base::Context& ctx,
                                                                      bool mail) {
  // One hold of the lock covers the choice and the list, so both come from the same catalog.
  std::lock_guard lock(mu_);
  auto chosen = chooseLocked(ctx, mail);
  if (!chosen) return base::Fail(chosen.error());
  std::vector<std::string> out{*chosen};
  for (std::string& o : mailCandidatesLocked(mail)) {
    if (o != *chosen) out.push_back(std::move(o));
  }
  return out;
}

void OriginSelector::requestFailed() {
  std::lock_guard lock(mu_);
  // preferred_ keeps its value; without a time it is not reused, and the next choice races.
  selected_.reset();
}

void OriginSelector::answered(std::string_view origin) {
  std::lock_guard lock(mu_);
  // A late answer from an origin that a newer catalog dropped must not make it preferred again.
  if (!Contains(currentLocked(), origin)) return;
  preferred_ = std::string(origin);
  // Each answer restarts the 300 seconds, so an origin in steady use is not raced again for its
  // age.
  selected_ = clock_.Monotonic();
}

}  // namespace quilo::account
