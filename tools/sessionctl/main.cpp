// sessionctl: the desktop app's account session and connection, from the command line, as the
// calling user: what the app's sign-in page, account page and connect button do, through the
// same session and connection mirror.
//
//   sessionctl sign-in EMAIL      (the password is read from the first line of standard input)
//   sessionctl sign-in --browser  (prints a code and the address to approve it at, and waits)
//   sessionctl sign-in --code EMAIL  (the code mailed to EMAIL is read from standard input)
//   sessionctl link-email EMAIL [--by-email]  (links EMAIL to the account; its code on input)
//   sessionctl providers          (the origins that offer browser sign-in by provider)
//   sessionctl cancel             (gives up a browser sign-in; the server hears of it)
//   sessionctl status
//   sessionctl connect [COUNTRY]
//   sessionctl resume [COUNTRY]
//   sessionctl disconnect
//   sessionctl sign-out
//   sessionctl unlink ID          (the current password on the first line of standard input)
//   sessionctl set-password       (the current password, then the new one, one line each)
//
// Every run first restores the stored session, as the app does when it starts, and reads the
// service's state over the control pipe. "status" and a sign-in then synchronise the catalogue
// (registering this device when it has none yet) and re-read the traffic summary. "connect" waits
// until the service reports the tunnel protected or failed. The session and the connection are
// printed at the end of every run; "status" adds where the credential record rests and which
// provider holds the device login key.
//
// A browser sign-in is a login request that the user approves in a browser at the printed
// address. The request is stored before it is sent, so a run that ends while it waits loses
// nothing: the next "sign-in --browser" over the same store takes the waiting request up again
// instead of starting another. The session polls and, once approved, stores the account and
// synchronises the catalogue on its own; sessionctl waits for that.
//
// An account change (unlinking the sign-in identity ID, setting a first password) is begun, proved
// with the current password and sent; the account's identities are printed before and after.
// Passwords are read from standard input, never printed, and wiped once used.
//
// An e-mail code sign-in mails a six-digit code to EMAIL and reads it from the first line of
// standard input. A new account then prints "terms: VERSION" and reads "accept" from the next
// line; a recovery prints "recovery" and reads "confirm". The flow is stored before every
// request: a run that ends before its answer arrived leaves it to the next run, which asks the
// server for the result first. A link the server wants proved is proved with the device login
// key, or (with --by-email, or without a usable key) by a code mailed to the account's own
// address, read from the next line.
//
// Exit status: 0 done, 1 the operation failed (its error is printed), 2 usage.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/application/controller.h"
#include "app/devicekey/devicekey.h"
#include "app/session/owner.h"
#include "base/broken_pipe.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/vault/vault.h"

namespace {

using namespace quilo;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: sessionctl sign-in EMAIL     (password on standard input)\n"
    "       sessionctl sign-in --browser\n"
    "       sessionctl sign-in --code EMAIL  (the mailed code on standard input)\n"
    "       sessionctl link-email EMAIL [--by-email]  (the mailed codes on standard input)\n"
    "       sessionctl providers\n"
    "       sessionctl cancel\n"
    "       sessionctl status\n"
    "       sessionctl connect [COUNTRY]\n"
    "       sessionctl resume [COUNTRY]\n"
    "       sessionctl disconnect\n"
    "       sessionctl sign-out\n"
    "       sessionctl unlink ID     (current password on standard input)\n"
    "       sessionctl set-password  (current, then new password on standard input)\n"
    "  COUNTRY  two capital letters (\"DE\"); without it the best server\n";

// What the app passes when it registers this device.
constexpr std::string_view kDeviceLabel = "Quilo Desktop";
constexpr auto kOperationTimeout = 60s;
constexpr auto kConnectPatience = 60s;
// The shell gives the choice of origins this long.
constexpr auto kOriginsTimeout = 20s;
// After the request's deadline the session may still complete a poll that was on its way.
constexpr auto kBrowserGrace = 90s;

int usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "sessionctl: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

bool validCountry(std::string_view c) {
  return c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z';
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out.empty() ? "-" : out;
}

void print(const application::Snapshot& s) {
  const session::Snapshot& a = s.account;
  std::cout << "session: " << json::EnumName(a.phase) << ", access " << json::EnumName(a.access);
  if (!a.plan.empty()) std::cout << ", plan " << a.plan;
  std::cout << "\n";
  if (!a.account_id.empty()) {
    std::cout << "account: " << a.account_id << (a.email.empty() ? "" : " " + a.email) << "\n";
    std::cout << "device: " << (a.device_registered ? a.device_id : "not registered") << "\n";
  }
  std::cout << "countries: " << json::EnumName(a.country_status) << ": " << joined(a.countries)
            << "\n";
  if (a.traffic) {
    std::cout << "traffic: " << json::EnumName(a.traffic->kind);
    if (a.traffic->kind == session::TrafficKind::kLimited) {
      std::cout << ", " << a.traffic->remaining_bytes << " of " << a.traffic->limit_bytes
                << " bytes left";
    }
    if (a.traffic->stale) std::cout << " (may be out of date)";
    std::cout << "\n";
  }
  const application::ConnectionSnapshot& c = s.connection;
  if (!c.confirmed) {
    std::cout << "connection: unconfirmed" << (c.recovery_required ? " (recovery required)" : "")
              << "\n";
    return;
  }
  std::cout << "connection: " << json::EnumName(c.state.phase);
  if (c.state.candidate) {
    std::cout << " via " << c.state.candidate->profile_id << " ("
              << c.state.candidate->country_code << ")";
  }
  if (c.state.traffic_blocked) std::cout << ", traffic blocked";
  if (!c.state.failure_code.empty()) std::cout << ", failure " << c.state.failure_code.text();
  std::cout << "\n";
}

// Where the credential record rests and which provider holds the device login key ("status").
void printStorage(const base::Context& ctx) {
  std::unique_ptr<vault::Vault> store = vault::Vault::New(std::string(vault::kTarget));
  base::Result<credstore::Holder> where = store->Location(ctx);
  std::cout << "credentials: "
            << (where ? std::string(json::EnumName(*where))
                      : "unknown (" + where.error().Text() + ")")
            << "\n";
  base::Result<vault::Record> record = store->Load(ctx);
  std::cout << "device key: ";
  if (!record && !base::Is(record.error(), vault::ErrNotFound)) {
    std::cout << "unknown\n";
    return;
  }
  base::Result<devicekey::KeyProvider> key =
      devicekey::ProviderOf(record ? record->login_key_ref : std::string());
  std::cout << (key ? json::EnumName(*key) : "unknown");
  if (!devicekey::UserTpmUsable() &&
      key.value_or(devicekey::KeyProvider::kNone) != devicekey::KeyProvider::kTpm) {
    std::cout << " (this user may not use a TPM: a new key is a software key file)";
  }
  std::cout << "\n";
}

int failed(std::string_view what, const base::Error& err) {
  std::cerr << "sessionctl: " << what << ": " << err.Text() << "\n";
  return 1;
}

autoconnect::Selection selectionOf(const std::optional<std::string>& country) {
  if (country) return {"country", *country};
  return {"best", ""};
}

// Refreshes the mirror until the tunnel is protected or has failed.
base::Error awaitOutcome(const base::Context& ctx, application::Controller& app) {
  const auto until = std::chrono::steady_clock::now() + kConnectPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (base::Error err = app.RefreshConnection(ctx)) return err;
    const auto phase = app.Snapshot().connection.state.phase;
    if (phase == autoconnect::Phase::kProtected) return {};
    if (phase == autoconnect::Phase::kFailed || phase == autoconnect::Phase::kIdle) {
      return base::Error::New("the service did not reach a protected tunnel");
    }
    std::this_thread::sleep_for(250ms);
  }
  return base::Error::New("no protected tunnel within 60 s");
}

bool liveStage(session::LoginRequestStage s) {
  return s == session::LoginRequestStage::kPending || s == session::LoginRequestStage::kCompleting;
}

// A new login request at the first origin offered, unless a stored one still waits.
base::Error startBrowserSignIn(const base::Context& ctx, session::Owner& account) {
  if (liveStage(account.LoginRequestSnapshot().stage)) return {};
  auto [origins_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kOriginsTimeout);
  base::Result<std::vector<std::string>> origins = account.LoginRequestOrigins(origins_ctx);
  cancel();
  if (!origins) return origins.error();
  if (origins->empty()) return session::ErrNotAvailable;
  return account.StartLoginRequest(ctx, origins->front(), kDeviceLabel);
}

// Shows the code and the address, then waits until the session has taken the approved sign-in
// and synchronised the catalogue, or the request has ended without it.
base::Error awaitBrowserSignIn(session::Owner& account) {
  session::LoginRequestPresentation shown = account.LoginRequestSnapshot();
  if (!liveStage(shown.stage) || shown.paused) return session::ErrRequestFailed;
  std::cout << "code: " << shown.user_code << "\n"
            << "address: " << shown.verification_uri << "\n"
            << "waiting until " << base::FormatRFC3339(shown.expires_at)
            << " for the approval in a browser" << std::endl;
  const auto until =
      shown.expires_at.ToSystemClock().value_or(std::chrono::system_clock::now()) + kBrowserGrace;
  while (std::chrono::system_clock::now() < until) {
    const session::LoginRequestPresentation p = account.LoginRequestSnapshot();
    const session::Snapshot s = account.Snapshot();
    if (p.stage == session::LoginRequestStage::kIdle) {
      const bool settled = !s.busy && s.country_status != session::CountryStatus::kMissing &&
                           s.country_status != session::CountryStatus::kLoading;
      if (s.phase == session::Phase::kSessionStored && settled) return {};
      if (s.phase == session::Phase::kSignedOut) {
        return base::Error::New("the sign-in request ended without approval");
      }
      if (s.phase == session::Phase::kRequestFailed || s.phase == session::Phase::kStorageFailed) {
        return session::ErrRequestFailed;
      }
    } else if (p.stage != session::LoginRequestStage::kPreparing &&
               (p.paused || !liveStage(p.stage))) {
      // "preparing": signed in, the device is being registered.
      return session::ErrRequestFailed;
    }
    std::this_thread::sleep_for(250ms);
  }
  return base::Error::New("the sign-in request was not approved in time");
}

void printIdentities(std::string_view when, const session::Snapshot& s);

// A line of standard input, trimmed of its line end: the answers to the e-mail flow's questions.
std::string readAnswer() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Sends the next step of the active e-mail flow until it has ended or waits for a proof: the
// code at "code", the terms at "terms", the recovery at "recovery", each read from standard
// input.
base::Error completeEmailFlow(const base::Context& ctx, session::Owner& account) {
  for (;;) {
    const session::QuickPresentation q = account.QuickSnapshot();
    base::Error err;
    switch (q.stage) {
      case session::QuickStage::kCode: {
        std::cout << (q.purpose == session::QuickPurpose::kReauth ? "re-authentication " : "")
                  << "code: waiting on standard input" << std::endl;
        std::string code = readAnswer();
        err = account.QuickComplete(ctx, code, false, false);
        base::Wipe(code);
        break;
      }
      case session::QuickStage::kTerms:
        std::cout << "terms: " << q.terms_version << " (\"accept\" on standard input)" << std::endl;
        if (readAnswer() != "accept") return base::Error::New("the terms were not accepted");
        err = account.QuickComplete(ctx, "", true, false);
        break;
      case session::QuickStage::kRecovery:
        std::cout << "recovery (\"confirm\" on standard input)" << std::endl;
        if (readAnswer() != "confirm") return base::Error::New("the recovery was not confirmed");
        err = account.QuickComplete(ctx, "", false, true);
        break;
      case session::QuickStage::kCompleting:
        err = account.QuickRetry(ctx);
        break;
      case session::QuickStage::kIdle:
      case session::QuickStage::kProof:
        return {};
      default:
        return session::ErrRequestFailed;
    }
    if (err) return err;
  }
}

// "sign-in --code EMAIL": a stored e-mail sign-in is taken up where it stands, else a new one
// starts; then the catalogue is synchronised.
base::Error emailSignIn(const base::Context& ctx, session::Owner& account, std::string_view email) {
  // A completion the last run left on its way may have signed in already (Restore asked).
  const bool signed_in = account.Snapshot().phase == session::Phase::kSessionStored;
  if (account.QuickSnapshot().stage == session::QuickStage::kIdle && !signed_in) {
    if (base::Error err = account.StartQuickEmail(ctx, email, session::QuickPurpose::kLogin)) {
      return err;
    }
    std::cout << "code sent to " << email << std::endl;
  }
  if (base::Error err = completeEmailFlow(ctx, account)) return err;
  if (account.Snapshot().phase != session::Phase::kSessionStored) return session::ErrRequestFailed;
  return account.SyncCatalog(ctx, account::DesktopPlatform::kWindows, kDeviceLabel);
}

// "link-email EMAIL": the code mailed to EMAIL links it; a link the server wants proved is proved
// with the device login key or by re-authentication with a code mailed to the account's address.
base::Error linkEmail(const base::Context& ctx, session::Owner& account, std::string_view email,
                      bool by_email) {
  const session::Snapshot before = account.Snapshot();
  if (before.phase != session::Phase::kSessionStored) return base::Error::New("not signed in");
  printIdentities("before", before);
  base::Error err = account.StartQuickEmail(ctx, email, session::QuickPurpose::kLink);
  if (!err) std::cout << "code sent to " << email << std::endl;
  if (!err) err = completeEmailFlow(ctx, account);
  if (!err && account.QuickSnapshot().stage == session::QuickStage::kProof) {
    if (!by_email && account.QuickDeviceProofAvailable()) {
      std::cout << "proof: device key" << std::endl;
      err = account.QuickProveDevice(ctx);
    } else if (before.email.empty()) {
      err = base::Error::New("no address to re-authenticate with");
    } else {
      std::cout << "proof: code sent to " << before.email << std::endl;
      err = account.StartQuickEmail(ctx, before.email, session::QuickPurpose::kReauth);
    }
    if (!err) err = completeEmailFlow(ctx, account);
  }
  if (!err && account.QuickSnapshot().stage != session::QuickStage::kIdle) {
    err = session::ErrRequestFailed;
  }
  // A failed step gives the link up, so that the server hears of it and the next may start.
  if (err && account.QuickSnapshot().stage != session::QuickStage::kIdle) {
    (void)account.QuickCancel(ctx);
  }
  if (!err) err = account.Validate(ctx);
  printIdentities("after", account.Snapshot());
  return err;
}

// "providers": the origins that offer browser sign-in, each with its providers.
base::Error printProviders(const base::Context& ctx, session::Owner& account) {
  auto [limited, cancel] = base::WithTimeout(ctx, base::RealClock(), kOriginsTimeout);
  const std::vector<session::BrowserProviderOption> options =
      account.BrowserProviderOptions(limited);
  cancel();
  for (const session::BrowserProviderOption& o : options) {
    std::cout << "providers: " << o.origin << ": " << joined(o.providers) << "\n";
  }
  if (options.empty()) std::cout << "providers: -\n";
  return {};
}

// One line of standard input, without its line end, gathered without leaving copies behind.
base::Secret readSecretLine() {
  std::string line;
  for (int c = std::cin.get(); c != EOF && c != '\n'; c = std::cin.get()) {
    const char ch = static_cast<char>(c);
    base::AppendWiping(line, std::string_view(&ch, 1));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  base::Secret out(std::move(line));
  base::Wipe(line);
  return out;
}

// The account's sign-in identities, as "provider id (verified|unverified)".
void printIdentities(std::string_view when, const session::Snapshot& s) {
  std::cout << "identities " << when << ":";
  if (s.identities.empty()) std::cout << " -";
  for (const account::Identity& i : s.identities) {
    std::cout << " " << i.provider << " " << i.id << (i.verified ? " (verified)" : " (unverified)")
              << ";";
  }
  std::cout << "\n";
}

// "unlink ID" and "set-password": begins the change, proves it with the current password and,
// for a password setup, sends the new one. A failed step gives the change up, so that the server
// hears of it and the next change may begin.
base::Error changeAccount(const base::Context& ctx, session::Owner& account,
                          std::string_view command, std::string_view identity,
                          const base::Secret& current, const base::Secret& next) {
  if (account.Snapshot().phase != session::Phase::kSessionStored) {
    return base::Error::New("not signed in");
  }
  printIdentities("before", account.Snapshot());
  const bool setup = command == "set-password";
  base::Error err = account.BeginQuickMutation(ctx, setup ? "password_setup" : "unlink", identity);
  if (!err) err = account.QuickProvePassword(ctx, current);
  if (!err && setup) err = account.QuickSetupPassword(ctx, next);
  if (err && account.QuickSnapshot().stage != session::QuickStage::kIdle) {
    (void)account.QuickCancel(ctx);
  }
  printIdentities("after", account.Snapshot());
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  base::IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("");
  const std::string command = args[0];
  std::optional<std::string> country;
  std::string email;
  std::string identity;
  bool browser = false;
  bool by_code = false;
  bool by_email = false;
  if (command == "sign-in" && args.size() >= 2 && args[1] == "--code") {
    if (args.size() > 3) return usage("too many arguments");
    if (args.size() != 3 || args[2].empty()) return usage("sign-in --code needs an e-mail address");
    by_code = true;
    email = args[2];
  } else if (command == "link-email") {
    if (args.size() > 3) return usage("too many arguments");
    if (args.size() < 2 || args[1].empty() || args[1].starts_with("-")) {
      return usage("link-email needs an e-mail address");
    }
    if (args.size() == 3 && args[2] != "--by-email") return usage("unknown option: " + args[2]);
    email = args[1];
    by_email = args.size() == 3;
  } else if (command == "sign-in") {
    if (args.size() > 2) return usage("too many arguments");
    if (args.size() != 2 || args[1].empty()) return usage("sign-in needs an e-mail address");
    browser = args[1] == "--browser";
    if (!browser && args[1].starts_with("-")) return usage("unknown option: " + args[1]);
    if (!browser) email = args[1];
  } else if (command == "connect" || command == "resume") {
    if (args.size() > 2) return usage("too many arguments");
    if (args.size() == 2) {
      if (!validCountry(args[1])) return usage("not a country code: " + args[1]);
      country = args[1];
    }
  } else if (command == "unlink" || command == "set-password") {
    const size_t want = command == "unlink" ? 2 : 1;
    if (args.size() > want) return usage("too many arguments");
    if (args.size() < want || (want == 2 && args[1].empty())) {
      return usage("unlink needs an identity id");
    }
    if (want == 2) identity = args[1];
  } else if (command == "status" || command == "disconnect" || command == "sign-out" ||
             command == "cancel" || command == "providers") {
    if (args.size() != 1) return usage("too many arguments");
  } else {
    return usage("unknown command: " + command);
  }

  base::Secret password;
  if (command == "sign-in" && !browser && !by_code) {
    std::string line;
    std::getline(std::cin, line);
    password = base::Secret(std::move(line));
  }
  base::Secret new_password;
  if (command == "unlink" || command == "set-password") {
    password = readSecretLine();
    if (command == "set-password") new_password = readSecretLine();
  }

  auto made = application::Controller::New();
  if (!made) return failed("no control pipe for this user", made.error());
  application::Controller& app = **made;
  session::Owner& account = app.Account();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                         kOperationTimeout);

  if (base::Error err = account.Restore(ctx)) return failed("restore", err);
  // The service's state; a service that does not answer leaves the mirror unconfirmed.
  const base::Error service = app.RefreshConnection(ctx);

  base::Error err;
  if (command == "sign-in" && by_code) {
    err = emailSignIn(ctx, account, email);
  } else if (command == "link-email") {
    err = linkEmail(ctx, account, email, by_email);
  } else if (command == "providers") {
    err = printProviders(ctx, account);
  } else if (command == "sign-in" && browser) {
    err = startBrowserSignIn(ctx, account);
    if (!err) err = awaitBrowserSignIn(account);
  } else if (command == "sign-in") {
    err = account.SignIn(ctx, email, password);
    if (!err) err = account.SyncCatalog(ctx, account::DesktopPlatform::kWindows, kDeviceLabel);
  } else if (command == "cancel") {
    err = account.CancelLoginRequest(ctx);
  } else if (command == "status") {
    if (account.Snapshot().phase == session::Phase::kSessionStored) {
      err = account.SyncCatalog(ctx, account::DesktopPlatform::kWindows, kDeviceLabel);
      if (!err) (void)account.RefreshTraffic(ctx);
    }
  } else if (command == "connect") {
    err = service ? service : app.Connect(ctx, selectionOf(country), false);
    if (!err) err = awaitOutcome(ctx, app);
  } else if (command == "resume") {
    err = service ? service : app.ResumeProtectedConnection(ctx, selectionOf(country));
  } else if (command == "disconnect") {
    err = service ? service : app.Disconnect(ctx);
  } else if (command == "unlink" || command == "set-password") {
    err = changeAccount(ctx, account, command, identity, password, new_password);
  } else if (command == "sign-out") {
    // Signed out already: nothing to end, and no stop to ask the service for.
    err = account.Snapshot().phase == session::Phase::kSignedOut
              ? base::Error::New("not signed in")
              : account.Logout(ctx);
  }
  (void)app.RefreshConnection(ctx);
  print(app.Snapshot());
  if (command == "status") printStorage(ctx);
  cancel();
  if (err) return failed(command, err);
  return 0;
}
