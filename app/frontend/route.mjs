// The flat world map's route curve between two points. Not used by the page.
export function midpoint(a, b, lift) {
  return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 - lift };
}
