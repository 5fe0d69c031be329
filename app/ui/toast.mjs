// Toasts: all of them go 4 s after the last one.
import { $, h } from "./dom.mjs";

let timer = null;
export function toast(msg) {
  // After quit the page is replaced: a call that fails late has nowhere to show.
  const box = $("toasts");
  if (!box) return;
  box.append(h("div", { class: "toast", text: msg }));
  clearTimeout(timer);
  timer = setTimeout(() => { const t = $("toasts"); if (t) t.replaceChildren(); }, 4000);
}
