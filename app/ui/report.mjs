// The one polled state report and the one render() that draws it. Every action that gets a fresh
// report back shows it through here too.

export const page = {
  last: null,     // the last state report
  ended: false,   // the program was closed from the page: nothing more is drawn
  gone: false,    // the last poll found no client answering
};

let renderAll = () => {};
export function setRenderer(fn) { renderAll = fn; }
export function render() { if (page.last && !page.ended) renderAll(page.last); }

export function setReport(r) {
  if (r && typeof r === "object" && typeof r.state === "string") page.last = r;
}
// A reply that carries a report: keep it and draw it.
export function show(r) { setReport(r); render(); }
