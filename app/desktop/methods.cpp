// The Desktop's page methods beyond the runner's own: account operations, the quick and
// browser sign-in flows, the direct calls, and the country switch.
#include <utility>

#include "app/desktop/country.h"
#include "app/desktop/desktop.h"
#include "core/account/deletion.h"
#include "core/account/errors.h"
#include "core/account/origins.h"
#include "platform/shellenv/shellenv.h"

namespace quilo::desktop {
namespace {

constexpr account::DesktopPlatform kPlatform = account::DesktopPlatform::kWindows;

// The catalogue step that sign-in, account creation, re-authentication, registration, refresh and
// storage retry end with. Where an account step comes before it, it runs once that step has
// succeeded, and its error becomes the method's result. A failure can thus be reported although
// the account step went through; RefreshAccount repeats the sync alone.
base::Error syncCatalog(const base::Context& ctx, session::Owner& o) {
  return o.SyncCatalog(ctx, kPlatform, kClientLabel);
}

// A fresh background context with limit: the direct account calls are not cut short when the
// app shuts down; their own limits bound them.
base::WithCancelResult backgroundFor(base::Clock& clock, std::chrono::nanoseconds limit) {
  // The caller gets the cancel function with the context and calls it as soon as its request has
  // returned.
  return base::WithTimeout(base::Context::Background(), clock, limit);
}

}  // namespace

// ---- Seams ----

base::Error Desktop::openURL(std::string_view url) const {
  // Whatever produced the address (the session, the account API, our own origin), only a plain
  // https address reaches the browser.
  if (base::Error err = shellenv::CheckURL(url)) return err;
  // An override replaces the opener but not the check above, so it too receives just addresses
  // that passed CheckURL.
  return options_.open_url ? options_.open_url(url) : shellenv::OpenURL(url);
}

// Nothing is cached here: each call builds a client, and the caller keeps it in a local or a
// temporary for the length of its request.
account::Client Desktop::accountClient() const {
  return options_.new_account_client ? options_.new_account_client() : account::NewClient();
}

// ---- The country switch and the connection ----

UICode Desktop::SwitchCountry(std::string_view country_code) {
  // Copied so that the task owns its text and does not lean on the caller's buffer. The other
  // methods that take a string_view into a task do the same in their captures.
  const std::string country(country_code);
  return run([this, country](const base::Context& ctx, application::Controller& c) {
    ControllerLink link(c);
    // The save goes in as a callback, so switchConnectionCountry decides when the country is
    // written and under which context. The callback refers to the task's own copy of country and
    // must not be kept after this call returns.
    return switchConnectionCountry(ctx, link, country, [this, &country](const base::Context& op) {
      return persistCountry(op, country);
    });
  });
}

// Takes mu_ itself, so the caller must not hold it. The bool is not a success flag: it is the
// saved coarse_map_origin setting, and false is a normal answer. With country "DE" and
// coarse_map_origin true in the store, a switch to "NL" changes the country alone and returns
// true.
base::Result<bool> Desktop::persistCountry(const base::Context& ctx, const std::string& country) {
  std::lock_guard lock(mu_);
  // Checked after the lock is taken, because the wait may outlast the context; a cancelled switch
  // then leaves the saved country as it was.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!preferences_) return base::Fail(ErrPreferencesUnavailable);
  const preferences::Store::View saved = preferences_->Snapshot();
  // Save writes a whole set of values, so values from a store that is not ready must not serve as
  // the base for one changed field.
  if (!saved.ready) return base::Fail(ErrPreferencesUnavailable);
  // Copying the snapshot keeps the other settings. Holding mu_ from the snapshot to the save stops
  // another save under the same lock from landing in between and being overwritten.
  preferences::Values next = saved.values;
  next.country = country;
  if (base::Error err = preferences_->Save(next)) return base::Fail(err);
  return next.coarse_map_origin;
}

// ---- Password accounts and the catalogue ----

UICode Desktop::SignIn(std::string_view email, const base::Secret& password) {
  return run([email = std::string(email), password](const base::Context& ctx,
                                                    application::Controller& c) -> base::Error {
    // The account step comes first and its failure ends the task, so no catalogue is asked for
    // without a successful sign-in. If the sync fails afterwards, nothing here undoes the sign-in.
    if (base::Error err = c.Account().SignIn(ctx, email, password)) return err;
    return syncCatalog(ctx, c.Account());
  });
}

UICode Desktop::CreateAccount(std::string_view email, const base::Secret& password) {
  return run([email = std::string(email), password](const base::Context& ctx,
                                                    application::Controller& c) -> base::Error {
    if (base::Error err = c.Account().CreateAccount(ctx, email, password)) return err;
    return syncCatalog(ctx, c.Account());
  });
}

UICode Desktop::Reauthenticate(std::string_view email, const base::Secret& password) {
  return run([email = std::string(email), password](const base::Context& ctx,
                                                    application::Controller& c) -> base::Error {
    if (base::Error err = c.Account().Reauthenticate(ctx, email, password)) return err;
    return syncCatalog(ctx, c.Account());
  });
}

UICode Desktop::ResendVerification() {
  return run([](const base::Context& ctx, application::Controller& c) {
    return c.Account().ResendVerification(ctx);
  });
}

UICode Desktop::RequestPasswordReset(std::string_view email) {
  return run(
      [this, email = std::string(email)](const base::Context& ctx, application::Controller&) {
        // The controller stays unused: the request needs the address and a client, not a session.
        return accountClient().RequestPasswordReset(ctx, email);
      });
}

UICode Desktop::RegisterDevice() {
  return run([](const base::Context& ctx, application::Controller& c) -> base::Error {
    // Registers with the same platform and label that syncCatalog passes, so both calls describe
    // the same client.
    if (base::Error err = c.Account().Register(ctx, kPlatform, kClientLabel)) return err;
    return syncCatalog(ctx, c.Account());
  });
}

UICode Desktop::RefreshAccount() {
  return run([](const base::Context& ctx, application::Controller& c) {
    return syncCatalog(ctx, c.Account());
  });
}

UICode Desktop::LoadCountries() {
  return run([](const base::Context& ctx, application::Controller& c) {
    return c.Account().LoadCountries(ctx);
  });
}

// Uses execute rather than run because run yields just a code, while the list must come out too.
// It leaves through the captured reference, which relies on execute having finished the operation
// when it returns.
DeviceList Desktop::Devices() {
  std::vector<account::Device> devices;
  const Outcome out = execute(
      [&devices](const base::Context& ctx, application::Controller& c) -> base::Error {
        base::Result<std::vector<account::Device>> got = c.Devices(ctx);
        if (!got) return got.error();
        devices = std::move(*got);
        return {};
      },
      false);
  // A refused operation is tested first and maps to kUnavailable whatever its code. On success an
  // empty list comes with kNone, so callers must read the code to tell "no devices" from a
  // failure.
  if (out.ending == Ending::kRefused) return {UICode::kUnavailable, {}};
  if (out.failed) return {out.code, {}};
  return {UICode::kNone, std::move(devices)};
}

UICode Desktop::RevokeDevice(std::string_view device_id) {
  return run([id = std::string(device_id)](const base::Context& ctx, application::Controller& c) {
    return c.RevokeDevice(ctx, id);
  });
}

UICode Desktop::RetryStorage() {
  return run([](const base::Context& ctx, application::Controller& c) -> base::Error {
    session::Owner& o = c.Account();
    // The phase picks the half of storage to retry: a failed restore is read again, and in any
    // other phase the save is repeated.
    const base::Error err =
        o.Snapshot().phase == session::Phase::kRestoreFailed ? o.Restore(ctx) : o.RetrySave(ctx);
    if (err) return err;
    // The phase is read afresh because the retry may have changed it. Without a stored session the
    // retry still counts as a success, but the catalogue sync is skipped.
    if (o.Snapshot().phase != session::Phase::kSessionStored) return {};
    return syncCatalog(ctx, o);
  });
}

UICode Desktop::OpenAccountDeletion(std::string_view language) {
  return run([this, language = std::string(language)](const base::Context& ctx,
                                                      application::Controller& c) -> base::Error {
    // Remembered before the address is fetched, since the account may change during the request.
    // If "a1" was signed in at the start and "b2" is at the end, the comparison below fails and
    // the page for "a1" stays closed.
    const std::string id = c.Account().Snapshot().account_id;
    base::Result<std::string> url = options_.deletion_url
                                        ? options_.deletion_url(ctx, id, language)
                                        : account::BrowserDeletionURL(ctx, id, language);
    if (!url) return url.error();
    // The page names one account: it is opened only for the account still signed in.
    if (ctx.Done() || c.Account().Snapshot().account_id != id) {
      return account::ErrInvalidCredentials;
    }
    return openURL(*url);
  });
}

// ---- The e-mail code flow ----

UICode Desktop::quickStep(std::function<base::Error(const base::Context&, session::Owner&)> step) {
  // Shared path of the steps that answer a pending quick request: code, password, new password,
  // device proof and retry. Starting a flow, resending a code and beginning a change use run
  // directly.
  return run([step = std::move(step)](const base::Context& ctx, application::Controller& c) {
    OwnerQuickLink link(c.Account());
    // The step is handed over as a callback and must use the context it is given, op, rather than
    // the outer one. Its captures are references to this task's locals, so it is valid just until
    // completeQuickAccount returns.
    return completeQuickAccount(ctx, link,
                                [&](const base::Context& op) { return step(op, c.Account()); });
  });
}

UICode Desktop::QuickEmail(std::string_view email, std::string_view purpose) {
  return run([email = std::string(email), purpose = std::string(purpose)](
                 const base::Context& ctx, application::Controller& c) -> base::Error {
    // Text that matches no purpose gives an empty optional, which is refused below before anything
    // is started.
    const std::optional<session::QuickPurpose> p = json::EnumValue<session::QuickPurpose>(purpose);
    // The page starts sign-ins, links and re-authentications; a change has its own method.
    if (!p || *p == session::QuickPurpose::kMutation) return session::ErrNotAvailable;
    return c.Account().StartQuickEmail(ctx, email, *p);
  });
}

UICode Desktop::QuickComplete(std::string_view code, bool accept_terms, bool confirm_recovery) {
  // The code is held as a Secret inside the closure and revealed just for the call that submits
  // it.
  return quickStep([code = base::Secret(std::string(code)), accept_terms, confirm_recovery](
                       const base::Context& ctx, session::Owner& o) {
    return o.QuickComplete(ctx, code.Reveal(), accept_terms, confirm_recovery);
  });
}

UICode Desktop::QuickPassword(const base::Secret& password) {
  return quickStep([password](const base::Context& ctx, session::Owner& o) {
    return o.QuickProvePassword(ctx, password);
  });
}

UICode Desktop::QuickSetupPassword(const base::Secret& password) {
  return quickStep([password](const base::Context& ctx, session::Owner& o) {
    return o.QuickSetupPassword(ctx, password);
  });
}

UICode Desktop::QuickDeviceProof() {
  return quickStep(
      [](const base::Context& ctx, session::Owner& o) { return o.QuickProveDevice(ctx); });
}

UICode Desktop::QuickResend() {
  return run([](const base::Context& ctx, application::Controller& c) {
    return c.Account().QuickResend(ctx);
  });
}

UICode Desktop::QuickRetry() {
  return quickStep([](const base::Context& ctx, session::Owner& o) { return o.QuickRetry(ctx); });
}

UICode Desktop::QuickMutation(std::string_view kind, std::string_view identity_id, bool confirmed) {
  // Turned away before run, so an unconfirmed change never becomes an operation and does not touch
  // the account.
  if (!confirmed) return UICode::kUnavailable;
  return run([kind = std::string(kind), id = std::string(identity_id)](const base::Context& ctx,
                                                                       application::Controller& c) {
    return c.Account().BeginQuickMutation(ctx, kind, id);
  });
}

// ---- Browser sign-in ----

UICode Desktop::LoginRequestStart(std::string_view origin) {
  return run([origin = std::string(origin)](const base::Context& ctx, application::Controller& c) {
    return c.Account().StartLoginRequest(ctx, origin, kClientLabel);
  });
}

UICode Desktop::LoginRequestProviderStart(std::string_view origin, std::string_view provider) {
  return run([origin = std::string(origin), provider = std::string(provider)](
                 const base::Context& ctx, application::Controller& c) -> base::Error {
    // The match is exact: "Google" with a capital is refused, and no request is started.
    if (provider != "google" && provider != "telegram") return session::ErrNotAvailable;
    return c.Account().StartBrowserProvider(ctx, origin, provider, kClientLabel);
  });
}

UICode Desktop::LoginRequestPoll() {
  return run([](const base::Context& ctx, application::Controller& c) {
    OwnerQuickLink link(c.Account());
    return pollLoginRequest(ctx, link);
  });
}

UICode Desktop::OpenLoginRequestBrowser() {
  application::Controller* c = nullptr;
  {
    // The lock covers just the reading of ctx_ and the controller pointer. It is released before
    // the account calls and before openURL.
    std::lock_guard lock(mu_);
    if (!ctx_) return UICode::kUnavailable;
    c = controller_.get();
  }
  if (!c) return UICode::kUnavailable;
  base::Result<std::string> uri = c->Account().LoginRequestBrowserURI();
  // The address is checked before it is marked opened, so a refused one leaves the request
  // free to be opened again.
  if (!uri || shellenv::CheckURL(*uri)) return UICode::kUnavailable;
  if (!c->Account().MarkLoginRequestBrowserOpened(*uri)) return UICode::kUnavailable;
  // An error converts to true, so the failure code stands first.
  return openURL(*uri) ? UICode::kUnavailable : UICode::kNone;
}

// ---- Direct calls ----

UICode Desktop::OpenLegalURL(std::string_view page, std::string_view language) {
  // The context is used here just as a sign that the app is running; the call itself has no time
  // limit.
  if (!AppContext()) return UICode::kUnavailable;
  std::string path;
  if (page == "offer") {
    path = "/offer";
  } else if (page == "privacy") {
    // Just the exact language "en" selects the English page; "de" or an empty language gets
    // "/privacy". The offer has one page for all languages.
    path = language == "en" ? "/privacy-en" : "/privacy";
  } else {
    return UICode::kUnavailable;
  }
  // Both paths begin with a slash, so the loop below strips the origin's trailing ones: an origin
  // ending in "//" loses both and the joined address has one.
  std::string origin = options_.web_origin ? *options_.web_origin : account::webOrigin();
  while (origin.ends_with('/')) origin.pop_back();
  return openURL(origin + path) ? UICode::kUnavailable : UICode::kNone;
}

// An empty optional means no running app, no controller or a failed request; an empty list is a
// real answer.
std::optional<std::vector<std::string>> Desktop::LoginRequestOrigins() {
  const std::optional<base::Context> app = AppContext();
  application::Controller* c = controller();
  if (!app || !c) return std::nullopt;
  // Derived from the app's context, so shutdown ends the request early, unlike the two
  // availability checks below.
  auto [ctx, cancel] = base::WithTimeout(*app, clock_, kDirectAccountLimit);
  base::Result<std::vector<std::string>> origins = c->Account().LoginRequestOrigins(ctx);
  cancel();
  if (!origins) return std::nullopt;
  return std::move(*origins);
}

std::optional<std::vector<session::BrowserProviderOption>> Desktop::BrowserProviderOptions() {
  const std::optional<base::Context> app = AppContext();
  application::Controller* c = controller();
  if (!app || !c) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(*app, clock_, kDirectAccountLimit);
  // This call returns a plain list, so a failure inside it cannot be told apart here; the empty
  // optional stands just for a missing app or controller.
  std::vector<session::BrowserProviderOption> options = c->Account().BrowserProviderOptions(ctx);
  cancel();
  return options;
}

bool Desktop::QuickEmailAvailable() {
  auto [ctx, cancel] = backgroundFor(clock_, kDirectAccountLimit);
  const account::Client client = accountClient();
  base::Result<account::QuickEndpoint> picked = client.SelectQuickEndpoint(ctx, "", "email", false);
  cancel();
  // Availability is judged for the origin of the endpoint that was picked, so the capabilities and
  // the origin must come from the same result. A failed or timed-out selection reads as false.
  return picked && picked->capabilities.quick_auth.EmailAvailable(picked->client.origin());
}

bool Desktop::RegistrationAvailable() {
  auto [ctx, cancel] = backgroundFor(clock_, kRegistrationLimit);
  const account::Client client = accountClient();
  base::Result<account::Capabilities> caps = client.PublicAccountCapabilities(ctx);
  cancel();
  // A failed request also gives false, so false means "not known to be open" rather than a
  // definite no.
  return caps && caps->email_registration;
}

}  // namespace quilo::desktop
