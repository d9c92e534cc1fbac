// The flat world map's camera flight. Not used by the page.
export function cameraAt(x, y, zoom) {
  return { x, y, zoom };
}
