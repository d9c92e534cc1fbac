// The window shell's bridge object: every page method, each through the one dispatcher.
#include <gtest/gtest.h>

#include "app/desktop/dispatch.h"
#include "app/desktop/testing/desktop_fixture.h"
#include "app/shell/app.h"
#include "app/shell/window.h"
#include "platform/windowshell/testing/fake_shell.h"

namespace quilo::shell {
namespace {

using BridgeTest = desktop::testing::DesktopTest;

base::Result<json::Value> Call(const windowshell::Bridge& bridge, std::string_view message) {
  auto call = windowshell::ParseCall(message);
  if (!call) return base::Fail(call.error());
  auto method = windowshell::Resolve(bridge, *call);
  if (!method) return base::Fail(method.error());
  return (*method)->call(base::Context::Background(), call->args.Items());
}

std::string Text(const base::Result<json::Value>& r) {
  if (!r) return "rejected: " + r.error().Text();
  auto t = json::Write(*r);
  return t ? *t : "<unwritable>";
}

TEST_F(BridgeTest, EveryPageMethodIsBoundAndAnsweredByTheDispatcher) {
  desktop::Desktop& app = Started();
  windowshell::testing::FakeShell shell;
  Window window(app, shell, CloseExplanation(dir_ + "/marker"));
  const windowshell::Bridge bridge = DesktopBridge(app, window);
  EXPECT_EQ(bridge.global, "QuiloDesktop");
  ASSERT_EQ(bridge.methods.size(), desktop::PageMethods().size());
  for (const desktop::MethodInfo& m : desktop::PageMethods()) {
    EXPECT_TRUE(bridge.methods.contains(m.name)) << m.name;
  }
  EXPECT_EQ(Text(Call(bridge, R"({"method":"AppVersion","args":[]})")), R"("1.2.3")");
  // A wrong type is the method's own refusal; a wrong count is the bridge's.
  EXPECT_EQ(Text(Call(bridge, R"({"method":"Connect","args":[7]})")), R"("unavailable")");
  // Signed out, the account's devices cannot be listed: the call rejects with the code.
  EXPECT_EQ(Text(Call(bridge, R"({"method":"Devices","args":[]})")), "rejected: operation_failed");
  EXPECT_EQ(Text(Call(bridge, R"({"method":"Connect","args":[]})")), "rejected: call refused");
  EXPECT_EQ(Text(Call(bridge, R"({"method":"OpenLegalURL","args":["offer","en"]})")), R"("")");
  EXPECT_EQ(urls_.Opened(), std::vector<std::string>{"https://quilo.example/offer"});
  const auto view = Call(bridge, R"({"method":"View","args":[]})");
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->is_object());
  EXPECT_EQ(Text(*view->Find("account")), R"("signed_out")");
  EXPECT_EQ(Text(Call(bridge, R"({"method":"CancelExit","args":[]})")), "null");
}

}  // namespace
}  // namespace quilo::shell
