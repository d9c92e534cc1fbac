// The e-mail code sign-in panel. It shows nothing yet: mounting leaves its place empty and its
// availability check answers "unavailable" without asking the bridge.
export function mountQuickAuth(container, hooks) {
  return {
    checkAvailability: async () => "unavailable",
    paint() {},
    active: () => false,
    container,
    hooks,
  };
}
