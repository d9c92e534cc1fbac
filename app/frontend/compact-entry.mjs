// The chooser between the sign-in methods. It shows nothing yet.
export function mountCompactEntry(container, panels) {
  return { paint() {}, container, panels };
}
