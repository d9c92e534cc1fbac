// The origin selector: the list of usable account origins (built-in, or from the fetched catalog
// "client-endpoints.json") and the one to try first, found by racing a probe against every
// candidate. One lock guards it and is held across a whole race, so concurrent requests that need
// a choice wait for one race instead of starting their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/task_group.h"
#include "core/http/http.h"

namespace quilo::account {

inline constexpr size_t kMaxCatalog = 16384;
inline constexpr std::chrono::milliseconds kCatalogRaceLimit{1500};
inline constexpr std::chrono::seconds kCapabilityRaceLimit{3};
inline constexpr std::chrono::seconds kSelectorTimeout{3};
inline constexpr std::chrono::seconds kPreferredLife{300};
inline constexpr std::chrono::seconds kRefreshWithoutCatalog{600};
inline constexpr std::string_view kCatalogPath = "/client-endpoints.json";
inline constexpr std::string_view kCapabilitiesPath = "/api/mobile/v1/capabilities";

struct OriginCatalog {
  int schema = 0;
  int64_t version = 0;
  int64_t refresh = 0;  // seconds a fetched catalog stays fresh
  std::vector<std::string> origins;
};
const json::Table<OriginCatalog>& JsonFields(json::Tag<OriginCatalog>);

// Strict: at most 16 KiB, one object, no unknown keys, every rule of the document held.
base::Result<OriginCatalog> parseOriginCatalog(std::string_view bytes);

// The desktop app's catalog cache: the user's cache folder (<home>/.cache) +
// "/Quilo/client-endpoints.json"; "" when the user has no such folder. The service keeps none.
std::string accountCatalogCache();

class OriginSelector {
 public:
  // Reads the cache file (when it is there, valid and safely held) as the catalog in force.
  OriginSelector(http::Client http, std::string cache_file, base::Clock& clock);
  // Waits for probes of earlier races that are still winding down.
  ~OriginSelector();
  OriginSelector(const OriginSelector&) = delete;
  OriginSelector& operator=(const OriginSelector&) = delete;

  // The origin to try first (races when the choice is stale or mail is set).
  base::Result<std::string> choose(const base::Context& ctx, bool mail = false);
  // The chosen origin, then the other current origins in catalog order.
  base::Result<std::vector<std::string>> requestOrigins(const base::Context& ctx, bool mail);
  void requestFailed();
  void answered(std::string_view origin);

  // The current origins (catalog, else the default list), read under the lock.
  std::vector<std::string> currentOrigins();
  // Fetches the catalog when it is due (under the lock; failures keep the catalog in force).
  void refreshCatalog(const base::Context& ctx);

 private:
  friend struct ClientTestAccess;

  struct RaceResult {
    std::string origin;
    std::string data;
  };
  // Probes every origin at once; the first good answer wins.
  base::Result<RaceResult> race(const base::Context& ctx, const std::vector<std::string>& origins,
                                std::string_view path, std::chrono::nanoseconds limit,
                                bool catalog_mode, int64_t held_version);

  const std::vector<std::string>& currentLocked() const;
  std::vector<std::string> mailCandidatesLocked(bool mail) const;
  void refreshCatalogLocked(const base::Context& ctx);
  base::Result<std::string> chooseLocked(const base::Context& ctx, bool mail);
  std::optional<OriginCatalog> readCache() const;
  void writeCache(std::string_view bytes) const;

  const http::Client http_;
  const std::string cache_file_;
  base::Clock& clock_;

  std::mutex mu_;  // held across a whole race
  std::optional<OriginCatalog> catalog_;
  std::optional<base::MonoTime> checked_;   // last catalog fetch attempt
  std::optional<base::MonoTime> selected_;  // when preferred_ was last chosen or confirmed
  std::string preferred_;

  base::TaskGroup tasks_;  // the probes; a race returns before its losers have finished
};

}  // namespace quilo::account
