// The browser and QR sign-in panel. It shows nothing yet.
import { pickSite } from "./site-select.mjs";
import { renderLoginQr } from "./vendor/qr-encoder.mjs";

export function mountLoginRequest(container, hooks) {
  return { paint() {}, stage: () => "idle", container, hooks, pickSite, renderLoginQr };
}
