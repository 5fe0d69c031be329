// A finished connection in a line: how long, through which server, what it saved, what it lost.
// Pure.
import { fmtDuration, fmtMs, fmtPercent, parseTime } from "./format.mjs";

const num = v => typeof v === "number" && isFinite(v);

export function sessionText(x) {
  const parts = [fmtDuration(x?.seconds) + (x?.region ? " از سرور " + x.region : "")];
  if (num(x?.saved_ms)) {
    const d = Math.round(x.saved_ms);
    parts.push(d >= 1 ? "به‌طور میانگین " + fmtMs(d) + " سریع‌تر از مسیر مستقیم"
      : d <= -1 ? "به‌طور میانگین " + fmtMs(-d) + " کندتر از مسیر مستقیم" : "هم‌اندازهٔ مسیر مستقیم");
  }
  if (num(x?.loss)) parts.push("پکت‌لاس " + fmtPercent(x.loss) + (num(x?.direct_loss) ? " (مستقیم " + fmtPercent(x.direct_loss) + ")" : ""));
  return parts.join("، ");
}

// The session's start in the Persian calendar, day and time.
export function sessionStart(x) {
  const t = parseTime(x?.start);
  if (isNaN(t)) return "";
  try {
    return new Intl.DateTimeFormat("fa-IR-u-ca-persian", { month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(new Date(t));
  } catch (e) { return ""; }
}
