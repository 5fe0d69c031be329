// Building the page's elements. Text always goes in as text (textContent or a text node), never
// as markup, so nothing from the client or the panel can add elements or script.

export const $ = id => document.getElementById(id);

const SVG_NS = "http://www.w3.org/2000/svg";

function fill(el, props, kids, isSvg) {
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.setAttribute("class", v);
    else if (k === "text") el.textContent = String(v);
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (!isSvg && k in el && typeof v !== "string") el[k] = v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid === undefined || kid === null || kid === false || kid === "") continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

// h("div", {class: "row"}, "text", h("b", {}, name)): strings become text nodes.
export function h(tag, props, ...kids) { return fill(document.createElement(tag), props, kids, false); }
export function s(tag, props, ...kids) { return fill(document.createElementNS(SVG_NS, tag), props, kids, true); }

// Replaces an element's children.
export function put(el, ...kids) {
  el.replaceChildren();
  return fill(el, null, kids, el.namespaceURI === SVG_NS);
}
