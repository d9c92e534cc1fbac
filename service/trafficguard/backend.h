// The firewall backend of the traffic guard: a fixed set of filtering objects (provider,
// sublayer, four persistent block filters, the stop-pending marker) and the permit filters of
// the current exception set, which live in a dynamic session of their own. The object keys and
// names are the system's external form: a later run finds its objects by them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "platform/wfp/engine.h"

namespace quilo::trafficguard {

inline const base::Error ErrGenerationRejected =
    base::Error::New("traffic protection generation rejected");
inline const base::Error ErrProtectionUnavailable =
    base::Error::New("system traffic protection unavailable");
inline const base::Error ErrPolicyRejected = base::Error::New("traffic protection policy rejected");

// An IP address with a port; an invalid (default) address means "none".
struct AddrPort {
  base::IpAddress address;
  uint16_t port = 0;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// One scoped exception. Three shapes exist: loopback (loopback only), interface (interface_luid
// only) and own-process endpoint (own_process, a valid endpoint, protocol 6 or 17).
struct Permit {
  bool own_process = false;
  AddrPort endpoint;
  uint8_t protocol = 0;
  uint64_t interface_luid = 0;
  bool loopback = false;
  friend bool operator==(const Permit&, const Permit&) = default;
};

// What the guard asks of the firewall. The guard calls it under its own lock, one call at a
// time. Errors are the platform's own; the guard turns every one of them into
// ErrProtectionUnavailable.
class Backend {
 public:
  virtual ~Backend() = default;
  // Whether the block (or the stop marker) is among the guard's persistent objects; the guard
  // reads it once, at creation.
  virtual base::Result<bool> Blocked() = 0;
  // Whether the stop marker is present; read at creation when the block is.
  virtual base::Result<bool> StopRequested() = 0;
  // Makes the persistent block complete: adds whatever is missing of the provider, the sublayer
  // and the four block filters, and refuses (ErrPolicyRejected) one that exists with other
  // properties, which it never repairs.
  virtual base::Error Block() = 0;
  // Makes permits the whole exception set, replacing the previous set in one change; on a
  // failure before that change the previous set stays in force.
  virtual base::Error Replace(const std::vector<Permit>& permits) = 0;
  // Adds the stop marker unless it is there.
  virtual base::Error RequestStop() = 0;
  // Removes the stop marker if it is there.
  virtual base::Error ClearStop() = 0;
  // Removes the exceptions, the block and the marker (ErrProtectionUnavailable when any of the
  // guard's filters is left afterwards).
  virtual base::Error Release() = 0;
  // Ends the backend's sessions: the exceptions go, the persistent objects stay. Only Close may
  // follow.
  virtual base::Error Close() = 0;
};

// A key written as 8-4-4-4-12 hex digits, made at compile time.
consteval wfp::Guid GuidLiteral(const char (&text)[37]) {
  wfp::Guid g{};
  int n = 0;
  for (int i = 0; i < 36; ++i) {
    if (text[i] == '-') continue;
    g.bytes[n / 2] = static_cast<uint8_t>(g.bytes[n / 2] << 4 | base::HexDigitValue(text[i]));
    ++n;
  }
  return g;
}

// The fixed objects.
inline constexpr wfp::Guid kProviderKey = GuidLiteral("601be694-525c-43e8-98b6-93d67739f4b1");
inline constexpr wfp::Guid kSublayerKey = GuidLiteral("2c85e24f-6c6f-48e6-af64-b9ad225da43b");
inline constexpr wfp::Guid kStopMarkerKey = GuidLiteral("641e1971-5966-4a81-8365-9386e31b2afe");
// The block filter of layer position i (0 to 3): the same key with the last byte i + 1.
inline constexpr wfp::Guid BlockFilterKey(int position) {
  wfp::Guid g = GuidLiteral("641e1971-5966-4a81-8365-9386e31b2a00");
  g.bytes[15] = static_cast<uint8_t>(position + 1);
  return g;
}
// The layer of each position: even IPv4, odd IPv6; outbound first.
inline constexpr wfp::Layer kLayerTable[4] = {
    wfp::Layer::kAleAuthConnectV4, wfp::Layer::kAleAuthConnectV6,
    wfp::Layer::kAleAuthRecvAcceptV4, wfp::Layer::kAleAuthRecvAcceptV6};

inline constexpr char kPersistentSessionName[] = "Quilo persistent traffic protection";
inline constexpr char kPermitSessionName[] = "Quilo current tunnel exceptions";
inline constexpr char kProviderName[] = "Quilo traffic protection";
inline constexpr char kSublayerName[] = "Quilo traffic protection";
inline constexpr char kBlockFilterName[] = "Quilo block unprotected traffic";
inline constexpr char kStopMarkerName[] = "Quilo explicit Stop pending";
inline constexpr char kPermitFilterName[] = "Quilo scoped tunnel exception";
inline constexpr uint64_t kPermitWeight = 100;
inline constexpr uint64_t kBlockWeight = 1;
inline constexpr uint64_t kStopMarkerWeight = 0;
inline constexpr uint16_t kSublayerWeight = 0xFFFF;

// The filter conditions of a permit on one layer position: nothing when the permit does not
// apply there, ErrPolicyRejected for a shape other than the three.
base::Result<std::optional<std::vector<wfp::Condition>>> permitConditions(
    const Permit& p, int position, const std::string& app_id);

struct BackendConfig {
  wfp::Machine machine;
  // The program whose sockets the own-process permits cover; empty: the running program.
  std::string program_path;
};

// The backend over the filtering platform. The fixed objects live in a persistent session; each
// exception set is added to a new dynamic session in one transaction, and the previous set's
// session is closed after the commit, so the platform removes its filters (and would, too, if
// the service ended).
class WindowsBackend final : public Backend {
 public:
  base::Result<bool> Blocked() override;
  base::Result<bool> StopRequested() override;
  base::Error Block() override;
  base::Error Replace(const std::vector<Permit>& permits) override;
  base::Error RequestStop() override;
  base::Error ClearStop() override;
  base::Error Release() override;
  base::Error Close() override;

  // The app id that the own-process permits name.
  const std::string& app_id() const { return app_id_; }

 private:
  friend base::Result<std::unique_ptr<WindowsBackend>> newWindowsBackend(BackendConfig config);
  explicit WindowsBackend(BackendConfig config) : config_(std::move(config)) {}

  base::Result<std::vector<wfp::Filter>> ownRules();
  base::Result<std::unique_ptr<wfp::Session>> openSession(bool dynamic);

  BackendConfig config_;
  std::unique_ptr<wfp::Session> persistent_;
  std::unique_ptr<wfp::Session> dynamic_;
  std::string app_id_;
};

// Opens the persistent session and learns the program's app id.
base::Result<std::unique_ptr<WindowsBackend>> newWindowsBackend(BackendConfig config);

}  // namespace quilo::trafficguard
