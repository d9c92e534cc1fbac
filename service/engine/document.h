// Plan documents: the runnable tunnel configurations of one connection attempt.
//
// BuildPlan turns the device bootstrap and the recommendations into one Document per usable
// candidate, in candidate order. Each document carries the complete proxy-engine configuration,
// already proven by building and closing a throw-away engine instance, its expiry, the candidate
// it realises, the configuration revision, the companion server when one must run in front of
// the engine, and the server endpoints the traffic guard must permit. A document holds the
// server's credentials: no printed form of it shows any of its content.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/account/bootstrap.h"
#include "core/account/recommendations.h"
#include "core/autoconnect/candidates.h"
#include "service/engine/errors.h"
#include "service/server/server.h"
#include "service/trafficguard/guard.h"

namespace quilo::engine {

// A configuration longer than this is never put into a document.
inline constexpr size_t kMaxDocumentBytes = 1024 * 1024;

// The key under which the failed-start memory remembers a document. ok is false (and the bytes
// zero) when the document could not be encoded.
struct StartupKey {
  std::array<uint8_t, 32> bytes{};
  bool ok = false;
  friend bool operator==(const StartupKey&, const StartupKey&) = default;
};

// An immutable value, copied freely.
class Document {
 public:
  Document() = default;
  Document(const Document&) = default;
  Document(Document&&) noexcept = default;
  Document& operator=(const Document&) = default;
  Document& operator=(Document&&) noexcept = default;
  // The configuration holds the server's credentials: its bytes are wiped with the document.
  ~Document();

  const autoconnect::Candidate& Candidate() const { return candidate_; }
  // The instant after which the document must not be started.
  const base::Time& ExpiresAt() const { return expires_; }
  // The bootstrap's configuration revision at build time.
  int64_t Revision() const { return revision_; }
  // A copy of the server endpoints (one, or two for Shadowsocks 2022).
  std::vector<trafficguard::Endpoint> TransportEndpoints() const { return endpoints_; }
  // The proxy-engine configuration, for the engine instance that runs it.
  const std::string& Configuration() const { return raw_; }
  // The server the companion tunnel runs, when one must run in front of the engine.
  const std::optional<server::Server>& Companion() const { return companion_; }

  // SHA-256 over the candidate, the configuration and the companion: the same for two documents
  // that differ only in expiry or revision. Stable within one process.
  StartupKey StartupAttemptKey() const;

  static constexpr std::string_view kPrinted = "DesktopEngineDocument([redacted])";
  std::string String() const { return std::string(kPrinted); }
  std::string GoString() const { return std::string(kPrinted); }
  friend std::ostream& operator<<(std::ostream& os, const Document&) { return os << kPrinted; }
  // For test frameworks, which would otherwise dump the bytes of the record.
  friend void PrintTo(const Document&, std::ostream* os) { *os << kPrinted; }

 private:
  friend struct DocumentBuilder;

  std::string raw_;
  base::Time expires_;
  autoconnect::Candidate candidate_;
  int64_t revision_ = 0;
  std::optional<server::Server> companion_;
  std::vector<trafficguard::Endpoint> endpoints_;
};

// The plan for the platform "windows". The only error is ErrConfigurationRejected; on success
// there is at least one document. Reads the wall clock once.
base::Result<std::vector<Document>> BuildPlan(const account::Bootstrap& bootstrap,
                                              const account::Recommendations& recommendations,
                                              const autoconnect::Selection& selection,
                                              const std::vector<std::string>& supported_kinds);

// BuildPlan for a named platform: "windows" switches on the VMess cipher rule and the companion
// for VLESS over TCP with Reality.
base::Result<std::vector<Document>> buildPlanForPlatform(
    const account::Bootstrap& bootstrap, const account::Recommendations& recommendations,
    const autoconnect::Selection& selection, const std::vector<std::string>& supported_kinds,
    std::string_view platform);

// The same at a given instant, for tests and benchmarks.
base::Result<std::vector<Document>> buildPlanAt(
    const account::Bootstrap& bootstrap, const account::Recommendations& recommendations,
    const autoconnect::Selection& selection, const std::vector<std::string>& supported_kinds,
    std::string_view platform, const base::Time& now);

// The profile kind of a parsed server, or "" when it matches none of the 17 kinds.
std::string normalizedKind(const server::Server& s);

}  // namespace quilo::engine
