// The start-up page: shows the app's current View record as it reads it every 700 ms, and the
// two window buttons. Outside the app (no bridge) it says so.
const bridge = () => window.QuiloDesktop;
const viewText = document.getElementById("view");
const statusText = document.getElementById("status");

let view = { account: "unrestored", connection: "unknown", confirmed: false, error: "starting" };

function paint() {
  const text = JSON.stringify(view, null, 2);
  if (viewText.textContent !== text) viewText.textContent = text;
  const title = view.error ? view.error : view.connection;
  if (statusText.textContent !== title) statusText.textContent = title;
}

async function poll() {
  const b = bridge();
  if (!b) {
    view = { ...view, error: "browser" };
  } else {
    try {
      view = await b.View();
    } catch {
      view = { ...view, confirmed: false, error: "service_unavailable" };
    }
  }
  paint();
}

async function loop() {
  for (;;) {
    await poll();
    await new Promise((resolve) => setTimeout(resolve, 700));
  }
}

for (const [id, method] of [["minimise", "MinimiseWindow"], ["close", "RequestWindowClose"]]) {
  document.getElementById(id).addEventListener("click", () => {
    const b = bridge();
    if (b && b[method]) b[method]().catch(() => {});
  });
}

paint();
loop();
