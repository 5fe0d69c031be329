// Telling the player when the link changes: quality turning fair or bad, the link dropping or
// coming back. The page shows it in its alert banner, with a one-click move to the next best
// server, and through the browser's Notification API when the player allowed it.
import { chooseServer } from "./dashboard.mjs";
import { $, h, put } from "./dom.mjs";
import { condition } from "./link.mjs";
import { nextBest } from "./routes.mjs";

let prev = null;  // the condition at the last report; null before the first one

// Asked on the player's own click (browsers grant it only then).
export function askPermission() {
  try {
    if (typeof Notification !== "undefined" && Notification.permission === "default") Notification.requestPermission().catch(() => {});
  } catch (e) { /* no notifications here */ }
}

function systemNotice(text) {
  try {
    if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
    const n = new Notification("اورویک لین", { body: text, tag: "orvik-link", lang: "fa", dir: "rtl" });
    n.onclick = () => { window.focus(); n.close(); };
  } catch (e) { /* not shown */ }
}

// What a change of condition is worth saying; "" for none.
export function changeText(from, to, server) {
  const at = server ? " به سرور " + server : "";
  if (to === "gone") return "";  // the page's own banner says it; no server to offer then
  if (to === "down" && from !== "down") return "ارتباط" + at + " قطع شد";
  if (from === "down" && (to === "good" || to === "fair" || to === "bad" || to === "measuring")) return "دوباره وصل شدی" + (server ? "؛ از سرور " + server : "");
  if (to === "bad" && from !== "bad") return "کیفیت اتصال" + at + " بد شد؛ پکت‌لاس یا نوسان زیاده";
  if (to === "fair" && from !== "fair" && from !== "bad") return "کیفیت اتصال" + at + " متوسط شد؛ ممکنه لگ بزنه";
  return "";
}

export function watchLink(r, gone) {
  const now = condition(r, gone);
  const from = prev;
  prev = now;
  const box = $("alertBanner");
  if (from === null) return;  // how the link was when the page opened is no change to tell
  if (now === from) return;
  const text = changeText(from, now, r.connected?.region);
  // Better again, or no connection: the last alert no longer holds.
  if (!text) { if (now !== "fair" && now !== "bad" && now !== "down" || from === "gone") box.hidden = true; return; }
  const next = now === "fair" || now === "bad" || now === "down" ? nextBest(r) : null;
  put(box, h("span", { class: "grow" }, text),
    next ? h("button", { class: "btn small", id: "switchNext", onclick: () => { box.hidden = true; chooseServer(next.link_id); } },
      "برو به سرور بعدی: " + (next.name ?? next.link_id)) : null,
    h("button", { class: "btn ghost small", onclick: () => { box.hidden = true; } }, "باشه"));
  box.className = "banner " + (now === "down" || now === "bad" ? "bad" : now === "fair" ? "warn" : "good");
  box.hidden = false;
  systemNotice(text);
}
