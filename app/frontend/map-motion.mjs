// The flat world map's easing between two camera places. Not used by the page.
export function ease(t) {
  const c = Math.max(0, Math.min(1, t));
  return c * c * (3 - 2 * c);
}
