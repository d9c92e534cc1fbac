// The country sheet's cost in chromium with 250 countries: building the list once beside a
// repaint over an unchanged record with the sheet open, in one run (goal: the unchanged repaint
// at most 0.1 of the build).
//
//   node bench/frontend/countries.mjs [repaints]
//
// It uses the front-end test kit (testing/frontend, set up by scripts/deps): the page on
// loopback (cross-origin isolated, for the fine timer) and a stub bridge, in real time: the View
// loop repaints every 700 ms, so the default 30 repaints take about 20 s. The page marks every
// paint and every build of the list; a performance observer collects the durations.
import { launch, openPage, readyView, serveFrontend, setView } from "../../testing/frontend/harness.mjs";

const repaints = Number(process.argv[2] ?? 30);

// 250 region codes that the locale data names.
function regionCodes(count) {
  const names = new Intl.DisplayNames(["en"], { type: "region" });
  const codes = [];
  for (let a = 65; a <= 90 && codes.length < count; a++) {
    for (let b = 65; b <= 90 && codes.length < count; b++) {
      const code = String.fromCharCode(a, b);
      try {
        if (names.of(code) !== code) codes.push(code);
      } catch {
        // Not a region.
      }
    }
  }
  return codes;
}

function observe() {
  window.__marks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name === "quilo-paint" || entry.name === "quilo-country-list") {
        window.__marks.push({ name: entry.name, at: entry.startTime, ms: entry.duration });
      }
    }
  }).observe({ entryTypes: ["measure"] });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await serveFrontend(undefined, { isolated: true });
const browser = await launch();
try {
  const countries = regionCodes(250);
  if (countries.length !== 250) throw new Error(`only ${countries.length} region codes`);
  const view = readyView({ countries, selectedCountry: "NL" });
  const { page, context } = await openPage(browser, server.url, { view, setup: observe, realTime: true });
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error("the page is not isolated");
  await page.waitForFunction(() => document.getElementById("statusTitle").textContent === "VPN не подключен");
  await page.locator("#destinationButton").click();
  await page.waitForFunction(() => document.querySelectorAll("#countryList .country-row").length === 251);
  // The build, then the repaints that follow it with nothing changed.
  const marks = await page.waitForFunction(
    (n) => {
      const build = window.__marks.filter((m) => m.name === "quilo-country-list");
      if (build.length === 0) return null;
      const last = build[build.length - 1];
      const after = window.__marks.filter((m) => m.name === "quilo-paint" && m.at > last.at + last.ms);
      return after.length >= n ? { builds: build.map((b) => b.ms), repaints: after.slice(0, n).map((p) => p.ms) } : null;
    },
    repaints,
    { timeout: 0, polling: 100 },
  );
  const { builds, repaints: unchanged } = await marks.jsonValue();
  // The page builds a one-row list before its first record; the full list is the last build.
  const full = builds.at(-1);
  const rebuilt = await page.evaluate(() => window.__marks.filter((m) => m.name === "quilo-country-list").length);
  // One more build with everything warm: the search filters the list and clears again.
  await page.locator("#countrySearch").fill("a");
  await page.locator("#countrySearch").fill("");
  const warm = await page.evaluate(() => window.__marks.filter((m) => m.name === "quilo-country-list").at(-1).ms);
  await setView(page, view);

  const ms = (v) => `${v.toFixed(3)} ms`;
  console.log(`list build (250 countries):  ${ms(full)}`);
  console.log(`list build (warm, cleared):  ${ms(warm)}`);
  console.log(`unchanged repaint (median):  ${ms(median(unchanged))} over ${unchanged.length}`);
  console.log(`list builds while unchanged: ${rebuilt - builds.length}`);
  console.log(`ratio to the build:          ${(median(unchanged) / full).toFixed(3)} (goal: at most 0.1)`);
  console.log(`ratio to a warm build:       ${(median(unchanged) / warm).toFixed(3)}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
