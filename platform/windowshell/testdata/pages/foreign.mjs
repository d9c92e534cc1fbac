import { bridge, report } from "./lib.mjs";

// The sandboxed frame has an origin of its own; it reports what its direct call got.
const frameSaid = new Promise((resolve) => {
  window.addEventListener("message", (e) => resolve(String(e.data)));
});
const frame = document.createElement("iframe");
frame.id = "frame";
frame.setAttribute("sandbox", "allow-scripts");
frame.src = "frame.html";
document.body.appendChild(frame);
await new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
let frameGlobal;
try {
  frameGlobal = document.getElementById("frame").contentWindow.TestBridge === undefined ? "none" : "present";
} catch (e) {
  frameGlobal = "unreachable";
}
await report("frame-global " + frameGlobal);
await report("frame " + await frameSaid);
await report("open " + (window.open("http://127.0.0.1:9/", "_blank") === null ? "refused" : "opened"));
document.getElementById("form").submit();
location.href = "http://127.0.0.1:9/";
// A round trip through the window's thread: the navigation requests before it are decided.
await bridge().echo(0);
await report("still-here " + location.pathname);
location.href = "after.html";
