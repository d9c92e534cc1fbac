// The globe backdrop. It draws nothing yet: the plain circle behind it stands in.
export function mountGlobe(canvas, fallback) {
  if (canvas) canvas.hidden = true;
  if (fallback) fallback.hidden = false;
  return { paint() {}, redraw() {} };
}
