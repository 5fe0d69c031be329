// The page's entry: polls the state report every 1.5 s and draws it with one render().
import { clearAccount, loadHistory, renderAccount, renderExpiry, stopPay, wireAccount } from "./account.mjs";
import { api } from "./api.mjs";
import { renderChart, renderDash, wireDash } from "./dashboard.mjs";
import { $ } from "./dom.mjs";
import { faDigits } from "./format.mjs";
import { renderGames, wireGames } from "./games.mjs";
import { page, render, setRenderer, show } from "./report.mjs";
import { watchLink } from "./notify.mjs";
import { showStep, stopResend, wireSignin } from "./signin.mjs";

const GUIDE_KEY = "ol_guide_v1";
let pollTimer = null;

// A poll that fails because nothing answers (refused, or no reply within 8 s: a busy PC may be
// slow, a killed program refuses at once) means the client is gone: the page says so and greys
// what it showed, until a poll answers again. One poll at a time.
const POLL_TIMEOUT_MS = 8000;
let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const r = await api("/api/state", undefined, { timeoutMs: POLL_TIMEOUT_MS });
    page.gone = false;
    show(r);
  } catch (e) {
    if (e.kind !== "gone" && e.kind !== "timeout") return;  // a refusal: keep the previous report
    page.gone = true;
    renderGone();
    render();
  } finally {
    polling = false;
  }
}

function renderGone() {
  $("goneBanner").hidden = !page.gone || page.ended;
}

function updatingText(r) {
  return r.updating ? "در حال آپدیت به نسخه‌ی " + faDigits(r.updating) + "… برنامه خودش دوباره باز می‌شه." : "";
}
function updateText(r) {
  if (r.updating) return updatingText(r);
  if (r.update_pending && r.state !== "idle") return "نسخه‌ی " + faDigits(r.update_pending) + " آماده است؛ بعد از قطع اتصال خودکار نصب می‌شه.";
  return "";
}
function showBanner(el, text) { el.hidden = !text; if (text) el.textContent = text; }

function renderGuide() {
  let seen = null;
  try { seen = localStorage.getItem(GUIDE_KEY); } catch (e) { /* no storage: show it */ }
  $("guide").hidden = seen !== null;
}

setRenderer(r => {
  renderGone();
  const inApp = r.logged_in === true;
  if (!inApp && !$("app").hidden) {  // signed out: start again at the phone step
    showStep("phone");
    $("code").value = "";
    clearAccount();
  }
  $("signin").hidden = inApp;
  $("app").hidden = !inApp;
  $("ver").textContent = faDigits("نسخه " + (r.version ?? ""));
  if (!inApp) {
    if ($("panel").value === "") $("panel").value = r.panel ?? "";
    showBanner($("signinUpdate"), updatingText(r));
    return;
  }
  renderGuide();
  showBanner($("errBanner"), r.error || "");
  // Good news is a notice, not an error, and it ends with the connection.
  showBanner($("noticeBanner"), r.state !== "idle" && typeof r.notice === "string" ? r.notice : "");
  showBanner($("updBanner"), updateText(r));
  renderDash(r);
  renderGames(r);
  renderAccount(r);
  renderExpiry(r);
  watchLink(r, page.gone);
});

function showTab(name) {
  for (const b of document.querySelectorAll("aside nav button")) b.classList.toggle("on", b.dataset.tab === name);
  for (const t of ["dash", "games", "account"]) $("tab-" + t).hidden = t !== name;
  render();
  if (name === "account") loadHistory();
}
for (const b of document.querySelectorAll("aside nav button")) b.addEventListener("click", () => showTab(b.dataset.tab));

$("guideOk").addEventListener("click", () => {
  try { localStorage.setItem(GUIDE_KEY, "1"); } catch (e) { /* no storage */ }
  $("guide").hidden = true;
});

wireDash(poll);
wireGames();
wireAccount({ showTab, stopAll: () => { clearInterval(pollTimer); stopResend(); stopPay(); } });
wireSignin();

/* the web font; without a network the page keeps Tahoma / sans-serif */
(function loadFont() {
  const l = document.createElement("link");
  l.rel = "stylesheet";
  l.href = "https://fonts.googleapis.com/css2?family=Vazirmatn:wght@400;500;700;800&display=swap";
  l.onerror = () => l.remove();
  document.head.appendChild(l);
})();

// The worker that answers a reload while the client is gone with the page's own words (sw.js).
// Without it (no worker support, or a refusal) the page works the same; only that reload shows
// the browser's error page.
navigator.serviceWorker?.register("/sw.js").catch(() => {});

window.addEventListener("resize", () => {
  const r = page.last;
  if (r && !page.ended && !$("app").hidden) renderChart(r.state === "connected" && Array.isArray(r.live?.pts) ? r.live.pts : []);
});
poll();
pollTimer = setInterval(poll, 1500);
