// The minimise and close buttons of every caption. They go through the page's command routine,
// like every state-changing call.

const SVG_NS = "http://www.w3.org/2000/svg";

function drawing(doc, path) {
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 16 16");
  svg.setAttribute("aria-hidden", "true");
  const p = doc.createElementNS(SVG_NS, "path");
  p.setAttribute("d", path);
  svg.append(p);
  return svg;
}

// Fills every ".window-buttons" place of doc; command(name) runs a bridge method. Answers a
// function that gives the buttons their names in a language.
export function mountWindowChrome(doc, command) {
  const buttons = [];
  for (const place of doc.querySelectorAll(".window-buttons")) {
    const minimise = doc.createElement("button");
    minimise.type = "button";
    minimise.className = "window-button minimise";
    minimise.append(drawing(doc, "M3 8.5h10"));
    minimise.addEventListener("click", () => command("MinimiseWindow"));
    const close = doc.createElement("button");
    close.type = "button";
    close.className = "window-button close";
    close.append(drawing(doc, "M4 4l8 8M12 4l-8 8"));
    close.addEventListener("click", () => command("RequestWindowClose"));
    place.replaceChildren(minimise, close);
    buttons.push([minimise, close]);
  }
  const names = { ru: ["Свернуть", "Закрыть"], en: ["Minimise", "Close"] };
  return (language) => {
    const [min, close] = names[language] ?? names.ru;
    for (const [a, b] of buttons) {
      if (a.getAttribute("aria-label") !== min) a.setAttribute("aria-label", min);
      if (b.getAttribute("aria-label") !== close) b.setAttribute("aria-label", close);
    }
  };
}
