/*
 * Registers, lists and revokes an account's devices over the API, and holds the JSON tables and
 * checks those calls share. Each call first checks its arguments, so a bad token or id is refused
 * before anything is sent, and then judges the answer. Register and Devices pass each device they
 * return through validDevice, while Revoke goes by the status alone. Register keeps the raw body
 * until the status tells which of two shapes to decode, and wipes that copy on every way out.
 */
#include "core/account/devices.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/scope_guard.h"
#include "base/unicode.h"
#include "core/account/checks.h"
#include "core/account/client.h"
#include "core/account/jsonfields.h"
#include "core/account/wire.h"

namespace quilo::account {
namespace {

constexpr std::string_view kDevicesPath = "/api/mobile/v1/devices";

// The match is exact and case-sensitive, so "iOS" does not pass for "ios".
template <size_t N>
bool oneOf(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool validLabel(std::string_view label) {
  // The encoding is checked first, since trimming and counting need well-formed text. The trimmed
  // form is only tested for being empty: a label with outer spaces is accepted and sent as given,
  // and those spaces count towards the limit.
  return base::ValidUTF8(label) && !base::TrimUnicodeSpace(label).empty() &&
         base::CountCodePoints(label) <= kMaxDeviceLabel;
}

struct RegisterBody {
  DesktopPlatform platform = DesktopPlatform::kWindows;
  std::string install_id;
  std::string label;
};
// The table's order is the order of the members on the wire; the tests compare the body as whole
// text, so moving a row changes what they see.
const json::Table<RegisterBody>& JsonFields(json::Tag<RegisterBody>) {
  static const json::Table<RegisterBody> table{
      json::Field("platform", &RegisterBody::platform),
      json::Field("install_id", &RegisterBody::install_id),
      json::Field("label", &RegisterBody::label),
  };
  return table;
}

// The answer to a first registration (201).
struct IssuedDevice {
  Device device;
  base::Secret device_token;
};
const json::Table<IssuedDevice>& JsonFields(json::Tag<IssuedDevice>) {
  static const json::Table<IssuedDevice> table{
      json::Field("device", &IssuedDevice::device, kAnswer),
      json::Field("device_token", &IssuedDevice::device_token, kAnswer),
  };
  return table;
}

struct DeviceList {
  std::optional<std::vector<Device>> devices;  // absent or null is refused
};
const json::Table<DeviceList>& JsonFields(json::Tag<DeviceList>) {
  static const json::Table<DeviceList> table{
      json::Field("devices", &DeviceList::devices, kAnswer),
  };
  return table;
}

// Whether an object answer has a member named key (in any letter case, as the lenient decoder
// would match it), whatever its value.
bool hasKey(std::string_view body, std::string_view key) {
  auto doc = json::Parse(body, kMaxAnswer);
  // False means "no such member" and also "not a readable object". The caller still has to decode
  // the same text as a device after a false.
  if (!doc) return false;
  // The parsed tree may hold a token the server sent, so it is wiped on each return from here on,
  // including the one inside the loop. The guard follows the null check because it dereferences
  // doc.
  base::ScopeGuard wipe_doc([&doc] { wipeJson(*doc); });
  if (!doc->is_object()) return false;
  for (const json::Member& m : doc->Members()) {
    if (base::EqualFold(m.key, key)) return true;
  }
  return false;
}

}  // namespace

const json::Table<Device>& JsonFields(json::Tag<Device>) {
  static const json::Table<Device> table{
      json::Field("id", &Device::id, kAnswer),
      json::Field("label", &Device::label, kAnswer),
      json::Field("platform", &Device::platform, kAnswer),
      json::Field("status", &Device::status, kAnswer),
      json::Field("config_revision", &Device::config_revision, kAnswer),
      TimeField("created_at", &Device::created_at),
      OptionalTimeField("last_seen_at", &Device::last_seen_at),
      OptionalTimeField("revoked_at", &Device::revoked_at),
  };
  return table;
}

bool validDevice(const Device& d) {
  static constexpr std::array<std::string_view, 6> kPlatforms = {"ios",   "android", "browser",
                                                                 "macos", "windows", "linux"};
  static constexpr std::array<std::string_view, 3> kStatuses = {"provisioning", "active",
                                                                "revoked"};
  // A revoked device passes, because a list may contain one; Register refuses that status itself.
  // A config_revision left at its default of 0 is refused here.
  return validID(d.id) && validLabel(d.label) && oneOf(d.platform, kPlatforms) &&
         oneOf(d.status, kStatuses) && d.config_revision > 0 && !d.created_at.IsZero();
}

// Searches the same table that JsonEnum hands out, so the text checked and the text encoded agree.
// A value cast from outside the enum, such as 7, matches no row.
std::string_view DesktopPlatformText(DesktopPlatform p) {
  for (const auto& e : kDesktopPlatformTexts) {
    if (e.value == p) return e.text;
  }
  return {};
}

base::Result<Registration> Client::Register(const base::Context& ctx,
                                            const base::Secret& access_token,
                                            DesktopPlatform platform, std::string_view install_id,
                                            std::string_view label,
                                            const base::Secret& device_token) const {
  if (!validSecret(access_token)) return base::Fail(ErrInvalidCredentials);
  // An empty device token is allowed and means a first registration; one that is present must be
  // well formed.
  if (!device_token.empty() && !validSecret(device_token)) {
    return base::Fail(ErrInvalidCredentials);
  }
  const std::string_view platform_text = DesktopPlatformText(platform);
  if (platform_text.empty() || !validID(install_id) || !validLabel(label)) {
    return base::Fail(ErrInvalidResponse);
  }
  auto body = json::Encode(RegisterBody{platform, std::string(install_id), std::string(label)});
  if (!body) return base::Fail(ErrInvalidResponse);

  // The body is kept undecoded until the status says which form it has; a 201 holds the new
  // device token.
  std::string answer;
  // Set up before the request, so that a body already captured is wiped even when the request then
  // fails.
  base::ScopeGuard wipe_answer([&answer] { base::Wipe(answer); });
  // Accepts whatever text it gets, so malformed JSON is only found by the decoding below. The text
  // is copied because it is used after request has returned.
  Decoder keep = [&answer](std::string_view text) -> base::Error {
    answer.assign(text);
    return {};
  };
  // The else branch below takes every status but 201 as 200, so a status added to this set needs a
  // branch of its own.
  Outcome got = request(ctx, "POST", kDevicesPath, access_token, device_token, false, *body, keep,
                        {200, 201});
  if (got.err) return base::Fail(got.err);

  Registration r;
  if (got.status == 201) {
    auto issued = json::DecodeLenient<IssuedDevice>(answer, kMaxAnswer);
    if (!issued || !validSecret(issued->device_token)) return base::Fail(ErrInvalidResponse);
    r.device = std::move(issued->device);
    r.token = std::move(issued->device_token);
    r.newly_issued = true;
  } else {
    // The device was registered already and keeps the token it sent; an answer that hands out
    // a token here, or one to a client that sent none, is not believed.
    if (device_token.empty() || hasKey(answer, "device_token")) {
      return base::Fail(ErrInvalidResponse);
    }
    auto device = json::DecodeLenient<Device>(answer, kMaxAnswer);
    if (!device) return base::Fail(ErrInvalidResponse);
    r.device = std::move(*device);
    r.token = device_token;
  }
  // Both forms end here. The platform must be the one asked for: "android" is a valid device but
  // not the answer to a kWindows registration. The label is not compared with the one sent.
  if (!validDevice(r.device) || r.device.platform != platform_text ||
      r.device.status == "revoked") {
    return base::Fail(ErrInvalidResponse);
  }
  return r;
}

base::Result<std::vector<Device>> Client::Devices(const base::Context& ctx,
                                                  const base::Secret& access_token) const {
  if (!validSecret(access_token)) return base::Fail(ErrInvalidCredentials);
  DeviceList list;
  Outcome got =
      request(ctx, "GET", kDevicesPath, access_token, {}, false, std::nullopt, into(list), {200});
  if (got.err) return base::Fail(got.err);
  // An empty array sets devices and is a valid answer.
  if (!list.devices) return base::Fail(ErrInvalidResponse);
  // The views point into the strings of list.devices, so the vector must not change while ids is
  // in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(list.devices->size());
  for (const Device& d : *list.devices) {
    // One bad or repeated device refuses the whole list; no partial list is returned.
    if (!validDevice(d) || !ids.insert(d.id).second) return base::Fail(ErrInvalidResponse);
  }
  return std::move(*list.devices);
}

base::Error Client::Revoke(const base::Context& ctx, const base::Secret& access_token,
                           std::string_view device_id) const {
  if (!validSecret(access_token)) return ErrInvalidCredentials;
  if (!validID(device_id)) return ErrInvalidResponse;
  // Sent to the client's own origin only, with no other header: a revocation is never moved to
  // another origin.
  http::Request req;
  req.method = "DELETE";
  // The id goes into the path unescaped; validID has already refused anything but the canonical
  // form.
  req.url = origin_ + std::string(kDevicesPath) + "/" + std::string(device_id);
  req.max_body = kMaxAnswer;
  // Room for both headers at once keeps the list from growing, which could leave the token's old
  // storage behind unwiped.
  req.headers.reserve(2);
  addSecretHeader(req, "Authorization", "Bearer ", access_token);
  req.headers.push_back({"Accept", "application/json"});
  auto answer = http_.Do(ctx, req);
  // Done before the result is looked at, so the token is wiped after a failure too.
  wipeRequest(req);
  if (!answer) {
    if (base::Is(answer.error(), http::ErrBadRequest)) return ErrUnreachable;
    // A cancelled or expired context is reported as such, not as an unreachable origin.
    if (base::Error err = ctx.Err()) return err;
    return ErrUnreachable;
  }
  wipeResponse(*answer);
  // Only 204 is success. Any other status, even 200, becomes a refusal that carries the status and
  // nothing from the body.
  if (answer->status == 204) return {};
  APIError refusal;
  refusal.status = answer->status;
  return refusal.AsError();
}

}  // namespace quilo::account
