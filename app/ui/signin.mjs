// The sign-in card: phone, code and key steps.
import { api, panelCall } from "./api.mjs";
import { $ } from "./dom.mjs";
import { asciiDigits, faDigits } from "./format.mjs";
import { show } from "./report.mjs";
import { toast } from "./toast.mjs";

let resendLeft = 0, resendTimer = null;
let phoneSent = "";
let verifying = false;

export function showStep(name) {
  $("stepPhone").hidden = name !== "phone";
  $("stepCode").hidden = name !== "code";
  $("stepKey").hidden = name !== "key";
  $("signinErr").hidden = true;
}
function signinError(msg) { const e = $("signinErr"); e.textContent = msg; e.hidden = false; }
function resendTick() {
  const b = $("resend");
  if (resendLeft > 0) { b.disabled = true; b.textContent = "ارسال دوباره (" + faDigits(resendLeft) + ")"; }
  else { b.disabled = false; b.textContent = "ارسال دوباره"; clearInterval(resendTimer); resendTimer = null; }
}
function startResend() {
  clearInterval(resendTimer);
  resendLeft = 60;
  resendTick();
  resendTimer = setInterval(() => { resendLeft--; resendTick(); }, 1000);
}
export function stopResend() { clearInterval(resendTimer); resendTimer = null; }

async function sendCode(again) {
  // Persian digits typed or pasted into the phone field are sent as the number they are.
  const phone = asciiDigits($("phone").value).trim();
  const b = again ? $("resend") : $("sendCode");
  try {
    const r = await panelCall(b, "/api/otp/send", { phone, panel: $("panel").value });
    phoneSent = phone;
    $("codeInfo").textContent = "کد ۵ رقمی به " + faDigits(phone) + " فرستاده شد." + (r.test_mode === true ? " (حالت تستی: کد توی پنل مدیریت دیده می‌شه)" : "");
    if (!again) showStep("code");
    else $("signinErr").hidden = true;
    startResend();
    $("code").value = "";
    $("code").focus();
    if (again) toast("کد دوباره فرستاده شد");
  } catch (e) {
    if (e.kind !== "cancelled") signinError(e.message);
    if (again) resendTick();
  }
}
async function verifyCode() {
  if (verifying) return;
  const code = $("code").value;
  verifying = true;
  try {
    const r = await panelCall($("verify"), "/api/otp/verify", { phone: phoneSent, code });
    show(r);
    if (r.new_user === true) toast(r.free_plan === true ? "خوش اومدی! پلن رایگان برات فعال شد." : "حسابت ساخته شد. این کامپیوتر قبلاً پلن رایگان گرفته؛ برای ادامه اشتراک بخر.");
    // The panel may activate the free plan a moment after the sign-in's report: ask once more,
    // so the account card does not show an account without it.
    if (r.free_plan === true && !r.plan) api("/api/refresh").then(show, () => {});
  } catch (e) {
    if (e.kind !== "cancelled") signinError(e.message);
  } finally {
    verifying = false;
  }
}
async function keyLogin() {
  const b = $("keyLogin");
  if (b.disabled) return;
  try {
    const r = await panelCall(b, "/api/login", { key: $("key").value, panel: $("panel").value });
    $("key").value = "";
    show(r);
  } catch (e) {
    if (e.kind !== "cancelled") signinError(e.message);
  }
}

export function wireSignin() {
  $("sendCode").addEventListener("click", () => { if (!$("sendCode").disabled) sendCode(false); });
  $("phone").addEventListener("keydown", e => { if (e.key === "Enter") $("sendCode").click(); });
  $("phone").addEventListener("input", () => {
    const el = $("phone");
    const v = asciiDigits(el.value);
    if (v !== el.value) el.value = v;
  });
  $("code").addEventListener("input", () => {
    const el = $("code");
    const v = asciiDigits(el.value);
    if (v !== el.value) el.value = v;
    if (/^[0-9]{5}$/.test(v)) verifyCode();
  });
  $("code").addEventListener("keydown", e => { if (e.key === "Enter") verifyCode(); });
  $("verify").addEventListener("click", () => verifyCode());
  $("resend").addEventListener("click", () => { if (resendLeft <= 0) sendCode(true); });
  $("changePhone").addEventListener("click", () => { stopResend(); resendLeft = 0; resendTick(); showStep("phone"); $("phone").focus(); });
  $("toKey").addEventListener("click", () => { showStep("key"); $("key").focus(); });
  $("backPhone").addEventListener("click", () => showStep("phone"));
  $("keyLogin").addEventListener("click", () => keyLogin());
  $("key").addEventListener("keydown", e => { if (e.key === "Enter") keyLogin(); });
}
