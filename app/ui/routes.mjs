// The route comparison in the player's words. Pure.
import { MS, faDigits, fmtMs, fmtNum, fmtPercent } from "./format.mjs";

// What the tunnel saves on one game server's round trip; both figures are milliseconds or null
// (no answer in the last tries: many servers ignore ping).
export function routeSaving(direct, tunnel) {
  const num = v => typeof v === "number" && isFinite(v);
  if (!num(direct) && !num(tunnel)) return { cls: "muted", text: "این سرور به پینگ جواب نمی‌ده؛ مقایسه ممکن نیست" };
  if (!num(direct)) return { cls: "muted", text: "مسیر مستقیم به پینگ جواب نمی‌ده" };
  if (!num(tunnel)) return { cls: "warn", text: "از راه تونل جوابی نیومد" };
  const d = Math.round(direct - tunnel);
  if (d >= 1) return { cls: "good", text: faDigits(d) + " میلی‌ثانیه سریع‌تر از مسیر مستقیم" };
  if (d <= -1) return { cls: "warn", text: faDigits(-d) + " میلی‌ثانیه کندتر از مسیر مستقیم" };
  return { cls: "muted", text: "هم‌اندازهٔ مسیر مستقیم" };
}

const num = v => typeof v === "number" && isFinite(v);

// Whether the tunnel helps one game server, all of round trip, loss and jitter considered, in
// the page's informal voice and naming the relay the game's traffic takes.
export function routeVerdict(x, relay) {
  const via = relay ? "از راه " + relay + " " : "";
  const tl = num(x.tunnel_loss) ? x.tunnel_loss : 0, dl = num(x.direct_loss) ? x.direct_loss : 0;
  const tj = x.tunnel_jitter_ms, dj = x.direct_jitter_ms;
  if (!num(x.direct_ms) || !num(x.tunnel_ms)) return routeSaving(x.direct_ms, x.tunnel_ms);
  // Lost packets hurt a game more than a few milliseconds: more loss through the tunnel is said first.
  if (tl - dl >= 2) {
    return { cls: "bad", text: via + "پکت‌لاس بیشتره (" + fmtPercent(tl) + "، مستقیم " + fmtPercent(dl) + ")؛ یه سرور دیگه رو امتحان کن" };
  }
  const saving = routeSaving(x.direct_ms, x.tunnel_ms);
  let text = via + saving.text;
  let cls = saving.cls;
  if (dl - tl >= 2) text += "؛ پکت‌لاس هم کمتره (" + fmtPercent(tl) + "، مستقیم " + fmtPercent(dl) + ")";
  if (num(tj) && num(dj) && tj - dj >= 10) {
    text += "؛ ولی نوسانش بیشتره (" + fmtMs(tj) + "، مستقیم " + fmtMs(dj) + ")";
    if (cls === "good") cls = "warn";
  }
  return { cls, text };
}

// One game server's round trip through each relay and directly, the path its flows take first:
// [{lead, name, figure}] that read "از طریق استانبول: ۳۵ میلی‌ثانیه؛ فرانکفورت ۷۵؛ مستقیم ۷۰".
export function pathParts(x) {
  if (!Array.isArray(x?.paths) || x.paths.length === 0) return [];
  const fig = (ms, loss) => (num(ms) ? fmtNum(ms, 0) : "جواب نداد") + (num(loss) && loss >= 1 ? " (پکت‌لاس " + fmtPercent(loss) + ")" : "");
  const taken = x.paths.find(p => p && p.link_id === x.path);
  const parts = [];
  if (taken) parts.push({ lead: "از طریق ", name: taken.exit ?? "", figure: ": " + fig(taken.rtt_ms, taken.loss) + (num(taken.rtt_ms) ? " " + MS : "") });
  else if (x.path === "direct" && num(x.direct_ms)) parts.push({ lead: "", name: "مستقیم", figure: ": " + fmtMs(x.direct_ms) });
  for (const p of x.paths) if (p && p !== taken) parts.push({ lead: "", name: p.exit ?? "", figure: " " + fig(p.rtt_ms, p.loss) });
  if (x.path !== "direct") parts.push({ lead: "", name: "مستقیم", figure: " " + (num(x.direct_ms) ? fmtNum(x.direct_ms, 0) : "جواب نداد") });
  return parts;
}
export const pathsText = x => pathParts(x).map(p => p.lead + p.name + p.figure).join("؛ ");

// The server to offer when the link turns bad: another online one that answered, the fastest by
// the game's own round trip through it when known, else by its probe.
export function nextBest(r) {
  const current = r?.connected?.link_id;
  const viaGame = new Map();
  for (const p of (Array.isArray(r?.routes) && Array.isArray(r.routes[0]?.paths)) ? r.routes[0].paths : []) {
    if (p && num(p.rtt_ms)) viaGame.set(p.link_id, p.rtt_ms);
  }
  const rank = x => viaGame.has(x.link_id) ? viaGame.get(x.link_id) : x.rtt_ms > 0 ? 10000 + x.rtt_ms : 20000;
  const cands = (Array.isArray(r?.regions) ? r.regions : [])
    .filter(x => x && x.online && x.link_id !== current && !x.probe_error);
  cands.sort((a, b) => rank(a) - rank(b));
  return cands[0] ?? null;
}
