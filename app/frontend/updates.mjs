// The update state on the page. It shows nothing yet; the page reads the update view all the
// same, so that the loop runs as it will.
export function paintUpdates(group, updateView, language) {
  return { group, updateView, language };
}
