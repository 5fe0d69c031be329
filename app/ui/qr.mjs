// The panel's QR drawing, with everything that could run script taken out first: only drawing
// elements stay, no event-handler attributes, no links other than to its own parts.
const QR_ELEMENTS = new Set(["svg", "g", "path", "rect", "circle", "ellipse", "line", "polyline", "polygon", "defs", "use",
  "symbol", "title", "desc", "lineargradient", "radialgradient", "stop", "clippath", "mask"]);

export function qrNode(markup) {
  if (typeof markup !== "string" || markup === "") return null;
  const doc = new DOMParser().parseFromString(markup, "text/html");  // inert: nothing in it runs
  const svg = doc.querySelector("svg");
  if (!svg) return null;
  const clean = el => {
    for (const child of [...el.children]) {
      if (QR_ELEMENTS.has(child.localName.toLowerCase())) clean(child);
      else child.remove();
    }
    for (const a of [...el.attributes]) {
      const n = a.name.toLowerCase();
      if (n.startsWith("on") || ((n === "href" || n.endsWith(":href")) && !a.value.trim().startsWith("#"))) el.removeAttribute(a.name);
    }
  };
  clean(svg);
  return document.importNode(svg, true);
}
