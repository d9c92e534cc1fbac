export const bridge = () => window.TestBridge;
export const report = (text) => bridge().report(String(text));
// Settles a promise into a line: "value JSON" or "rejected MESSAGE".
export async function outcome(promise) {
  try {
    return "value " + JSON.stringify(await promise);
  } catch (e) {
    return "rejected " + (e && e.message !== undefined ? e.message : String(e));
  }
}
// Resolves once the page is visible and two frames have been drawn.
export function painted() {
  return new Promise((resolve) => {
    const frames = () => requestAnimationFrame(() => requestAnimationFrame(resolve));
    if (document.visibilityState === "visible") frames();
    else document.addEventListener("visibilitychange", function once() {
      if (document.visibilityState !== "visible") return;
      document.removeEventListener("visibilitychange", once);
      frames();
    });
  });
}
