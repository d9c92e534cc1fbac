// The problem report form. It shows nothing yet.
export function mountProblemReport(dialog, hooks) {
  return { paint() {}, open() {}, dialog, hooks };
}
