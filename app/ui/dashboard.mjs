// The dashboard: connect button, status, quality, stat cards, chart, route card, servers, programs.
import { api } from "./api.mjs";
import { chartModel } from "./chart.mjs";
import { $, h, put, s } from "./dom.mjs";
import { MS, faDigits, fmtBytes, fmtDuration, fmtMs, fmtNum, fmtPercent, parseTime } from "./format.mjs";
import { gamePing, linkView } from "./link.mjs";
import { page, render, setReport, show } from "./report.mjs";
import { pathParts, routeVerdict } from "./routes.mjs";
import { sessionText } from "./sessions.mjs";
import { askPermission } from "./notify.mjs";
import { toast } from "./toast.mjs";

const stroke = { stroke: "currentColor", "stroke-width": "2", fill: "none" };
const ICONS = {
  good: () => s("svg", { viewBox: "0 0 16 16" }, s("path", { d: "M3 8.5l3 3 7-7", ...stroke })),
  fair: () => s("svg", { viewBox: "0 0 16 16" }, s("path", { d: "M8 2v8M8 12.5v1.5", ...stroke })),
  bad: () => s("svg", { viewBox: "0 0 16 16" }, s("path", { d: "M3 3l10 10M13 3L3 13", ...stroke })),
  measuring: () => s("svg", { viewBox: "0 0 16 16" },
    s("circle", { cx: "8", cy: "8", r: "6", ...stroke, "stroke-width": "1.6" }),
    s("path", { d: "M8 4.5V8l2.5 1.5", ...stroke, "stroke-width": "1.6" })),
};
const GRADE_TEXT = {
  good: "کیفیت اتصال عالیه",
  fair: "کیفیت اتصال متوسطه؛ ممکنه گاهی لگ بزنه",
  measuring: "در حال اندازه‌گیری کیفیت…",
};
const gradeText = (g, server) => g === "bad" ? "اینترنتت تا سرور " + (server || "") + " پکت‌لاس یا نوسان داره" : GRADE_TEXT[g];

// A stat card's figure: the number large, its unit after it in small type, so that a narrow
// card keeps the whole figure.
function figure(el, text) {
  const i = text.indexOf(" ");
  if (i < 0) { el.textContent = text; return; }
  put(el, text.slice(0, i), " ", h("span", { class: "u" }, text.slice(i + 1)));
}

export function renderDash(r) {
  const st = r.state;
  const gone = page.gone;
  const view = linkView(r, gone);
  const connected = view.connected;
  const c = r.connected || null;
  const live = r.live || null;
  const btn = $("connect");
  btn.className = (connected ? "st-connected" : st === "connecting" ? "st-connecting" : "st-idle") + (view.down ? " st-down" : "");
  btn.disabled = gone;
  btn.querySelector(".lbl").textContent = connected ? "قطع کن" : st === "connecting" ? "صبر کن…" : "وصل شو";
  btn.querySelector(".sub").textContent = connected ? (view.live ? "وصل هستی" : "ارتباط قطعه") : st === "connecting" ? "پیدا کردن بهترین سرور" : "";

  const status = $("status");
  status.textContent = view.status;
  status.className = view.cls;
  const server = c?.region ?? "";
  let sub;
  if (gone) sub = "عددهای این صفحه مال آخرین جوابی‌ان که از برنامه رسید.";
  else if (connected && view.down) {
    sub = r.hold_when_down === false ? "تا برگشتن تونل، بازی‌ها مستقیم وصل می‌شن."
      : r.hold_when_down === true ? "ترافیک بازی‌ها نگه داشته شده تا تونل برگرده؛ چیزی مستقیم نمی‌ره." : "";
  } else if (connected) {
    sub = r.system === true ? "کل سیستم از سرور " + server + " رد می‌شه." : "بازی‌های روشن از سرور " + server + " رد می‌شن.";
  } else sub = r.allowed === false ? "اشتراک فعال نیست: " + (r.reason ?? "") : "اول «وصل شو» رو بزن، بعد بازی رو باز کن.";
  $("statusSub").textContent = sub;

  const q = $("quality");
  q.hidden = !connected || !view.live;
  if (connected && view.live) {
    const g = live?.grade === "bad" || GRADE_TEXT[live?.grade] ? live.grade : "measuring";
    q.className = "g-" + g;
    put(q, ICONS[g](), h("span", { text: gradeText(g, server) }));
  }

  // Figures: live only from a fresh report of a live link; otherwise the last ones, greyed.
  const fig = view.live;
  $("tab-dash").classList.toggle("stale", connected && !fig || gone);
  const has = v => v !== undefined && v !== null;
  $("stServer").textContent = connected && c?.region ? c.region : "—";
  $("stServerSub").textContent = connected && c?.region_code ? c.region_code : "";
  const game = fig ? gamePing(r) : null;
  $("stPingK").textContent = game ? "پینگ بازی" : "پینگ سرور";
  figure($("stPing"), game ? fmtMs(game.ms) : fig && c?.rtt_ms ? fmtMs(c.rtt_ms) : "—");
  $("stPingSub").textContent = game && c?.rtt_ms ? "سرور واسط: " + fmtMs(c.rtt_ms) : "";
  $("stLoss").textContent = fig && has(live?.loss) ? fmtPercent(live.loss) : "—";
  figure($("stJitter"), fig && has(live?.jitter) ? fmtNum(live.jitter, 1) + " " + MS : "—");
  const since = parseTime(c?.since);
  $("stTime").textContent = connected && !gone && !isNaN(since) ? fmtDuration((Date.now() - since) / 1000) : "—";
  $("stBytes").textContent = connected && c ? "دریافت " + fmtBytes(c.rx) + "\nارسال " + fmtBytes(c.tx) : "";

  renderChart(connected && Array.isArray(live?.pts) ? live.pts : []);
  renderServers(r, fig);
  renderPrograms(connected, c);
  renderRoutes(connected && Array.isArray(r.routes) ? r.routes : [], server, fig);
  renderLastSession(r);
}

function renderRoutes(list, relay, fresh) {
  $("routesCard").hidden = list.length === 0;
  const num = v => typeof v === "number" && isFinite(v);
  const ms = v => num(v) ? fmtNum(v, 1) + " " + MS : "—";
  const side = (label, cls, rtt, loss, jitter) => h("span", { class: "side" },
    h("span", { class: "muted" }, label), " ", h("span", { class: cls }, ms(rtt)),
    num(loss) ? h("span", { class: "loss" + (loss >= 2 ? " bad" : "") }, "، پکت‌لاس " + fmtPercent(loss)) : null,
    num(jitter) ? h("span", { class: "jit" }, "، نوسان " + fmtMs(jitter)) : null);
  put($("routes"), list.map(x => {
    const verdict = routeVerdict(x, relay);
    // Relay names may be Latin: each sits in its own isolate so the sentence keeps its order.
    const paths = pathParts(x).flatMap((p, i) => [i ? "؛ " : "", p.lead, h("bdi", {}, p.name), p.figure]);
    return h("div", { class: "route" },
      h("div", { class: "name" }, h("b", {}, h("bdi", {}, x.program ?? "")), " ", h("span", { class: "chip ltr" }, x.ip ?? "")),
      h("div", { class: "paths" },
        side("مستقیم", "direct", x.direct_ms, x.direct_loss, x.direct_jitter_ms),
        side("از تونل", "tunnel", x.tunnel_ms, x.tunnel_loss, x.tunnel_jitter_ms)),
      paths.length ? h("div", { class: "via muted" }, paths) : null,
      h("div", { class: "saving " + (fresh ? verdict.cls : "muted") }, fresh ? verdict.text : "تا برگشتن تونل این عددها قدیمی‌ان"));
  }));
}

function renderLastSession(r) {
  const box = $("lastSession");
  const last = r.state === "idle" && Array.isArray(r.sessions) ? r.sessions[0] : null;
  box.hidden = !last;
  if (last) put(box, h("h3", {}, "اتصال قبلی"), h("div", {}, sessionText(last)));
}

export function renderChart(pts) {
  const box = $("chartBox");
  const m = chartModel(pts, box.clientWidth || 500, Math.floor(Date.now() / 1000));
  const svg = $("chart");
  svg.setAttribute("viewBox", "0 0 " + m.W + " " + m.H);
  svg.setAttribute("width", m.W);
  svg.setAttribute("height", m.H);
  const f = x => Math.round(x * 10) / 10;
  const kids = [];
  for (const g of m.grid) {
    kids.push(s("line", { class: "grid", x1: m.L, x2: m.W - m.R, y1: f(g.y), y2: f(g.y), stroke: "#262d36" }));
    kids.push(s("text", { class: "ylab", x: m.L - 6, y: f(g.y + 4), "text-anchor": "end", fill: "#9AA4B2", "font-size": "10" }, fmtNum(g.v, 2)));
  }
  // Persian labels: right-to-left runs, so "end" is their left edge.
  const xlab = { class: "xlab", y: m.H - 5, direction: "rtl", "unicode-bidi": "embed", fill: "#9AA4B2", "font-size": "10" };
  kids.push(s("text", { ...xlab, x: m.L, "text-anchor": "end" }, "۳ دقیقه پیش"));
  kids.push(s("text", { ...xlab, x: m.W - m.R, "text-anchor": "start" }, "الان"));
  for (const x of m.marks) {
    kids.push(s("line", { class: "lost", x1: f(x), x2: f(x), y1: m.y0, y2: m.y0 - 10, stroke: "#FF6B6B", "stroke-width": "2" }));
  }
  for (const piece of m.pieces) {
    if (piece.length === 1) {
      kids.push(s("circle", { class: "dot", cx: f(piece[0][0]), cy: f(piece[0][1]), r: "1.8", fill: "#338ced" }));
    } else {
      kids.push(s("polyline", { class: "rtt", fill: "none", stroke: "#338ced", "stroke-width": "2", "stroke-linejoin": "round",
        points: piece.map(p => f(p[0]) + "," + f(p[1])).join(" ") }));
    }
  }
  if (m.empty) {
    kids.push(s("text", { class: "empty", x: m.W / 2, y: (m.T + m.y0) / 2, "text-anchor": "middle", fill: "#9AA4B2", "font-size": "12", direction: "rtl" },
      "بعد از اتصال، کیفیت اینترنتت اینجا زنده نشون داده می‌شه"));
  }
  put(svg, kids);
}

// The list is updated in place, row by row, so that a focused radio keeps its focus and the
// list keeps showing the truth meanwhile.
function renderServers(r, fresh) {
  const box = $("servers");
  const choice = r.region_choice ?? "";
  const connId = r.state === "connected" ? r.connected?.link_id : undefined;
  const want = [{ value: "", inner: ["خودکار"], end: "", cls: "" }];
  for (const x of Array.isArray(r.regions) ? r.regions : []) {
    const value = String(x.link_id ?? "");
    const inner = [h("bdi", {}, x.name ?? ""), " ", h("span", { class: "chip" }, x.region ?? "")];
    if (!x.online) inner.push(" ", h("span", { class: "chip bad" }, "خاموش"));
    const isConn = connId !== undefined && x.link_id === connId;
    if (isConn) inner.push(" ", h("span", { class: "chip good" }, "وصل"));
    let end = "—", cls = "";
    // The connected server's figure is the live one; a probe from before the connection says
    // nothing about it now.
    if (isConn) end = fresh && r.connected?.rtt_ms ? fmtMs(r.connected.rtt_ms) : "—";
    else if (x.probe_error) { end = String(x.probe_error); cls = "bad"; }
    else if (x.rtt_ms) end = fmtMs(x.rtt_ms);
    want.push({ value, inner, end, cls });
  }
  const have = new Map([...box.querySelectorAll("label.row")].map(l => [l.dataset.key, l]));
  want.forEach((w, i) => {
    let row = have.get(w.value);
    if (!row) {
      row = h("label", { class: "row", dataset: { key: w.value } },
        h("input", { type: "radio", name: "region", value: w.value }), h("span", { class: "name" }), h("span", { class: "end" }));
    }
    have.delete(w.value);
    row.classList.toggle("sel", w.value === choice);
    const inp = row.querySelector("input");
    if (document.activeElement !== inp || !inp.checked) inp.checked = w.value === choice;
    put(row.querySelector(".name"), w.inner);
    const end = row.querySelector(".end");
    end.textContent = w.end;
    end.className = "end" + (w.cls ? " " + w.cls : "");
    if (box.children[i] !== row) box.insertBefore(row, box.children[i] ?? null);
  });
  for (const old of have.values()) old.remove();
}

function renderPrograms(connected, c) {
  const box = $("programs");
  if (!connected) { box.textContent = "—"; return; }
  const progs = Array.isArray(c?.programs) ? c.programs : [];
  const chips = progs.map(p => h("span", { class: "chip" }, p));
  if (c?.login_ips) chips.push(h("span", { class: "chip accent" }, faDigits(c.login_ips) + " آدرس لاگین شناخته‌شده"));
  if (progs.length) put(box, chips);
  else put(box, h("span", { class: "muted" }, "هنوز هیچ بازی‌ای ترافیک نفرستاده. بازی رو باز کن."), chips.length ? h("div", {}, chips) : null);
}

let busy = false;  // the connect button's action runs

// A chosen server is preferred, not pinned; while connected the client moves to it at once,
// keeping the game's flows.
export async function chooseServer(linkId) {
  const wasConnected = page.last?.state === "connected";
  try {
    setReport(await api("/api/region", { link_id: linkId }));
    const name = (page.last?.regions ?? []).find(x => x.link_id === linkId)?.name;
    toast(!wasConnected ? "ذخیره شد؛ از اتصال بعدی اعمال می‌شه"
      : linkId === "" ? "از این به بعد بهترین سرور خودکار انتخاب می‌شه"
      : "داریم بدون قطع شدن بازی می‌ریم سراغ سرور " + (name ?? linkId) + "…");
    render();
  } catch (e) { toast(e.message); }
}

export function wireDash(poll) {
  $("connect").addEventListener("click", async () => {
    const last = page.last;
    if (busy || !last) return;
    askPermission();
    busy = true;
    try {
      if (last.state === "connected") {
        try { show(await api("/api/disconnect")); } catch (e) { toast(e.message); }
        return;
      }
      const names = (Array.isArray(last.games) ? last.games : [])
        .filter(g => g.on && g.allowed && g.running && !g.launcher).map(g => g.name);
      if (names.length && !confirm(names.join("، ") + " الان بازه. بهتره اول وصل بشی و بعد بازی رو باز کنی، وگرنه ممکنه بازی یک بار قطع و وصل بشه. ادامه بدم؟")) return;
      const shown = Object.assign({}, last, { state: "connecting" });
      delete shown.connected;
      delete shown.live;
      show(shown);
      try { show(await api("/api/connect")); } catch (e) { toast(e.message); }
    } finally {
      busy = false;
      poll();
    }
  });
  $("probe").addEventListener("click", async () => {
    const b = $("probe");
    b.disabled = true;
    try { show(await api("/api/probe")); } catch (e) { toast(e.message); }
    finally { b.disabled = false; }
  });
  $("servers").addEventListener("change", async ev => {
    const inp = ev.target;
    if (inp.name !== "region") return;
    for (const l of $("servers").querySelectorAll(".row")) l.classList.toggle("sel", l.contains(inp));
    await chooseServer(inp.value);
  });
}
