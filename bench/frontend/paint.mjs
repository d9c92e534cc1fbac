// The page's repaint cost in chromium: a repaint over an unchanged View beside the first full
// paint, in one run (goal: the unchanged repaint at most 0.1 of the full one). It also shows a
// full repaint once everything is warm (a language switch rewrites every text), the fairer
// yardstick for a long-lived page.
//
//   node bench/frontend/paint.mjs [repaints]
//
// It uses the front-end test kit (testing/frontend, set up by scripts/deps): the page on
// loopback (cross-origin isolated, for the fine timer) and a stub bridge, in real time: the View
// loop repaints every 700 ms, so the default 40 repaints take half a minute. The page marks
// every paint; a performance observer collects the durations.
import { launch, openPage, readyView, serveFrontend, setView } from "../../testing/frontend/harness.mjs";

const repaints = Number(process.argv[2] ?? 40);

function observePaints() {
  window.__paints = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name === "quilo-paint") window.__paints.push({ at: entry.startTime, ms: entry.duration });
    }
  }).observe({ entryTypes: ["measure"] });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The paints that began after the answer to the first View call made at or after from, once
// count of them are in.
async function paintsAfter(page, from, count) {
  await page.waitForFunction(
    ([t, n]) => {
      const call = window.__stub.calls.find((c) => c.method === "View" && c.at >= t && c.answered);
      return call && window.__paints.filter((p) => p.at > call.answered).length >= n;
    },
    [from, count],
    { timeout: 0 },
  );
  return page.evaluate((t) => {
    const call = window.__stub.calls.find((c) => c.method === "View" && c.at >= t && c.answered);
    return window.__paints.filter((p) => p.at > call.answered).map((p) => p.ms);
  }, from);
}

const now = (page) => page.evaluate(() => performance.now());

const server = await serveFrontend(undefined, { isolated: true });
const browser = await launch();
try {
  // A record in English over the page's Russian start: its first paint rewrites every text.
  const view = readyView({ language: "en", connection: "protected", connectedCountry: "NL" });
  const { page, context } = await openPage(browser, server.url, { view, setup: observePaints, realTime: true });
  if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error("the page is not isolated");
  const first = await paintsAfter(page, 0, repaints + 1);
  const full = first[0];
  const unchanged = first.slice(1, repaints + 1);
  // Russian and back to English: the second switch runs with every table warm.
  await setView(page, { ...view, language: "ru" });
  await paintsAfter(page, await now(page), 1);
  await setView(page, view);
  const [warm] = await paintsAfter(page, await now(page), 1);

  const ms = (v) => `${v.toFixed(3)} ms`;
  console.log(`first full paint:           ${ms(full)}`);
  console.log(`full repaint, warm:         ${ms(warm)}`);
  console.log(`unchanged repaint (median): ${ms(median(unchanged))} over ${unchanged.length}`);
  console.log(`ratio to the first paint:   ${(median(unchanged) / full).toFixed(3)} (goal: at most 0.1)`);
  console.log(`ratio to a warm repaint:    ${(median(unchanged) / warm).toFixed(3)}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
