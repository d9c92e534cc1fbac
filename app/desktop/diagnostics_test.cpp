// The diagnostics block and the failure-code filter.
#include "app/desktop/diagnostics.h"

#include <gtest/gtest.h>

#include "app/desktop/testing/desktop_fixture.h"

namespace quilo::desktop {
namespace {

using namespace application::scripted;

// Each row pairs a code with whether it comes back unchanged or as "unknown". The rows pin an
// exact, case-sensitive match: "Lease", "lease\n" and "bootstrapx" fail. The prefix "recheck_"
// goes in front of only some codes and cannot be doubled, and an HTTP status needs three digits,
// with 100 and 503 passing while 603, 50 and 5030 do not.
TEST(DiagnosticConnectionCode, LetsOnlyKnownCodesThrough) {
  struct Case {
    std::string code;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"lease", true},
      {"traffic_protection", true},
      {"traffic_dns_failed", true},
      {"recheck_traffic_dns_failed", true},
      {"recheck_traffic", true},
      {"recheck_lease", false},
      {"recheck_", false},
      {"recheck_recheck_traffic", false},
      {"bootstrap", true},
      {"bootstrap_credentials", true},
      {"recommendations_no_candidate", true},
      {"plan_catalog_changed", true},
      {"bootstrap_", false},
      {"bootstrap_http_503", true},
      {"plan_http_100", true},
      {"bootstrap_http_603", false},
      {"bootstrap_http_50", false},
      {"bootstrap_http_5030", false},
      {"bootstrap_http_50x", false},
      {"bootstrap_http_", false},
      {"bootstrap_lease", false},
      {"bootstrapx", false},
      {"Lease", false},
      {"network_wait", false},
      {"lease\n", false},
  };
  for (const Case& c : cases) {
    // A code that passes must come back unchanged, so the empty row expects an empty string and
    // not "unknown".
    EXPECT_EQ(diagnosticConnectionCode(c.code), c.passes ? c.code : "unknown") << c.code;
  }
}

TEST(FormatDiagnostics, NineLinesInEitherLanguage) {
  EXPECT_EQ(FormatDiagnostics("en", "protected", "session_stored", 7, "ab", "", "lease", true,
                              "1.2.3", "windows"),
            "Phase: protected\nAccount: session_stored\nGeneration: 7\nEpoch: ab\n"
            "Last error: -\nVPN error: lease\nService reachable: yes\nApp version: 1.2.3\n"
            "OS: windows");
  // Any other language is Russian; an unconfirmed state hides a known code; an empty epoch
  // leaves its value empty.
  for (const std::string language : {"", "EN", "ru", "de"}) {
    // The last error "starting" is printed although the state is unconfirmed; only the failure
    // code is hidden by that flag.
    EXPECT_EQ(FormatDiagnostics(language, "unknown", "unrestored", 0, "", "starting", "lease",
                                false, "1.2.3", "windows"),
              "Фаза: unknown\nАккаунт: unrestored\nПоколение: 0\nЭпоха: \n"
              "Последняя ошибка: starting\nОшибка VPN: -\nСлужба доступна: нет\n"
              "Версия приложения: 1.2.3\nОС: windows")
        << language;
  }
  // A confirmed state with an empty failure code also prints "-", so the dash alone does not tell
  // an unconfirmed state from one without a failure. The negative generation keeps its sign.
  EXPECT_EQ(FormatDiagnostics("en", "failed", "signed_out", -1, "e", "x", "", true, "v", "os"),
            "Phase: failed\nAccount: signed_out\nGeneration: -1\nEpoch: e\nLast error: x\n"
            "VPN error: -\nService reachable: yes\nApp version: v\nOS: os");
}

using DiagnosticsTest = testing::DesktopTest;

// The block of the running app: one view, its failure code through the filter.
TEST_F(DiagnosticsTest, TheDesktopFormatsItsOwnView) {
  for (const auto& [code, shown] : std::vector<std::pair<std::string, std::string>>{
           {"plan_http_503", "plan_http_503"}, {"plan_http_603", "unknown"}}) {
    control::Snapshot s = state(kE, 4, Phase::kFailed);
    s.failure_code = control::FailureCode::FromText(code);
    pipe_.SetState(s);
    client_.emplace(SelectorClient());
    Desktop& app = Started();
    // Until the state is confirmed the VPN error prints as "-" and the service as not reachable,
    // so the text is compared only after this wait.
    WaitUntil([&] { return app.View().confirmed; });
    EXPECT_EQ(app.Diagnostics("en"),
              "Phase: failed\nAccount: signed_out\nGeneration: 4\nEpoch: " + kE +
                  "\nLast error: -\nVPN error: " + shown +
                  "\nService reachable: yes\nApp version: 1.2.3\nOS: windows");
    EXPECT_EQ(app.AppVersion(), "1.2.3");
    // The app is shut down and dropped before the next pass, whose emplace destroys the client of
    // this one.
    app.shutdown();
    app_.reset();
  }
}

}  // namespace
}  // namespace quilo::desktop
