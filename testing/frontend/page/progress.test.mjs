// The connect progress on the home screen in each phase, with motion and with reduced motion.
// Each phase keeps a screenshot under the build folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite, readyView, shot } from "../harness.mjs";

const suite = pageSuite();

async function home(t, options, title) {
  const opened = await suite.open(options);
  t.after(() => opened.context.close());
  await opened.page.waitForFunction((want) => document.getElementById("statusTitle").textContent === want, title);
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

test("each connecting phase shows its progress step, the phase line and the country", async (t) => {
  const phases = [
    ["preparing", "1", "VPN подключается…", "Ищем лучшее соединение…"],
    ["connecting", "2", "VPN подключается…", "Ищем лучшее соединение…"],
    ["recovering", "2", "Восстанавливаем VPN…", "Восстанавливаем связь"],
    ["stopping", "0", "VPN отключается…", "Отключаемся"],
  ];
  for (const reducedMotion of ["no-preference", "reduce"]) {
    for (const [connection, step, title, line] of phases) {
      const view = readyView({ connection, attemptCountry: connection === "stopping" ? "" : "DE" });
      const { page, errors } = await home(t, { view, reducedMotion }, title);
      const bar = page.locator("#progressBar");
      assert.equal(await page.locator("#connectProgress").isVisible(), true, connection);
      assert.equal(await bar.getAttribute("aria-valuenow"), step, connection);
      assert.equal(await bar.getAttribute("aria-label"), "Ход подключения");
      assert.equal(await page.locator("#progressPhase").textContent(), line);
      const country = connection === "stopping" ? "Автоматически" : "Германия";
      assert.equal(await page.locator("#progressCountry").textContent(), country);
      const filled = await page.evaluate(() =>
        [...document.querySelectorAll(".progress-step")].filter(
          (s) => getComputedStyle(s).backgroundColor === "rgb(217, 243, 97)",
        ).length,
      );
      assert.equal(String(filled), step, connection);
      if (reducedMotion === "no-preference") await shot(page, `progress-${connection}`);
      assert.deepEqual(errors, []);
    }
  }
  for (const connection of ["idle", "protected", "failed"]) {
    const title = { idle: "VPN не подключен", protected: "VPN подключен", failed: "VPN не подключен" }[connection];
    const { page } = await home(t, { view: readyView({ connection }) }, title);
    assert.equal(await page.locator("#connectProgress").isHidden(), true, connection);
  }
});
