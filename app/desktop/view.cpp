/*
 * Assembles the record the page paints from and turns it into JSON text. Desktop::View copies the
 * shell's own fields under mu_, releases the lock, then reads the preferences store and the
 * controller; copyAccount and project spread the controller's snapshot over the record. A source
 * that does not exist yet leaves its fields at the record's defaults. EncodeView writes whatever
 * the View field table lists, in the table's order.
 */
#include "app/desktop/view.h"

#include <utility>

#include "app/desktop/desktop.h"
#include "app/desktop/diagnostics.h"

namespace quilo::desktop {
namespace {

// The traffic summary under the page's keys.
struct TrafficJson {
  session::TrafficKind kind = session::TrafficKind::kUnlimited;
  int64_t limit_bytes = 0;
  int64_t remaining_bytes = 0;
  bool stale = false;
};
const json::Table<TrafficJson>& JsonFields(json::Tag<TrafficJson>) {
  static const json::Table<TrafficJson> table{
      json::Field("kind", &TrafficJson::kind),
      json::Field("limitBytes", &TrafficJson::limit_bytes),
      json::Field("remainingBytes", &TrafficJson::remaining_bytes),
      json::Field("stale", &TrafficJson::stale),
  };
  return table;
}

// A list field written as null when empty.
template <class X>
json::FieldDef<View> NullableList(std::string name, std::vector<X> View::*member) {
  // The member pointer is captured by value, so both closures stay valid after this function
  // returns.
  return json::Accessor<View>(
      std::move(name),
      [member](const View& v) -> std::optional<std::vector<X>> {
        // No value here becomes null in the text: no countries give "countries":null, while {"DE"}
        // gives ["DE"].
        if ((v.*member).empty()) return std::nullopt;
        return v.*member;
      },
      [member](View& v, std::optional<std::vector<X>> items) {
        // Null reads back as an empty vector, so an empty list survives writing and reading.
        v.*member = items ? std::move(*items) : std::vector<X>{};
      });
}

json::FieldDef<View> TrafficField() {
  return json::Accessor<View>(
      "traffic",
      [](const View& v) -> std::optional<TrafficJson> {
        // Together with kOmitEmpty this drops the whole "traffic" key, unlike the lists, whose key
        // stays with null.
        if (!v.traffic) return std::nullopt;
        return TrafficJson{v.traffic->kind, v.traffic->limit_bytes, v.traffic->remaining_bytes,
                           v.traffic->stale};
      },
      [](View& v, std::optional<TrafficJson> t) {
        if (!t) return v.traffic.reset();
        v.traffic = session::TrafficSummary{t->kind, t->limit_bytes, t->remaining_bytes, t->stale};
      },
      json::kOmitEmpty);
}

// The connection part of a view: the service's state only while confirmed; the countries only
// without a pending recovery, the connected one only while protected without a cleanup failure,
// the map origin only while the user allows it.
void project(const application::ConnectionSnapshot& c, bool map_origin, View& v) {
  // Set before either return below, so the page can tell an unconfirmed service or a pending
  // recovery from an idle one.
  v.confirmed = c.confirmed;
  v.recovery = c.recovery_required;
  // Leaving here keeps the defaults: connection "unknown", an empty epoch, generation 0.
  if (!c.confirmed) return;
  const control::Snapshot& s = c.state;
  v.connection = std::string(json::EnumName(s.phase));
  v.connection_busy = s.busy;
  v.traffic_blocked = s.traffic_blocked;
  v.cleanup_failed = s.cleanup_failed;
  v.epoch = s.epoch;
  v.generation = s.generation;
  v.connection_failure_code = diagnosticConnectionCode(s.failure_code.text());
  if (c.recovery_required) return;
  if (s.candidate) {
    v.attempt_country = s.candidate->country_code;
    // With the phase protected and candidate DE, a cleanup failure gives attempt_country "DE" and
    // leaves connected_country empty.
    if (!s.cleanup_failed && s.phase == autoconnect::Phase::kProtected) {
      v.connected_country = s.candidate->country_code;
    }
  }
  // Independent of the candidate and the phase; the user's setting wins even when the service
  // still reports an origin.
  if (map_origin && s.origin) {
    v.origin_country_code = s.origin->country_code;
    v.origin_latitude = s.origin->latitude;
    v.origin_longitude = s.origin->longitude;
  }
}

void copyAccount(const session::Snapshot& a, View& v) {
  v.account = std::string(json::EnumName(a.phase));
  v.account_id = a.account_id;
  v.email = a.email;
  v.identities = a.identities;
  v.device_id = a.device_id;
  v.access = std::string(json::EnumName(a.access));
  v.plan = a.plan;
  v.traffic = a.traffic;
  v.device_registered = a.device_registered;
  v.countries = a.countries;
  v.country_status = std::string(json::EnumName(a.country_status));
  // Joined rather than assigned: Desktop::View has already put the shell's running flag here, and
  // either one makes the page busy.
  v.busy = v.busy || a.busy;
}

}  // namespace

const json::Table<View>& JsonFields(json::Tag<View>) {
  using V = View;
  // Row order is key order in the text, which the tests compare byte for byte.
  // connection_failure_code has no row, which is what keeps it out of the JSON.
  static const json::Table<V> table{
      json::Field("trafficBlocked", &V::traffic_blocked),
      json::Field("loginRequest", &V::login_request),
      json::Field("quickDeviceProofAvailable", &V::quick_device_proof_available),
      json::Field("quick", &V::quick),
      NullableList("identities", &V::identities),
      json::Field("connectedCountry", &V::connected_country),
      json::Field("attemptCountry", &V::attempt_country),
      json::Field("originCountryCode", &V::origin_country_code),
      json::Field("originLatitude", &V::origin_latitude),
      json::Field("originLongitude", &V::origin_longitude),
      json::Field("language", &V::language),
      json::Field("closeAction", &V::close_action),
      json::Field("launchAtLogin", &V::launch_at_login),
      json::Field("connectAtLaunch", &V::connect_at_launch),
      json::Field("mapOriginEnabled", &V::map_origin_enabled),
      json::Field("selectedCountry", &V::selected_country),
      json::Field("settingsReady", &V::settings_ready),
      NullableList("countries", &V::countries),
      json::Field("countryStatus", &V::country_status),
      json::Field("account", &V::account),
      json::Field("accountID", &V::account_id),
      json::Field("email", &V::email),
      json::Field("deviceID", &V::device_id),
      json::Field("access", &V::access),
      json::Field("plan", &V::plan),
      TrafficField(),
      json::Field("deviceRegistered", &V::device_registered),
      json::Field("connection", &V::connection),
      json::Field("confirmed", &V::confirmed),
      json::Field("recovery", &V::recovery),
      json::Field("busy", &V::busy),
      json::Field("connectionBusy", &V::connection_busy),
      json::Field("cleanupFailed", &V::cleanup_failed),
      json::Field("epoch", &V::epoch),
      json::Field("generation", &V::generation),
      json::Field("error", &V::error),
  };
  return table;
}

base::Result<std::string> EncodeView(const View& view) { return json::Encode(view); }

desktop::View Desktop::View() {
  application::Controller* controller = nullptr;
  preferences::Store* store = nullptr;
  std::function<void()> raise;
  desktop::View v;
  {
    // Held only while copying. The store, the controller and raise are used after it is released,
    // so raise may call back into code that takes mu_; the store and controller must stay alive
    // until this call returns.
    std::lock_guard lock(mu_);
    controller = controller_.get();
    v.error = message_;
    v.busy = running_;
    store = preferences_.get();
    raise = raise_;
  }
  // Stays false without a preferences store, so project then shows no origin.
  bool map_origin = false;
  if (store) {
    const preferences::Store::View p = store->Snapshot();
    v.language = std::string(json::EnumName(p.values.language));
    v.selected_country = p.values.country;
    v.launch_at_login = p.values.launch_at_login;
    v.connect_at_launch = p.values.connect_at_launch;
    v.map_origin_enabled = map_origin = p.values.coarse_map_origin;
    v.close_action = p.values.close_action == preferences::CloseAction::kDisconnectAndQuit
                         ? "disconnect_and_quit"
                         : "keep_running";
    v.settings_ready = p.ready;
  }
  // The account stays "unrestored" and the connection "unknown" until a controller exists;
  // settings read above are still returned.
  if (!controller) return v;
  session::Owner& account = controller->Account();
  // Building a view has this side effect: a finished browser sign-in is taken here and raises the
  // window, and the next view does not raise it again. The take stands first in the condition, so
  // it happens even when no raise callback is bound.
  if (account.TakeLoginRequestBrowserReturn() && raise) raise();
  // Account and connection come from this one snapshot; the sign-in flows are read by separate
  // calls just after it.
  const application::Snapshot s = controller->Snapshot();
  copyAccount(s.account, v);
  v.quick = account.QuickSnapshot();
  v.login_request = account.LoginRequestSnapshot();
  v.quick_device_proof_available = account.QuickDeviceProofAvailable();
  project(s.connection, map_origin, v);
  return v;
}

}  // namespace quilo::desktop
