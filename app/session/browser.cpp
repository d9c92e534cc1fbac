// The browser side of a login request: the address the shell opens, the one-shot signal that the
// browser sign-in ended, and the sign-in providers the signed-out page offers.
#include <string>
#include <utility>
#include <vector>

#include "app/session/owner.h"

namespace quilo::session {

const json::Table<BrowserProviderOption>& JsonFields(json::Tag<BrowserProviderOption>) {
  using O = BrowserProviderOption;
  static const json::Table<O> table{
      json::Field("origin", &O::origin),
      json::Field("providers", &O::providers),
  };
  return table;
}

base::Result<std::string> Owner::LoginRequestBrowserURI() const {
  return base::Fail(ErrNotAvailable);
}

bool Owner::MarkLoginRequestBrowserOpened(std::string_view) { return false; }

bool Owner::TakeLoginRequestBrowserReturn() { return false; }

std::vector<BrowserProviderOption> Owner::BrowserProviderOptions(const base::Context&) {
  return {};
}

}  // namespace quilo::session
