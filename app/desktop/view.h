// The one record through which the page learns everything it paints: the account, the sign-in
// flows, the connection, the saved settings and the shell's current UI code.
//
// A View is built fresh on every call (Desktop::View) and written as one JSON object with its
// keys in the order of the fields below; empty lists are written as null and an absent traffic
// summary leaves its key out. The connection part shows the service's state only while the
// mirror has confirmed it, and the countries and the map origin only when no recovery is pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/codes.h"
#include "app/session/owner.h"
#include "app/session/quick.h"
#include "base/json/json.h"
#include "core/account/session.h"

namespace quilo::desktop {

struct View {
  bool traffic_blocked = false;
  session::LoginRequestPresentation login_request;
  bool quick_device_proof_available = false;
  session::QuickPresentation quick;
  std::vector<account::Identity> identities;
  std::string connected_country;
  std::string attempt_country;
  std::string origin_country_code;
  int64_t origin_latitude = 0;
  int64_t origin_longitude = 0;
  std::string language;      // "" without a preferences store
  std::string close_action;  // "" without a preferences store
  bool launch_at_login = false;
  bool connect_at_launch = false;
  bool map_origin_enabled = false;
  std::string selected_country;
  bool settings_ready = false;
  std::vector<std::string> countries;
  std::string country_status;  // "" before the controller exists
  std::string account = "unrestored";
  std::string account_id;
  std::string email;
  std::string device_id;
  std::string access;  // "" before the controller exists
  std::string plan;
  std::optional<session::TrafficSummary> traffic;
  bool device_registered = false;
  std::string connection = "unknown";
  bool confirmed = false;
  bool recovery = false;
  bool busy = false;
  bool connection_busy = false;
  bool cleanup_failed = false;
  std::string epoch;
  int64_t generation = 0;
  UICode error = UICode::kNone;

  // Never written: the service's failure code through the diagnostic filter ("unknown" for a
  // code outside it) while confirmed, else "".
  std::string connection_failure_code;
};
const json::Table<View>& JsonFields(json::Tag<View>);

// The view's JSON text (the writer fails only for text that is not valid UTF-8).
base::Result<std::string> EncodeView(const View& view);

}  // namespace quilo::desktop
