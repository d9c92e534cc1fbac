// The account pane against the stub bridge: the password form in its three modes, the
// cooldowns on the fake clock, the chooser between sign-in methods, and the signed-in cases.
// Screenshots of each mode in both languages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, openPage, readyView, serveFrontend, setView, shot, signedOutView, waitForCalls } from "../harness.mjs";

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

const roundTrip = (page) => page.evaluate(() => Promise.resolve());
const visible = (page, selector) => page.locator(selector).isVisible();

// The page on the account pane, once its title reads title.
async function pane(t, options, title) {
  const opened = await openPage(browser, server.url, options);
  t.after(() => opened.context.close());
  const { page } = opened;
  await page.waitForFunction(() => document.getElementById("accountDialog").open || document.getElementById("mapPanel").dataset.phase !== "unknown");
  // A signed-in account opens from its row in the settings.
  if (!(await page.evaluate(() => document.getElementById("accountDialog").open))) {
    await page.locator("#settingsTab").click();
    await page.locator("#settingsAccount").click();
  }
  await page.waitForFunction((want) => document.getElementById("accountTitle").textContent === want, title);
  await page.evaluate(() => document.fonts.ready);
  return opened;
}

const passwordOnly = { QuickEmailAvailability: "disabled", RegistrationAvailable: true };
const inPane = (page) => page.locator("#accountDialog");

test("login sends one character, trimmed and lower-cased; the field is emptied at once", async (t) => {
  const { page, errors } = await pane(t, { view: signedOutView(), answers: passwordOnly }, "Войти в Quilo");
  // With the e-mail code way disabled the form shows directly, and no switch is offered.
  assert.equal(await visible(page, "#passwordForm"), true);
  assert.equal(await visible(page, "#authMethod"), false);
  assert.equal(await visible(page, "#quickPanel"), false);
  await shot(page, "account-login-ru");
  const submit = inPane(page).getByRole("button", { name: "Войти", exact: true });
  assert.equal(await submit.isDisabled(), true);
  await inPane(page).getByRole("textbox", { name: "Почта" }).fill("  User@Example.TEST ");
  await inPane(page).getByLabel("Пароль", { exact: true }).fill("x");
  await inPane(page).getByRole("button", { name: "Показать пароль" }).click();
  assert.equal(await page.locator("#authPassword").getAttribute("type"), "text");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "authPassword");
  assert.equal(await page.locator("#authEye").getAttribute("aria-label"), "Скрыть пароль");
  await submit.click();
  await waitForCalls(page, "SignIn", 1);
  assert.deepEqual((await calls(page, "SignIn"))[0].args, ["user@example.test", "x"]);
  assert.equal(await page.locator("#authPassword").inputValue(), "");
  assert.equal(await page.locator("#authPassword").getAttribute("type"), "password");
  assert.equal(await page.locator("#authEmail").inputValue(), "User@Example.TEST");
  // An answer with a code shows its text in the form; the password stays gone.
  await page.evaluate(() => {
    window.__stub.answers.SignIn = "invalid_credentials";
  });
  await page.locator("#authPassword").fill("secret-typed");
  await submit.click();
  await page.waitForFunction(() => document.getElementById("authNotice").textContent === "Неверная почта или пароль.");
  assert.equal(await page.locator("#authPassword").inputValue(), "");
  const leaks = await page.evaluate(() =>
    [document.documentElement.outerHTML, JSON.stringify(localStorage), JSON.stringify(sessionStorage)].some((s) => s.includes("secret-typed")),
  );
  assert.equal(leaks, false);
  await shot(page, "account-login-failed-ru");
  assert.deepEqual(errors, []);
});

test("create mode refuses 11 and 257 characters and unticked terms, and sends 12 and 256", async (t) => {
  const { page, errors } = await pane(t, { view: signedOutView({ language: "en" }), answers: passwordOnly }, "Sign in to Quilo");
  await shot(page, "account-login-en");
  await inPane(page).getByRole("button", { name: "Sign up" }).click();
  await page.waitForFunction(() => document.getElementById("accountTitle").textContent === "Create an account");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "authEmail");
  assert.equal(await visible(page, "#termsRow"), true);
  assert.equal(await page.locator("#authPassword").getAttribute("autocomplete"), "new-password");
  await shot(page, "account-create-en");
  const submit = inPane(page).getByRole("button", { name: "Create account" });
  await page.locator("#authEmail").fill("new@example.test");
  await page.locator("#authTerms").check();
  const trySubmit = () => page.locator("#passwordForm").evaluate((f) => f.requestSubmit());
  for (const length of [11, 257]) {
    await page.locator("#authPassword").fill("p".repeat(length));
    assert.equal(await submit.isDisabled(), true, String(length));
    await trySubmit();
    assert.equal(await page.locator("#authNotice").textContent(), "Password must be 12–256 characters.");
    assert.equal(await page.locator("#authPassword").getAttribute("aria-invalid"), "true");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "authPassword");
  }
  await page.locator("#authTerms").uncheck();
  await page.locator("#authPassword").fill("p".repeat(12));
  // Typing dropped the mark and the notice.
  assert.equal(await page.locator("#authPassword").getAttribute("aria-invalid"), null);
  await trySubmit();
  assert.equal(await page.locator("#authNotice").textContent(), "Accept the terms of service and privacy policy.");
  assert.deepEqual(await calls(page, "CreateAccount"), []);
  await page.locator("#authTerms").check();
  for (const length of [12, 256]) {
    await page.locator("#authPassword").fill("p".repeat(length));
    await submit.click();
    await waitForCalls(page, "CreateAccount", length === 12 ? 1 : 2);
  }
  assert.deepEqual(
    (await calls(page, "CreateAccount")).map((c) => [c.args[0], c.args[1].length]),
    [["new@example.test", 12], ["new@example.test", 256]],
  );
  await inPane(page).getByRole("button", { name: "Privacy policy" }).click();
  await waitForCalls(page, "OpenLegalURL", 1);
  assert.deepEqual((await calls(page, "OpenLegalURL"))[0].args, ["privacy", "en"]);
  assert.deepEqual(errors, []);
});

test("the reset button counts down from 60 after a success; a failure starts nothing", async (t) => {
  const { page, errors } = await pane(t, { view: signedOutView(), answers: passwordOnly }, "Войти в Quilo");
  await page.locator("#authEmail").fill("User@Example.test ");
  await inPane(page).getByRole("button", { name: "Забыли пароль?" }).click();
  await page.waitForFunction(() => document.getElementById("accountTitle").textContent === "Восстановление пароля");
  assert.equal(await page.locator("#resetEmail").inputValue(), "User@Example.test");
  assert.equal(await visible(page, "#passwordForm"), false);
  assert.equal(await visible(page, "#quickPanel"), false);
  await shot(page, "account-reset-ru");
  const send = page.locator("#sendReset");
  await page.evaluate(() => {
    window.__stub.answers.RequestPasswordReset = "rate_limited";
  });
  await send.click();
  await page.waitForFunction(() => document.getElementById("accountNotice").textContent.startsWith("Слишком много"));
  assert.equal(await send.textContent(), "Отправить письмо");
  assert.equal(await send.isEnabled(), true);
  await page.evaluate(() => {
    window.__stub.answers.RequestPasswordReset = "";
  });
  await send.click();
  await page.waitForFunction(() => document.getElementById("sendReset").textContent === "Отправить письмо (60)");
  assert.equal(await send.isDisabled(), true);
  assert.equal(await page.locator("#accountNotice").textContent(), "Если аккаунт существует, письмо для восстановления отправлено.");
  assert.deepEqual((await calls(page, "RequestPasswordReset")).map((c) => c.args), [["user@example.test"], ["user@example.test"]]);
  await shot(page, "account-reset-sent-ru");
  await page.clock.runFor(30000);
  await page.clock.runFor(700);
  // Each poll repaints the count: half way, about half is left.
  await page.waitForFunction(() => /^Отправить письмо \((29|30)\)$/.test(document.getElementById("sendReset").textContent));
  await page.clock.runFor(30000);
  await page.waitForFunction(() => document.getElementById("sendReset").textContent === "Отправить письмо");
  assert.equal(await send.isEnabled(), true);
  await page.locator("#backToLogin").click();
  await page.waitForFunction(() => document.getElementById("accountTitle").textContent === "Войти в Quilo");
  assert.deepEqual(errors, []);
});

test("the chooser: its six situations and the e-mail carried across", async (t) => {
  const answers = { QuickEmailAvailability: "ready", RegistrationAvailable: true };
  const { page, errors } = await pane(t, { view: signedOutView(), answers }, "Войти в Quilo");
  const parts = () =>
    page.evaluate(() => {
      const shown = (id) => document.getElementById(id).checkVisibility();
      const label = (id) => (shown(id) ? document.getElementById(id).textContent : "");
      return [shown("quickPanel"), shown("passwordForm"), label("authMethod"), label("authOtherMethods"), shown("loginRequestPanel"), document.getElementById("accountPane").dataset.flow];
    });
  await page.waitForFunction(() => document.getElementById("quickEmail").checkVisibility());
  assert.deepEqual(await parts(), [true, false, "Войти с паролем", "Другие способы входа", false, "entry"]);
  await shot(page, "account-entry-ru");

  await page.getByRole("textbox", { name: "Email" }).fill("carried@example.test");
  await page.locator("#authMethod").click();
  assert.deepEqual(await parts(), [false, true, "Войти по коду из письма", "Другие способы входа", false, "entry"]);
  assert.equal(await page.locator("#authEmail").inputValue(), "carried@example.test");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "authEmail");
  await page.locator("#authEmail").fill("edited@example.test");
  await page.locator("#authPassword").fill("typed");
  await page.locator("#authMethod").click();
  assert.equal(await page.locator("#quickEmail").inputValue(), "edited@example.test");
  assert.equal(await page.locator("#authPassword").inputValue(), "");

  await page.locator("#authOtherMethods").click();
  assert.deepEqual(await parts(), [false, false, "", "Вернуться к форме", true, "entry"]);
  await page.locator("#authOtherMethods").click();
  assert.deepEqual(await parts(), [true, false, "Войти с паролем", "Другие способы входа", false, "entry"]);

  await page.locator("#createTab").click();
  assert.deepEqual(await parts(), [true, false, "Создать с паролем", "Другие способы входа", false, "entry"]);
  await page.locator("#loginTab").click();

  // A flow under way fills the pane alone, and names the dialog by its own title.
  await setView(page, signedOutView({ quick: { stage: "code", resendAt: "0001-01-01T00:00:00Z", error: false } }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("accountPane").dataset.flow === "quick");
  assert.deepEqual(await parts(), [true, false, "", "", false, "quick"]);
  assert.equal(await page.locator("#accountTitle").isHidden(), true);
  assert.equal(await page.locator("#accountDialog").getAttribute("aria-labelledby"), "quickTitle");
  await setView(page, signedOutView({ loginRequest: { stage: "waiting" } }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("accountPane").dataset.flow === "browser");
  assert.deepEqual(await parts(), [false, false, "", "", true, "browser"]);
  // The chooser's buttons wait while the record is busy.
  await setView(page, signedOutView({ busy: true }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("authMethod").disabled);
  assert.equal(await page.locator("#authOtherMethods").isDisabled(), true);
  assert.deepEqual(errors, []);
});

test("a stored session: expired asks for a new sign-in with Reauthenticate; pending offers the resend", async (t) => {
  const expired = readyView({ access: "expired", email: "user@example.test" });
  const { page, errors } = await pane(t, { view: expired, answers: { QuickEmailAvailability: "ready" } }, "Нужно подтвердить вход");
  assert.equal(await visible(page, "#passwordForm"), true);
  assert.equal(await visible(page, "#authMethod"), false);
  assert.equal(await visible(page, "#accountBlock"), false);
  await shot(page, "account-expired-ru");
  await page.locator("#authEmail").fill("User@example.test");
  await page.locator("#authPassword").fill("again");
  await inPane(page).getByRole("button", { name: "Войти заново" }).click();
  await waitForCalls(page, "Reauthenticate", 1);
  assert.deepEqual((await calls(page, "Reauthenticate"))[0].args, ["user@example.test", "again"]);
  assert.deepEqual(await calls(page, "SignIn"), []);

  await setView(page, readyView({ access: "pending", deviceRegistered: false, plan: "free" }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => document.getElementById("accountTitle").textContent === "Подтвердите почту");
  assert.equal(await visible(page, "#passwordForm"), false);
  assert.equal(await page.locator("#accountAccess").textContent(), "Ждём подтверждения почты");
  assert.equal(await page.locator("#accountPlanValue").textContent(), "Бесплатный");
  assert.equal(await page.locator("#accountDeviceValue").textContent(), "Настроим после проверки доступа");
  await shot(page, "account-pending-ru");
  await page.locator("#resendVerification").click();
  await page.waitForFunction(() => document.getElementById("resendVerification").textContent === "Отправить письмо ещё раз (60)");
  assert.equal(await page.locator("#resendVerification").isDisabled(), true);
  assert.equal(await page.locator("#accountNotice").textContent(), "Письмо подтверждения отправлено, проверьте почту.");
  assert.deepEqual(errors, []);
});

test("the signed-in pane in both languages, the loading state and the unknown plan", async (t) => {
  for (const [language, title, access, logout] of [
    ["ru", "Ваш аккаунт", "Доступ подтверждён", "Выйти"],
    ["en", "Your account", "Access verified", "Sign out"],
  ]) {
    const { page, errors } = await pane(t, { view: readyView({ language }) }, title);
    assert.equal(await page.locator("#accountEmail").textContent(), "user@example.test");
    assert.equal(await page.locator("#accountAccess").textContent(), access);
    assert.equal(await visible(page, "#passwordForm"), false);
    assert.equal(await visible(page, "#quickPanel"), false);
    assert.equal(await visible(page, "#privateLine"), true);
    await shot(page, `account-signed-in-${language}`);
    await inPane(page).getByRole("button", { name: logout }).click();
    await waitForCalls(page, "Logout", 1);
    assert.deepEqual(errors, []);
  }
  const { page, errors } = await pane(t, { view: readyView({ plan: "gold", email: "" }) }, "Ваш аккаунт");
  assert.equal(await page.locator("#accountPlanValue").textContent(), "—");
  assert.equal(await page.locator("#accountEmail").textContent(), "Ваш аккаунт");
  await setView(page, readyView({ account: "restoring" }));
  await page.clock.runFor(700);
  await page.waitForFunction(() => !document.getElementById("accountLoading").hidden);
  assert.equal(await visible(page, "#accountPane"), false);
  assert.equal(await page.locator("#accountLoading").textContent().then((s) => s.trim()), "Загрузка…");
  await shot(page, "account-loading-ru");
  assert.deepEqual(errors, []);
});
