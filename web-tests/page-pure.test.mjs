// The page's pure modules (digits, byte and duration format, chart scale, days to expiry, route
// verdicts), imported as the page imports them.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as chart from "../app/ui/chart.mjs";
import * as format from "../app/ui/format.mjs";
import * as routes from "../app/ui/routes.mjs";

const F = { ...format, ...chart, ...routes };

test("Persian digits replace every ASCII digit and nothing else", () => {
  assert.equal(F.faDigits("نسخه 1.6.0"), "نسخه ۱.۶.۰");
  assert.equal(F.faDigits(9876543210), "۹۸۷۶۵۴۳۲۱۰");
  assert.equal(F.faDigits("abc"), "abc");
  assert.equal(F.asciiDigits("۱۲۳۴۵"), "12345");
  assert.equal(F.asciiDigits("٠١٢٣٤٥٦٧٨٩"), "0123456789");
  assert.equal(F.asciiDigits("۰۹x1"), "09x1");
});

test("byte format", () => {
  const cases = [
    [0, "۰"], [undefined, "۰"], [null, "۰"],
    [1, "1 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"], [1024 * 1024, "1.0 MB"], [5.5 * 1024 * 1024, "5.5 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [2048 * 1024 ** 3, "2048.0 GB"], // never beyond GB
  ];
  for (const [n, want] of cases) assert.equal(F.fmtBytes(n), want, `fmtBytes(${n})`);
});

test("duration format leaves out zero hours and pads minutes and seconds", () => {
  const cases = [[0, "00:00"], [59.9, "00:59"], [61, "01:01"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"], [36000 + 5, "10:00:05"], [-3, "00:00"]];
  for (const [s, want] of cases) assert.equal(F.fmtDuration(s), want, `fmtDuration(${s})`);
});

test("loss keeps at most one decimal and no trailing zero", () => {
  const cases = [[0, "0"], [1.6666, "1.7"], [3.3333, "3.3"], [100, "100"], [2.04, "2"], [12.5, "12.5"]];
  for (const [x, want] of cases) assert.equal(F.fmtOneDecimal(x), want);
});

test("toman prices get thousands separators and Persian digits", () => {
  assert.equal(F.fmtToman(120000), "۱۲۰٬۰۰۰");
  assert.equal(F.fmtToman(1500000), "۱٬۵۰۰٬۰۰۰");
  assert.equal(F.fmtToman(999), "۹۹۹");
  assert.equal(F.fmtToman(undefined), "۰");
});

test("nice rounds up to 1, 2, 2.5, 5 or 10 times a power of ten", () => {
  const cases = [[1, 1], [1.1, 2], [2, 2], [2.1, 2.5], [3, 5], [5.01, 10], [10, 10], [11, 20], [24, 25], [26, 50], [33.4, 50], [99, 100], [101, 200], [0.3, 0.5]];
  for (const [v, want] of cases) assert.equal(F.nice(v), want, `nice(${v})`);
});

test("chart scale", () => {
  const pts = (...rtts) => rtts.map((rtt, i) => ({ t: 1000 + i, rtt }));
  const cases = [
    // rtts, then min, max, step worked out by the rule
    [[40, 52], 40, 60, 5], // 12 / 3 = 4 -> 5
    [[40, 50, 45], 40, 60, 5],
    [[100, 100], 100, 104, 1], // no spread: at least nice(1)
    [[12, 13], 12, 16, 1],
    [[0.5, 3.5], 0, 4, 1],
    [[45, 80], 40, 120, 20], // 11.7 -> 20, floor(45 / 20) * 20 = 40
    [[7, 93], 0, 200, 50], // 28.7 -> 50
    [[45, 160, -1], 0, 200, 50], // lost points take no part
    [[-1, -1, -1], 0, 100, 25], // nothing received: the fixed 0 to 100 scale
    [[], 0, 100, 25],
  ];
  for (const [rtts, min, max, step] of cases) {
    assert.deepEqual({ ...F.chartScale(pts(...rtts)) }, { min, max, step }, JSON.stringify(rtts));
  }
});

test("chart geometry: window, breaks at lost points, grid", () => {
  const now = 10000;
  const p = [
    { t: now - 200, rtt: 500 }, // before the window: drawn nowhere, but it still sets the scale
    { t: now - 180, rtt: 40 },
    { t: now - 179, rtt: 42 },
    { t: now - 178, rtt: -1 },
    { t: now - 100, rtt: 44 },
    { t: now, rtt: 46 },
  ];
  const m = F.chartModel(p, 200, 0);
  assert.equal(m.W, 300, "at least 300 wide");
  assert.equal(m.H, 150);
  assert.equal(m.marks.length, 1);
  assert.equal(m.pieces.length, 2);
  assert.deepEqual(Array.from(m.pieces, (x) => x.length), [2, 2]);
  assert.equal(m.pieces[0][0][0], 40, "the window's start sits on the left margin");
  assert.equal(m.pieces[1][1][0], 300 - 10, "now sits on the right margin");
  assert.equal(m.grid.length, 5);
  assert.equal(m.grid[0].y, 150 - 22, "min on the bottom line");
  assert.equal(m.grid[4].y, 8, "max on the top line");
  const e = F.chartModel(null, undefined, now);
  assert.equal(e.W, 500);
  assert.ok(e.empty);
  assert.equal(e.pieces.length + e.marks.length, 0);
});

test("days to expiry round up; the zero time means none", () => {
  const now = Date.parse("2026-01-10T12:00:00Z");
  const cases = [
    ["2026-01-13T00:00:00Z", 3], // 2.5 days
    ["2026-01-14T12:00:00Z", 4],
    ["2026-01-10T12:00:01Z", 1],
    ["2026-01-10T12:00:00Z", 0],
    ["2026-01-09T12:00:00Z", -1],
    ["2026-01-13T03:30:00.123456789+03:30", 3],
    ["0001-01-01T00:00:00Z", null],
    ["", null],
    [undefined, null],
  ];
  for (const [at, want] of cases) assert.equal(F.daysLeft(at, now), want, String(at));
});

test("what the tunnel saves on a game server's round trip, and honest words when it does not", () => {
  const cases = [
    [71.3, 38.2, "good", "۳۳ میلی‌ثانیه سریع‌تر از مسیر مستقیم"],
    [20, 45.6, "warn", "۲۶ میلی‌ثانیه کندتر از مسیر مستقیم"],
    [40.2, 40, "muted", "هم‌اندازهٔ مسیر مستقیم"],
    [null, 38, "muted", "مسیر مستقیم به پینگ جواب نمی‌ده"],
    [70, null, "warn", "از راه تونل جوابی نیومد"],
    [null, null, "muted", "این سرور به پینگ جواب نمی‌ده؛ مقایسه ممکن نیست"],
    [undefined, NaN, "muted", "این سرور به پینگ جواب نمی‌ده؛ مقایسه ممکن نیست"],
  ];
  for (const [direct, tunnel, cls, text] of cases) {
    const got = F.routeSaving(direct, tunnel);
    assert.equal(got.text, text, `routeSaving(${direct}, ${tunnel})`);
    assert.equal(got.cls, cls, `routeSaving(${direct}, ${tunnel}) class`);
  }
});
