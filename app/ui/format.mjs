// Number, time and byte formats of the page. Pure: no DOM, imported by the page tests as they are.

const FA_DIGITS = "۰۱۲۳۴۵۶۷۸۹";
export function faDigits(v) { return String(v).replace(/[0-9]/g, d => FA_DIGITS[d]); }

// Persian and Arabic-Indic digits to ASCII, for the code field.
export function asciiDigits(s) {
  return String(s).replace(/[۰-۹]/g, d => String(d.charCodeAt(0) - 0x06F0))
                  .replace(/[٠-٩]/g, d => String(d.charCodeAt(0) - 0x0660));
}

// One number style for the whole page: Persian digits, «٫» as the decimal point, Persian units.
const DECIMAL = "٫";
const UNITS = ["بایت", "کیلوبایت", "مگابایت", "گیگابایت"];
export const MS = "میلی‌ثانیه";

// A number with at most `places` decimals (no trailing zero), in Persian digits.
export function fmtNum(x, places = 1) {
  const f = Math.pow(10, places);
  return faDigits(String(Math.round(Number(x) * f) / f)).replace(".", DECIMAL);
}
export const fmtMs = v => fmtNum(v, 0) + " " + MS;
export const fmtPercent = v => fmtNum(v, 1) + "٪";

export function fmtBytes(n) {
  n = Number(n);
  if (!n || !isFinite(n) || n <= 0) return "۰";
  let i = 0;
  while (n >= 1024 && i < 3) { n /= 1024; i++; }
  return faDigits(i === 0 ? String(Math.round(n)) : n.toFixed(1)).replace(".", DECIMAL) + " " + UNITS[i];
}

// h:mm:ss, or mm:ss when under an hour, in Persian digits.
export function fmtDuration(secs) {
  secs = Math.max(0, Math.floor(Number(secs) || 0));
  const h = Math.floor(secs / 3600), m = Math.floor(secs / 60) % 60, s = secs % 60;
  const two = x => String(x).padStart(2, "0");
  return faDigits((h > 0 ? h + ":" : "") + two(m) + ":" + two(s));
}

// At most one decimal, no trailing zero.
export function fmtOneDecimal(x) { return fmtNum(x, 1); }

export function fmtToman(n) {
  const s = String(Math.round(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, "٬");
  return faDigits(s);
}

// RFC 3339 text to milliseconds; more than three fraction digits are cut, as Date.parse may not take them.
export function parseTime(s) {
  if (typeof s !== "string" || s === "") return NaN;
  return Date.parse(s.replace(/(\.\d{3})\d+/, "$1"));
}
export function isZeroTime(s) { return typeof s !== "string" || s === "" || s.startsWith("0001"); }

// Whole days to the expiry, rounded up; null without an expiry.
export function daysLeft(expiresAt, nowMs) {
  if (isZeroTime(expiresAt)) return null;
  const t = parseTime(expiresAt);
  if (isNaN(t)) return null;
  return Math.ceil((t - nowMs) / 86400000);
}
