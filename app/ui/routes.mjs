// The route comparison in the player's words. Pure.
import { faDigits } from "./format.mjs";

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
