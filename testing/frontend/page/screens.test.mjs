// What a user sees: the home screen in both themes and languages and at the window's small
// sizes, the protected and stuck states, and the platform's branches. Each case keeps a
// screenshot under the build folder (the connect progress is progress.test.mjs).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, readyView, serveFrontend, shot } from "../harness.mjs";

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

async function home(t, options, title) {
  const opened = await openPage(browser, server.url, options);
  t.after(() => opened.context.close());
  await opened.page.waitForFunction((want) => document.getElementById("statusTitle").textContent === want, title);
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

test("the home screen in both themes and both languages at 480 by 760", async (t) => {
  const colours = { dark: "rgb(25, 28, 32)", light: "rgb(243, 245, 239)" };
  for (const theme of ["dark", "light"]) {
    for (const [language, title, button] of [
      ["ru", "VPN не подключен", "Подключить"],
      ["en", "VPN not connected", "Connect"],
    ]) {
      const { page, errors } = await home(t, { view: readyView({ language }), appearance: theme }, title);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.signalTheme), theme);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), colours[theme]);
      assert.equal(await page.locator("#connect .power-text").textContent(), button);
      assert.equal(await page.locator("#connect").isEnabled(), true);
      assert.equal(await page.evaluate(() => document.fonts.check("500 14px 'Inter Variable'")), true);
      const caption = await page.locator("#caption").boundingBox();
      assert.equal(caption.height, 72);
      await shot(page, `home-${theme}-${language}`);
      assert.deepEqual(errors, []);
    }
  }
});

test("a window 620 px tall takes the smaller caption; 430 px scrolls instead of squeezing", async (t) => {
  const short = await home(t, { view: readyView(), viewport: { width: 480, height: 620 } }, "VPN не подключен");
  assert.equal((await short.page.locator("#caption").boundingBox()).height, 64);
  await shot(short.page, "home-620");

  const low = await home(t, { view: readyView(), viewport: { width: 480, height: 430 } }, "VPN не подключен");
  const sizes = await low.page.evaluate(() => {
    const main = document.getElementById("main");
    return { scroll: main.scrollHeight, client: main.clientHeight, panel: document.getElementById("mapPanel").offsetHeight };
  });
  assert.ok(sizes.scroll > sizes.client, JSON.stringify(sizes));
  assert.ok(sizes.panel >= 380 + 64, JSON.stringify(sizes));
  await shot(low.page, "home-430");
  await low.page.locator("#main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
  await shot(low.page, "home-430-scrolled");
  assert.equal(await low.page.locator("#destinationButton").isVisible(), true);
});

test("protected, blocked and cleanup as the user sees them", async (t) => {
  const cases = [
    [{ connection: "protected", connectedCountry: "NL" }, "VPN подключен", "Отключиться", "protected"],
    [{ connection: "idle", trafficBlocked: true }, "Трафик заблокирован", "Отключиться", "blocked"],
    [{ connection: "idle", cleanupFailed: true }, "Отключение VPN не завершено", "Остановить", "cleanup"],
    [{ connection: "protected", recovery: true }, "Нужно восстановить VPN", "Нужно восстановление", "recovery"],
  ];
  for (const [overrides, title, stop, name] of cases) {
    const { page, errors } = await home(t, { view: readyView(overrides) }, title);
    assert.equal(await page.locator("#connect").isHidden(), true);
    assert.equal(await page.locator("#disconnect .power-text").textContent(), stop);
    assert.equal(await page.locator("#disconnect").isEnabled(), name !== "recovery");
    if (name === "protected") {
      assert.equal(await page.locator("#statusLocation").textContent(), "Страна сервера: Нидерланды");
      assert.equal(await page.locator("#destinationButton .destination-caption").textContent(), "Изменить страну");
    }
    await shot(page, `home-${name}`);
    assert.deepEqual(errors, []);
  }
});

test("the platform's branches: flag images and the launch group on Windows only", async (t) => {
  const view = readyView({ selectedCountry: "DE" });
  const windows = await home(t, { view, platform: "Win32" }, "VPN не подключен");
  assert.equal(await windows.page.locator("#destinationButton .destination-glyph img").getAttribute("src"), "flags/de.svg");
  assert.equal(
    await windows.page.locator("#destinationButton .destination-glyph img").evaluate((img) => img.naturalWidth > 0),
    true,
  );
  await windows.page.locator("#settingsTab").click();
  assert.equal(await windows.page.locator("#launchGroup").isVisible(), true);
  await shot(windows.page, "settings-windows");

  const linux = await home(t, { view }, "VPN не подключен");
  assert.equal(await linux.page.locator("#destinationButton .destination-glyph img").count(), 0);
  assert.equal(await linux.page.locator("#destinationButton .destination-glyph").textContent(), "🇩🇪");
  await linux.page.locator("#settingsTab").click();
  assert.equal(await linux.page.locator("#launchGroup").isHidden(), true);

  // A country without a flag image is a code badge on Windows.
  const other = await home(t, { view: readyView({ selectedCountry: "US", countries: ["US"] }), platform: "Win32" }, "VPN не подключен");
  assert.equal(await other.page.locator("#destinationButton .country-badge").textContent(), "US");
});

test("the traffic footnote: the allowance left as a line and a ring, hidden for numbers it cannot trust", async (t) => {
  const limited = { kind: "limited", limitBytes: 4 * 1024 ** 3, remainingBytes: 1024 ** 3, stale: true };
  const { page, errors } = await home(t, { view: readyView({ traffic: limited }) }, "VPN не подключен");
  const footnote = page.locator("#trafficFootnote");
  await page.waitForFunction(() => !document.getElementById("trafficFootnote").hidden);
  assert.equal(await footnote.locator(".traffic-first").textContent(), "Осталось 1,0\u00a0ГБ из 4,0\u00a0ГБ");
  assert.equal(await footnote.locator(".traffic-second").textContent(), "Данные не обновлены");
  // A quarter of the ring's length, from the top.
  const dash = await footnote.locator(".ring-value").getAttribute("stroke-dasharray");
  const [drawn, length] = dash.split(" ").map(Number);
  assert.ok(Math.abs(drawn / length - 0.25) < 0.001, dash);
  await shot(page, "home-traffic");
  const unlimited = await home(t, { view: readyView({ language: "en", traffic: { kind: "unlimited", stale: false } }) }, "VPN not connected");
  await unlimited.page.waitForFunction(() => !document.getElementById("trafficFootnote").hidden);
  assert.equal(await unlimited.page.locator("#trafficFootnote .traffic-first").textContent(), "Unlimited traffic");
  assert.equal(await unlimited.page.locator("#trafficFootnote .traffic-second").isHidden(), true);
  const bad = await home(t, { view: readyView({ traffic: { kind: "limited", limitBytes: 1024, remainingBytes: -1 } }) }, "VPN не подключен");
  assert.equal(await bad.page.locator("#trafficFootnote").isHidden(), true);
  assert.deepEqual([...errors, ...unlimited.errors, ...bad.errors], []);
});
