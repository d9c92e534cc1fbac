// The e-mail code panel against the stub bridge: each stage and what it sends, the code field
// that keeps digits only, the resend countdown on the fake clock, cancel beside a running call,
// failures that never read as success, and the availability check. Screenshots of the code
// step in both languages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, openPage, serveFrontend, settle, shot, signedOutView, waitForCalls } from "../harness.mjs";

let server;
let browser;
before(async () => {
  server = await serveFrontend();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const ready = { QuickEmailAvailability: "ready", RegistrationAvailable: true };
const quick = (stage, extra = {}) =>
  signedOutView({ quick: { stage, purpose: "login", termsVersion: "", resendAt: "0001-01-01T00:00:00Z", error: false, ...extra } });

async function panel(t, options) {
  const opened = await openPage(browser, server.url, { answers: ready, ...options });
  t.after(() => opened.context.close());
  await opened.page.waitForFunction(() => document.getElementById("accountDialog").open);
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

// The next record, taken in by the next poll.
async function next(page, view) {
  const polls = await page.evaluate((v) => {
    window.__stub.view = v;
    return window.__stub.calls.filter((c) => c.method === "View").length;
  }, view);
  await page.clock.runFor(700);
  await waitForCalls(page, "View", polls + 1);
  await page.waitForFunction((s) => document.getElementById("quickPanel").dataset.stage === s, view.quick?.stage ?? "idle");
}

const main = (page) => page.locator("#quickPanel .form-submit");
const shownButtons = (page) =>
  page.locator("#quickPanel button").evaluateAll((bs) => bs.filter((b) => b.checkVisibility()).map((b) => b.textContent || b.getAttribute("aria-label")));

test("from the e-mail to the code: typing keeps digits, the countdown rounds up", async (t) => {
  const { page, errors } = await panel(t, { view: quick("idle") });
  const email = page.getByRole("textbox", { name: "Email" });
  for (const [typed, allowed] of [
    ["user@example", false],
    ["us er@example.test", false],
    ["user@@example.test", false],
    [" user@example.test ", true],
  ]) {
    await email.fill(typed);
    assert.equal(await main(page).isEnabled(), allowed, typed);
  }
  // The next record names the code step, with the resend 59.2 s ahead; the panel's own poll
  // after the call takes it in at the same instant.
  await page.evaluate(() => {
    window.__stub.view = {
      ...window.__stub.view,
      quick: { stage: "code", purpose: "login", termsVersion: "", resendAt: new Date(Date.now() + 59200).toISOString(), error: false },
    };
  });
  await page.getByRole("button", { name: "Отправить код" }).click();
  await waitForCalls(page, "QuickEmail", 1);
  assert.deepEqual((await calls(page, "QuickEmail"))[0].args, ["user@example.test", "login"]);
  await page.waitForFunction(() => document.getElementById("quickPanel").dataset.stage === "code");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "quickCode");
  const resend = page.locator("#quickPanel button", { hasText: "Повтор через" });
  assert.equal(await resend.textContent(), "Повтор через 60 сек.");
  assert.equal(await resend.isDisabled(), true);
  assert.deepEqual(await shownButtons(page), ["Продолжить", "Повтор через 60 сек.", "Изменить email", "Отмена"]);
  assert.equal(await page.locator("#quickTitle").textContent(), "Быстрый вход");

  const code = page.getByRole("textbox", { name: "Код из 6 цифр" });
  await code.pressSequentially("12a3 456");
  assert.equal(await code.inputValue(), "123456");
  await code.press("7");
  assert.equal(await code.inputValue(), "123456");
  await shot(page, "quick-code-ru");
  await code.fill("12345");
  assert.equal(await main(page).isDisabled(), true);
  await code.press("Enter");
  await code.pressSequentially("6");
  await main(page).click();
  await waitForCalls(page, "QuickComplete", 1);
  assert.deepEqual((await calls(page, "QuickComplete")).map((c) => c.args), [["123456", false, false]]);
  assert.equal(await code.inputValue(), "");

  // The countdown reaches the plain button.
  await page.clock.runFor(60000);
  await page.waitForFunction(() => [...document.querySelectorAll("#quickPanel button")].some((b) => b.textContent === "Отправить код ещё раз" && !b.disabled));
  await page.getByRole("button", { name: "Отправить код ещё раз" }).click();
  await waitForCalls(page, "QuickResend", 1);
  // "Change e-mail" leaves the flow like cancel.
  await page.getByRole("button", { name: "Изменить email" }).click();
  await waitForCalls(page, "QuickCancel", 1);
  assert.deepEqual(errors, []);
});

test("the other stages and the three forms of the completion", async (t) => {
  const { page, errors } = await panel(t, { view: quick("idle") });
  const consent = page.locator("#quickConsent");

  await next(page, quick("terms", { termsVersion: "2026-01" }));
  assert.equal(await page.locator("#quickPanel").getByText("Версия условий: 2026-01").isVisible(), true);
  assert.equal(await main(page).isDisabled(), true);
  await page.getByRole("checkbox", { name: "Принимаю условия" }).check();
  await main(page).click();
  await next(page, quick("recovery"));
  assert.equal(await consent.isChecked(), false, "a new stage unticks the box");
  await page.getByRole("checkbox", { name: /Отключить старый пароль/ }).check();
  await main(page).click();
  await waitForCalls(page, "QuickComplete", 2);
  assert.deepEqual((await calls(page, "QuickComplete")).map((c) => c.args), [["", true, false], ["", false, true]]);

  const proof = {
    ...quick("proof"),
    email: "user@example.test",
    identities: [{ id: "i1", provider: "email", verified: true }],
    quickDeviceProofAvailable: true,
  };
  await next(page, proof);
  assert.deepEqual(await shownButtons(page), [
    "Показать пароль",
    "Продолжить",
    "Подтвердить ключом этого устройства",
    "Подтвердить кодом почты",
    "Отмена",
  ]);
  await shot(page, "quick-proof-ru");
  await page.getByLabel("Текущий пароль").fill("old");
  await main(page).click();
  await waitForCalls(page, "QuickPassword", 1);
  assert.equal(await page.locator("#quickPassword").inputValue(), "");
  await page.getByRole("button", { name: "Подтвердить кодом почты" }).click();
  await waitForCalls(page, "QuickEmail", 1);
  await page.getByRole("button", { name: "Подтвердить ключом этого устройства" }).click();
  await waitForCalls(page, "QuickDeviceProof", 1);
  assert.deepEqual((await calls(page, "QuickPassword"))[0].args, ["old"]);
  assert.deepEqual((await calls(page, "QuickEmail"))[0].args, ["user@example.test", "reauth"]);
  // Without an e-mail (or a verified e-mail identity) there is no e-mail proof.
  await next(page, { ...proof, email: "", quickDeviceProofAvailable: false, quick: { ...proof.quick, stage: "proof", error: true } });
  assert.deepEqual(await shownButtons(page), ["Показать пароль", "Продолжить", "Отмена"]);
  assert.equal(await page.locator("#quickPanel .quick-error").textContent(), "Действие не завершено. Проверьте код или повторите попытку.");

  await next(page, quick("password"));
  const fresh = page.getByLabel("Новый пароль");
  await fresh.fill("a".repeat(11));
  assert.equal(await main(page).isDisabled(), true);
  await fresh.fill("a".repeat(12));
  assert.equal(await main(page).isEnabled(), true);
  await main(page).click();
  await waitForCalls(page, "QuickSetupPassword", 1);
  assert.deepEqual((await calls(page, "QuickSetupPassword"))[0].args, ["a".repeat(12)]);

  await next(page, quick("completing"));
  assert.deepEqual(await shownButtons(page), ["Повторить", "Отмена"]);
  assert.equal(await page.locator("#quickPanel").getByText("Проверяем состояние входа…").isVisible(), true);
  await page.getByRole("button", { name: "Повторить" }).click();
  await waitForCalls(page, "QuickRetry", 1);
  await next(page, quick("mutation_starting"));
  assert.deepEqual(await shownButtons(page), ["Отмена"]);
  assert.deepEqual(errors, []);
});

test("cancel goes through beside a running call; other calls wait; failures read as failures", async (t) => {
  const { page, errors } = await panel(t, { view: quick("code"), defer: ["QuickComplete"] });
  await page.locator("#quickCode").fill("654321");
  await main(page).click();
  await waitForCalls(page, "QuickComplete", 1);
  // The running call holds the panel's other buttons, not cancel.
  assert.equal(await page.getByRole("button", { name: "Изменить email" }).isDisabled(), true);
  await page.getByRole("button", { name: "Отмена" }).click();
  await waitForCalls(page, "QuickCancel", 1);
  await settle(page, "QuickComplete", "", true);
  await page.waitForFunction(() => document.querySelector("#quickPanel .quick-error").textContent !== "");
  assert.equal(await page.locator("#quickPanel .quick-error").textContent(), "Действие не завершено. Проверьте код или повторите попытку.");

  // In the e-mail step a refused send says so and keeps the address.
  await next(page, quick("idle"));
  await page.evaluate(() => {
    window.__stub.answers.QuickEmail = "rate_limited";
  });
  await page.locator("#quickEmail").fill("user@example.test");
  await main(page).click();
  await page.waitForFunction(() => document.querySelector("#quickPanel .quick-error").textContent !== "");
  assert.equal(await page.locator("#quickPanel .quick-error").textContent(), "Не удалось отправить код. Повторите попытку.");
  assert.equal(await page.locator("#quickEmail").inputValue(), "user@example.test");
  assert.deepEqual(errors, []);
});

test("the availability check: a failed one offers a retry; the code step in English", async (t) => {
  const { page, errors } = await panel(t, { view: quick("idle"), defer: ["QuickEmailAvailability"] });
  await page.waitForFunction(() => document.querySelector("#quickPanel .quick-status")?.textContent === "Проверяем вход по коду…");
  await settle(page, "QuickEmailAvailability", "maybe");
  await page.waitForFunction(() => document.querySelector("#quickPanel .quick-status")?.textContent.startsWith("Не удалось"));
  assert.equal(await page.locator("#quickEmail").isVisible(), false);
  await page.locator("#quickPanel").getByRole("button", { name: "Повторить" }).click();
  await settle(page, "QuickEmailAvailability", "ready");
  await page.waitForFunction(() => document.getElementById("quickEmail").checkVisibility());
  assert.equal((await calls(page, "QuickEmailAvailability")).length, 2);

  await next(page, { ...quick("code"), language: "en" });
  await page.waitForFunction(() => document.getElementById("quickTitle").textContent === "Quick sign-in");
  assert.deepEqual(await shownButtons(page), ["Continue", "Send another code", "Change email", "Cancel"]);
  assert.equal(await page.getByRole("textbox", { name: "Six-digit code" }).isVisible(), true);
  await shot(page, "quick-code-en");
  assert.deepEqual(errors, []);
});
