// The account tab: the account card, auto-connect, purchase with its payment checks, history,
// sign-out and quit.
import { api, panelCall } from "./api.mjs";
import { $, h, put } from "./dom.mjs";
import { daysLeft, faDigits, fmtBytes, fmtNum, fmtToman, isZeroTime, parseTime } from "./format.mjs";
import { sessionStart, sessionText } from "./sessions.mjs";
import { qrNode } from "./qr.mjs";
import { page, render, setReport, show } from "./report.mjs";
import { toast } from "./toast.mjs";

export function renderAccount(r) {
  const u = r.user || {};
  $("acName").textContent = u.name || (u.phone ? faDigits(u.phone) : "") || "—";
  $("acPlan").textContent = r.plan?.name || "—";
  if (!r.plan) {
    // No plan, whatever a free-plan message said a moment ago: nothing is unlimited.
    $("acValid").textContent = "پلن فعالی نداری";
  } else if (isZeroTime(u.expires_at) || isNaN(parseTime(u.expires_at))) {
    $("acValid").textContent = "نامحدود";
  } else {
    const t = parseTime(u.expires_at);
    let date;
    try { date = new Intl.DateTimeFormat("fa-IR-u-ca-persian", { year: "numeric", month: "long", day: "numeric" }).format(new Date(t)); }
    catch (e) { date = faDigits(new Date(t).toISOString().slice(0, 10)); }
    const days = daysLeft(u.expires_at, Date.now());
    $("acValid").textContent = date + (days > 0 ? "، " + faDigits(days) + " روز مونده" : "، منقضی شده");
  }
  const hours = (Number(u.used_seconds) || 0) / 3600;
  const mh = Number(r.plan?.monthly_hours) || 0, gb = Number(r.plan?.monthly_gb) || 0;
  const usedGB = (Number(u.used_bytes) || 0) / 1024 ** 3;
  let share = 0;
  if (r.plan && mh > 0) {
    $("acUse").textContent = fmtNum(hours, 1) + " از " + fmtNum(mh, 1) + " ساعت";
    share = hours / mh;
  } else if (r.plan && gb > 0) {
    $("acUse").textContent = fmtNum(usedGB, 1) + " از " + fmtNum(gb, 1) + " گیگابایت";
    share = usedGB / gb;
  } else {
    $("acUse").textContent = fmtNum(hours, 1) + " ساعت، " + fmtBytes(u.used_bytes);
  }
  $("acBar").style.width = Math.round(Math.min(1, share) * 1000) / 10 + "%";
  $("acBad").hidden = r.allowed !== false;
  $("acBad").textContent = "اشتراک فعال نیست: " + (r.reason ?? "");
  const ac = $("autoConn");
  if (document.activeElement !== ac) ac.checked = r.auto_connect === true;
  // The kill switch: shown once the client reports it; holding is the default.
  const box = $("holdBox");
  box.hidden = typeof r.hold_when_down !== "boolean";
  if (!box.contains(document.activeElement)) {
    $("holdOn").checked = r.hold_when_down !== false;
    $("holdOff").checked = r.hold_when_down === false;
  }
  renderSessions(r);
}

function renderSessions(r) {
  const list = Array.isArray(r.sessions) ? r.sessions.slice(0, 20) : [];
  const box = $("sessions");
  box.hidden = list.length === 0;
  put(box, h("h3", {}, "اتصال‌های اخیر"), list.map(x =>
    h("div", { class: "hist" }, h("span", { class: "muted when" }, sessionStart(x)), h("span", { class: "grow" }, sessionText(x)))));
}

// What the previous account saw goes with it.
export function clearAccount() {
  stopPay();
  for (const id of ["purchase", "payCard", "paySuccess", "history", "sessions"]) {
    $(id).hidden = true;
    $(id).replaceChildren();
  }
}

function expiryText(r) {
  if (r.allowed === false) return "اشتراکت فعال نیست" + (r.reason ? "؛ " + r.reason : "") + ".";
  const days = daysLeft(r.user?.expires_at, Date.now());
  if (days !== null && days >= 1 && days <= 3) return "اشتراکت " + faDigits(days) + " روز دیگه تموم می‌شه.";
  return "";
}
export function renderExpiry(r) {
  const t = expiryText(r);
  $("expBanner").hidden = !t;
  $("expText").textContent = t;
}

/* purchase */
let payTimer = null;
export function stopPay() { clearInterval(payTimer); payTimer = null; }
function planLine(p) {
  const days = Number(p.days) || 0, gb = Number(p.monthly_gb) || 0;
  return faDigits((days > 0 ? days + " روز" : "بدون انقضا") + (gb > 0 ? "، " + gb + " گیگابایت" : "، نامحدود"));
}
function purchaseError(msg) {
  $("purchase").hidden = false;
  put($("purchase"), h("div", { class: "errbox", style: "margin:0" }, msg));
}
export async function startPurchase() {
  stopPay();
  $("payCard").hidden = true;
  $("paySuccess").hidden = true;
  const box = $("purchase");
  box.hidden = false;
  put(box, h("div", { class: "muted" }, h("span", { class: "spin" }), "در حال گرفتن پلن‌ها…"));
  let r;
  try { r = await panelCall($("buy"), "/api/plans"); } catch (e) { if (e.kind === "cancelled") box.hidden = true; else purchaseError(e.message); return; }
  if (r.enabled !== true) { put(box, h("div", { class: "muted" }, "خرید آنلاین فعلاً فعال نیست.")); return; }
  const plans = Array.isArray(r.plans) ? r.plans : [];
  if (!plans.length) { put(box, h("div", { class: "muted" }, "پلنی برای خرید تعریف نشده.")); return; }
  put(box, h("h3", {}, "یه پلن انتخاب کن"), plans.map(p =>
    h("button", { class: "plan", onclick: ev => buyPlan(p, ev.currentTarget) },
      h("span", { style: "flex:1" }, h("b", {}, p.name ?? ""), h("div", { class: "muted", style: "font-size:12px" }, planLine(p))),
      h("span", { class: "price" }, fmtToman(p.price_toman) + " تومان"))));
}
async function buyPlan(p, btn) {
  const box = $("purchase");
  box.append(h("div", { class: "muted making" }, h("span", { class: "spin" }), "در حال ساخت لینک پرداخت…"));
  let r;
  try { r = await panelCall(btn, "/api/buy", { plan_id: p.id }); } catch (e) { if (e.kind === "cancelled") box.querySelector(".making")?.remove(); else purchaseError(e.message); return; }
  box.hidden = true;
  const price = fmtToman(p.price_toman) + " تومان";
  const card = $("payCard");
  const qr = h("div", { class: "qr", id: "qr" });
  put(card,
    h("h3", {}, "پرداخت " + (p.name ?? "") + "، " + price),
    h("div", { class: "muted" }, "با گوشی QR رو بزن، یا با مرورگر ویندوز پرداخت کن"),
    qr,
    h("div", { class: "btns" },
      h("button", { class: "btn", id: "payBrowser", onclick: async () => {
        // The page opens the payment in the player's own browser itself: this window is theirs.
        const url = typeof r.url === "string" ? r.url : "";
        if (!url.startsWith("https://")) { toast("آدرس نامعتبر"); return; }
        window.open(url, "_blank", "noopener");
        toast("صفحه‌ی پرداخت توی مرورگر باز شد");
      } }, "پرداخت با مرورگر ویندوز"),
      h("button", { class: "btn ghost", id: "payClose", onclick: () => { stopPay(); card.hidden = true; } }, "بستن")),
    h("p", { class: "warn", id: "payWait" }, "منتظر تأیید پرداخت… این صفحه بعد از پرداخت خودش سبز می‌شه."));
  const drawing = qrNode(r.qr_svg);
  if (drawing) qr.replaceChildren(drawing);
  card.hidden = false;
  if (r.authority) {
    const authority = String(r.authority);
    let checking = false;
    payTimer = setInterval(async () => {
      if (checking) return;
      checking = true;
      try {
        const st = await api("/api/paystatus", { authority });
        if (st && st.status === "paid" && payTimer !== null) {
          stopPay();
          try { setReport(await api("/api/refresh")); } catch (e) { /* shown at the next poll */ }
          render();
          card.hidden = true;
          const ok = $("paySuccess");
          put(ok, h("h3", {}, "پرداخت با موفقیت تأیید شد"),
            h("p", {}, (p.name ?? "") + " فعال شد" + (st.ref_id ? "، کد پیگیری " + faDigits(st.ref_id) : "")),
            h("button", { class: "btn small", id: "payOk", onclick: () => { ok.hidden = true; } }, "باشه"));
          ok.hidden = false;
          loadHistory();
        }
      } catch (e) { /* status checks are silent */ }
      finally { checking = false; }
    }, 3000);
  }
}

/* payment history */
const PAY_STATUS = { paid: ["موفق", "good"], pending: ["در انتظار", "warn"], failed: ["ناموفق", "bad"] };
export async function loadHistory() {
  const box = $("history");
  let r;
  try { r = await api("/api/payments"); } catch (e) { box.hidden = true; return; }
  if (page.ended) return;
  if (!Array.isArray(r) || r.length === 0) { box.hidden = true; box.replaceChildren(); return; }
  put(box, h("h3", {}, "تاریخچه‌ی پرداخت"), r.map(p => {
    p = p && typeof p === "object" ? p : {};
    const st = PAY_STATUS[p.status];
    return h("div", { class: "hist" },
      h("span", { class: "grow" }, h("b", {}, h("bdi", {}, p.plan ?? "")),
        h("div", { class: "muted", style: "font-size:12px" }, faDigits(String(p.date ?? "") + (p.ref_id ? "، کد " + p.ref_id : "")))),
      h("span", {}, fmtToman(p.amount) + " تومان"),
      h("span", { class: "chip " + (st ? st[1] : "") }, st ? st[0] : String(p.status ?? "")));
  }));
  box.hidden = false;
}

export function wireAccount({ showTab, stopAll }) {
  $("autoConn").addEventListener("change", async ev => {
    const on = ev.target.checked;
    try {
      setReport(await api("/api/autoconnect", { on }));
      toast(on ? "اتصال خودکار روشن شد" : "اتصال خودکار خاموش شد");
      render();
    } catch (e) { toast(e.message); }
  });
  $("refresh").addEventListener("click", async () => {
    try { show(await panelCall($("refresh"), "/api/refresh")); toast("به‌روز شد"); } catch (e) { if (e.kind !== "cancelled") toast(e.message); }
  });
  for (const id of ["holdOn", "holdOff"]) {
    $(id).addEventListener("change", async ev => {
      const on = ev.target.id === "holdOn";
      try {
        show(await api("/api/hold", { on }));
        toast(on ? "وقتی تونل قطعه، ترافیک بازی‌ها نگه داشته می‌شه" : "وقتی تونل قطعه، بازی‌ها مستقیم وصل می‌شن");
      } catch (e) { toast(e.message); }
    });
  }
  $("logout").addEventListener("click", async () => {
    if (!confirm("از حساب خارج بشی؟")) return;
    try { setReport(await api("/api/logout")); clearAccount(); render(); } catch (e) { toast(e.message); }
  });
  $("quit").addEventListener("click", async () => {
    if (!confirm("اورویک لین کامل بسته بشه؟ بازی‌ها مستقیم وصل می‌شن.")) return;
    try { await api("/api/quit"); } catch (e) { toast(e.message); return; }
    page.ended = true;
    stopAll();
    stopPay();
    document.body.replaceChildren(h("div", { class: "bye" }, "اورویک لین بسته شد. می‌تونی این پنجره رو ببندی."));
  });
  $("buy").addEventListener("click", () => startPurchase());
  $("renew").addEventListener("click", () => { showTab("account"); startPurchase(); });
}
