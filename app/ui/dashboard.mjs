// The dashboard: connect button, status, quality, stat cards, chart, route card, servers, programs.
import { api } from "./api.mjs";
import { chartModel } from "./chart.mjs";
import { $, h, put, s } from "./dom.mjs";
import { faDigits, fmtBytes, fmtDuration, fmtOneDecimal, parseTime } from "./format.mjs";
import { page, render, setReport, show } from "./report.mjs";
import { routeSaving } from "./routes.mjs";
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
  bad: "اینترنت شما تا سرور ایران پکتلاس یا نوسان داره",
  measuring: "در حال اندازهگیری کیفیت…",
};

// The link of a connection whose relay stopped answering: the tunnel retrying it, a move to
// another relay, or no relay answering for now.
const LINK_TEXT = {
  lost: ["سرور جواب نمیده؛ دوباره امتحان میکنیم…", "bad"],
  switching: ["سرور جواب نمیده؛ در حال رفتن به سرور دیگه…", "warn"],
  retrying: ["هیچ سروری جواب نمیده؛ باز هم امتحان میکنیم…", "bad"],
};

export function renderDash(r) {
  const st = r.state;
  const connected = st === "connected";
  const c = r.connected || null;
  const live = r.live || null;
  const btn = $("connect");
  btn.className = connected ? "st-connected" : st === "connecting" ? "st-connecting" : "st-idle";
  btn.querySelector(".lbl").textContent = connected ? "قطع کن" : st === "connecting" ? "صبر کن…" : "وصل شو";
  btn.querySelector(".sub").textContent = connected ? "وصل هستی" : st === "connecting" ? "پیدا کردن بهترین سرور" : "";

  const status = $("status");
  const link = connected && c && !c.up && Object.hasOwn(LINK_TEXT, c.link) ? LINK_TEXT[c.link] : null;
  if (connected && c && c.up) { status.textContent = "وصل هستی"; status.className = "good"; }
  else if (link) { status.textContent = link[0]; status.className = link[1]; }
  else if (connected) { status.textContent = "در حال برقراری تونل…"; status.className = "warn"; }
  else if (st === "connecting") { status.textContent = "در حال اتصال…"; status.className = "warn"; }
  else { status.textContent = "وصل نیستی"; status.className = ""; }
  const server = c?.region ?? "";
  $("statusSub").textContent = connected
    ? (r.system === true ? "کل سیستم از سرور " + server + " رد میشه." : "بازیهای روشن از سرور " + server + " رد میشن.")
    : (r.allowed === false ? "اشتراک فعال نیست: " + (r.reason ?? "") : "اول «وصل شو» رو بزن، بعد بازی رو باز کن.");

  const q = $("quality");
  q.hidden = !connected;
  if (connected) {
    const g = GRADE_TEXT[live?.grade] ? live.grade : "measuring";
    q.className = "g-" + g;
    put(q, ICONS[g](), h("span", { text: GRADE_TEXT[g] }));
  }

  const has = v => v !== undefined && v !== null;
  $("stServer").textContent = connected && c?.region ? c.region : "—";
  $("stServerSub").textContent = connected && c?.region_code ? c.region_code : "";
  $("stPing").textContent = connected && c?.rtt_ms ? c.rtt_ms + " ms" : "—";
  $("stLoss").textContent = connected && has(live?.loss) ? fmtOneDecimal(live.loss) + "%" : "—";
  $("stJitter").textContent = connected && has(live?.jitter) ? Number(live.jitter).toFixed(1) + " ms" : "—";
  const since = parseTime(c?.since);
  $("stTime").textContent = connected && !isNaN(since) ? fmtDuration((Date.now() - since) / 1000) : "—";
  $("stBytes").textContent = connected && c ? "↓ " + fmtBytes(c.rx) + "  ·  ↑ " + fmtBytes(c.tx) : "";

  renderChart(connected && Array.isArray(live?.pts) ? live.pts : []);
  renderServers(r);
  renderPrograms(connected, c);
  renderRoutes(connected && Array.isArray(r.routes) ? r.routes : []);
}

function renderRoutes(list) {
  $("routesCard").hidden = list.length === 0;
  const ms = v => typeof v === "number" && isFinite(v) ? h("bdi", { class: "ltr" }, faDigits(fmtOneDecimal(v)) + " ms") : "—";
  put($("routes"), list.map(x => {
    const saving = routeSaving(x.direct_ms, x.tunnel_ms);
    return h("div", { class: "route" },
      h("div", { class: "name" }, h("b", {}, h("bdi", {}, x.program ?? "")), " ", h("span", { class: "chip ltr" }, x.ip ?? "")),
      h("div", { class: "paths" },
        h("span", {}, h("span", { class: "muted" }, "مستقیم"), " ", h("span", { class: "direct" }, ms(x.direct_ms))),
        h("span", {}, h("span", { class: "muted" }, "از تونل"), " ", h("span", { class: "tunnel" }, ms(x.tunnel_ms)))),
      h("div", { class: "saving " + saving.cls }, saving.text));
  }));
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
    kids.push(s("text", { class: "ylab", x: m.L - 6, y: f(g.y + 4), "text-anchor": "end", fill: "#9AA4B2", "font-size": "10" }, faDigits(g.v)));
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
      "بعد از اتصال، کیفیت اینترنتت اینجا زنده نشون داده میشه"));
  }
  put(svg, kids);
}

function renderServers(r) {
  const box = $("servers");
  if (box.contains(document.activeElement)) return;  // keep the user's focus
  const choice = r.region_choice ?? "";
  const connId = r.state === "connected" ? r.connected?.link_id : undefined;
  const row = (value, inner, end, endClass) =>
    h("label", { class: "row" + (value === choice ? " sel" : "") },
      h("input", { type: "radio", name: "region", value, checked: value === choice }),
      h("span", { class: "name" }, inner),
      h("span", { class: "end" + (endClass ? " " + endClass : "") }, end));
  const rows = [row("", "خودکار", "", "")];
  for (const x of Array.isArray(r.regions) ? r.regions : []) {
    const inner = [h("bdi", {}, x.name ?? ""), " ", h("span", { class: "chip" }, x.region ?? "")];
    if (!x.online) inner.push(" ", h("span", { class: "chip bad" }, "خاموش"));
    if (connId !== undefined && x.link_id === connId) inner.push(" ", h("span", { class: "chip good" }, "وصل"));
    let end = "—", cls = "";
    if (x.probe_error) { end = String(x.probe_error); cls = "bad"; }
    else if (x.rtt_ms) end = x.rtt_ms + " ms";
    rows.push(row(String(x.link_id ?? ""), inner, end, cls));
  }
  put(box, rows);
}

function renderPrograms(connected, c) {
  const box = $("programs");
  if (!connected) { box.textContent = "—"; return; }
  const progs = Array.isArray(c?.programs) ? c.programs : [];
  const chips = progs.map(p => h("span", { class: "chip" }, p));
  if (c?.login_ips) chips.push(h("span", { class: "chip accent" }, faDigits(c.login_ips) + " آدرس لاگین شناخته شده"));
  if (progs.length) put(box, chips);
  else put(box, h("span", { class: "muted" }, "هنوز هیچ بازیای ترافیک نفرستاده. بازی رو باز کن."), chips.length ? h("div", {}, chips) : null);
}

let busy = false;  // the connect button's action runs

export function wireDash(poll) {
  $("connect").addEventListener("click", async () => {
    const last = page.last;
    if (busy || !last) return;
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
    try {
      setReport(await api("/api/region", { link_id: inp.value }));
      toast("ذخیره شد؛ از اتصال بعدی اعمال میشه");
      render();
    } catch (e) { toast(e.message); }
  });
}
