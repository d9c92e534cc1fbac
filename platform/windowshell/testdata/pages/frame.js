(async () => {
  let said;
  try {
    const handler = window.webkit.messageHandlers.quiloBridge;
    const value = await handler.postMessage(["guess", JSON.stringify({ method: "report", args: ["from-frame"] })]);
    said = "answered " + JSON.stringify(value);
  } catch (e) {
    said = "rejected " + (e && e.message !== undefined ? e.message : String(e));
  }
  parent.postMessage(said + (typeof window.TestBridge), "*");
})();
