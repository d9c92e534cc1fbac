// The account pane's and the sign-in panels' rules, straight from the modules: the pane's case,
// the account block and actions, the password form's checks, the cooldowns, the e-mail code
// panel's submit rules, and the chooser's table.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  accountBlock,
  accountCase,
  accountLoading,
  cooldownLeft,
  passwordRejection,
  sessionActions,
} from "../../../app/frontend/presentation.mjs";
import { quickSubmitAllowed, resendSecondsLeft, validQuickCode } from "../../../app/frontend/quick-auth.mjs";
import { entryLayout } from "../../../app/frontend/compact-entry.mjs";
import { readyView, signedOutView } from "../harness.mjs";

test("accountCase and the loading state, by the first case that applies", () => {
  const cases = [
    [readyView(), false, "login", "browser"],
    [readyView(), true, "login", "available"],
    [readyView({ access: "pending" }), true, "login", "pending"],
    [readyView({ account: "request_failed", access: "expired" }), true, "login", "expired"],
    [readyView({ access: "unchecked" }), true, "login", "stored"],
    [readyView({ access: "" }), true, "login", "stored"],
    [readyView({ access: "__proto__" }), true, "login", "stored"],
    [readyView({ account: "storage_failed" }), true, "login", "storage"],
    [readyView({ account: "restore_failed" }), true, "login", "storage"],
    [signedOutView(), true, "login", "login"],
    [signedOutView(), true, "create", "create"],
    [signedOutView(), true, "reset", "reset"],
    [readyView({ account: "logout_failed" }), true, "login", "logoutFailed"],
    [readyView({ account: "registering" }), true, "login", "working"],
  ];
  for (const [view, bridge, mode, want] of cases) assert.equal(accountCase(view, bridge, mode), want, `${view.account} ${view.access}`);
  for (const account of ["unrestored", "restoring", "signing_in", "refreshing", "registering", "validating", "loading_countries", "signing_out"]) {
    assert.equal(accountLoading(readyView({ account }), true), true, account);
    assert.equal(accountLoading(readyView({ account }), false), false, account);
  }
  for (const account of ["signed_out", "session_stored", "request_failed", "storage_failed", "logout_failed"]) {
    assert.equal(accountLoading(readyView({ account }), true), false, account);
  }
});

test("accountBlock: the access line, the plan and the device", () => {
  const cases = [
    [readyView(), "accountReadyStatus", { planKey: "premium", deviceKey: "deviceReady" }],
    [readyView({ access: "pending", plan: "free", deviceRegistered: false }), "accountPendingStatus", { planKey: "free", deviceKey: "deviceWillPrepare" }],
    [readyView({ plan: "gold", access: "restricted" }), "accountOtherStatus", { planKey: "", deviceKey: "deviceReady" }],
    [
      readyView({ account: "request_failed", error: "device_registration_failed", deviceRegistered: false }),
      "deviceSetupFailedValue",
      { planKey: "premium", deviceKey: "deviceSetupFailedValue" },
    ],
    [readyView({ account: "registering", deviceRegistered: false }), "deviceSetupInProgress", null],
  ];
  for (const [view, accessKey, summary] of cases) {
    const block = accountBlock(view);
    assert.equal(block.accessKey, accessKey);
    assert.deepEqual(block.summary, summary);
  }
  assert.equal(accountBlock(readyView({ email: "" })).identity, "");
  for (const view of [signedOutView(), readyView({ accountID: "" }), readyView({ access: "rejected" })]) {
    assert.equal(accountBlock(view), null);
  }
});

test("sessionActions: which show, and a sign-out that no running command holds back", () => {
  const shown = (view) =>
    Object.entries(sessionActions(view, true, false))
      .filter(([, a]) => a.shown)
      .map(([name]) => name);
  assert.deepEqual(shown(readyView()), ["refresh", "manageDevices", "logout"]);
  assert.deepEqual(shown(readyView({ access: "pending" })), ["refresh", "resendVerification", "manageDevices", "logout"]);
  assert.deepEqual(shown(readyView({ access: "expired" })), ["logout"]);
  assert.deepEqual(shown(readyView({ account: "storage_failed" })), ["retryStorage", "logout"]);
  assert.deepEqual(shown(readyView({ account: "restore_failed" })), ["retryStorage"]);
  assert.deepEqual(shown(signedOutView()), []);
  assert.deepEqual(shown(readyView({ account: "unrestored" })), []);
  const busy = sessionActions(readyView(), true, true);
  assert.equal(busy.refresh.enabled, false);
  assert.equal(busy.logout.enabled, true);
  assert.equal(sessionActions(readyView({ account: "signing_out" }), true, false).logout.enabled, false);
  assert.equal(sessionActions(readyView(), false, false).logout.enabled, false);
});

test("passwordRejection: the first reason in order; create mode's length and terms", () => {
  const twelve = "a".repeat(12);
  const cases = [
    [["user@example.test", "x", false, false], null],
    [["user@example", "x", false, false], "invalidEmail"],
    [["us er@example.test", "x", false, false], "invalidEmail"],
    [["", "", true, false], "invalidEmail"],
    [["user@example.test", "", true, false], "passwordRequired"],
    [["user@example.test", "a".repeat(11), true, true], "passwordTooShort"],
    [["user@example.test", "a".repeat(257), true, true], "passwordTooShort"],
    [["user@example.test", twelve, true, false], "termsRequired"],
    [["user@example.test", twelve, true, true], null],
    [["user@example.test", "a".repeat(256), true, true], null],
    [[`${"a".repeat(250)}@b.cd`, "x", false, false], "invalidEmail"],
  ];
  for (const [args, want] of cases) assert.equal(passwordRejection(...args)?.key ?? null, want, JSON.stringify(args).slice(0, 60));
});

test("cooldownLeft and resendSecondsLeft round up and stop at 0", () => {
  assert.equal(cooldownLeft(0, 5000), 0);
  assert.equal(cooldownLeft(1000, 1000), 60);
  assert.equal(cooldownLeft(1000, 1001), 60);
  assert.equal(cooldownLeft(1000, 59000), 2);
  assert.equal(cooldownLeft(1000, 60999), 1);
  assert.equal(cooldownLeft(1000, 61000), 0);
  const now = Date.UTC(2026, 0, 5, 9);
  const at = (ms) => new Date(now + ms).toISOString();
  assert.equal(resendSecondsLeft(at(59200), now), 60);
  assert.equal(resendSecondsLeft(at(1), now), 1);
  assert.equal(resendSecondsLeft(at(0), now), 0);
  assert.equal(resendSecondsLeft(at(-5000), now), 0);
  assert.equal(resendSecondsLeft("0001-01-01T00:00:00Z", now), 0);
  assert.equal(resendSecondsLeft("soon", now), 0);
  assert.equal(resendSecondsLeft(undefined, now), 0);
});

test("quickSubmitAllowed and validQuickCode", () => {
  const cases = [
    ["idle", { email: "user@example.test" }, true],
    ["idle", { email: "  user@example.test " }, true],
    ["idle", { email: "user@example" }, false],
    ["idle", { email: "us er@example.test" }, false],
    ["idle", { email: "user@@example.test" }, false],
    ["idle", { email: "a@b@example.test" }, false],
    ["idle", { email: "@example.test" }, false],
    ["idle", { email: "user@example." }, false],
    ["code", { code: "123456" }, true],
    ["code", { code: "12345" }, false],
    ["code", { code: "1234567" }, false],
    ["code", { code: "12a456" }, false],
    ["terms", { consent: true }, true],
    ["terms", { consent: false }, false],
    ["recovery", { consent: true }, true],
    ["proof", { password: "x" }, true],
    ["proof", { password: "" }, false],
    ["password", { password: "a".repeat(11) }, false],
    ["password", { password: "a".repeat(12) }, true],
    ["password", { password: "a".repeat(256) }, true],
    ["password", { password: "a".repeat(257) }, false],
    ["completing", {}, false],
    ["native", { email: "user@example.test" }, false],
  ];
  for (const [stage, values, want] of cases) assert.equal(quickSubmitAllowed(stage, values, false), want, `${stage} ${JSON.stringify(values)}`);
  assert.equal(quickSubmitAllowed("code", { code: "123456" }, true), false, "never while busy");
  for (const [code, want] of [["123456", true], ["12345", false], ["١٢٣٤٥٦", false], [" 123456", false], [123456, false]]) {
    assert.equal(validQuickCode(code), want, String(code));
  }
});

test("entryLayout: the chooser's six situations", () => {
  const row = (l) => [l.providers, l.quick, l.passwordForm, l.switchKey, l.toggleKey, l.browser, l.flow];
  const cases = [
    [{ quickOffered: true }, [true, true, false, "usePassword", "otherMethods", false, "entry"]],
    [{ quickOffered: true, create: true }, [true, true, false, "createPassword", "otherMethods", false, "entry"]],
    [{ quickOffered: true, password: true }, [false, false, true, "useCode", "otherMethods", false, "entry"]],
    [{ quickOffered: false }, [true, false, true, "", "otherMethods", false, "entry"]],
    [{ quickOffered: true, expanded: true }, [false, false, false, "", "backToForm", true, "entry"]],
    [{ quickOffered: true, expanded: true, quickFlow: true }, [false, true, false, "", "", false, "quick"]],
    [{ quickOffered: true, password: true, browserFlow: true }, [false, false, false, "", "", true, "browser"]],
  ];
  for (const [situation, want] of cases) assert.deepEqual(row(entryLayout(situation)), want, JSON.stringify(situation));
});
