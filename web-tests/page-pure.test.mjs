// The page's pure modules (digits, byte and duration format, chart scale, days to expiry, route
// verdicts), imported as the page imports them.
import assert from "node:assert/strict";
import { test } from "node:test";
import * as chart from "../app/ui/chart.mjs";
import * as format from "../app/ui/format.mjs";
import * as link from "../app/ui/link.mjs";
import * as routes from "../app/ui/routes.mjs";
import * as sessions from "../app/ui/sessions.mjs";

const F = { ...format, ...chart, ...routes, ...link, ...sessions };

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
    [1, "۱ بایت"], [1023, "۱۰۲۳ بایت"], [1024, "۱٫۰ کیلوبایت"], [1536, "۱٫۵ کیلوبایت"],
    [1024 * 1024 - 1, "۱۰۲۴٫۰ کیلوبایت"], [1024 * 1024, "۱٫۰ مگابایت"], [5.5 * 1024 * 1024, "۵٫۵ مگابایت"],
    [3 * 1024 ** 3, "۳٫۰ گیگابایت"],
    [2048 * 1024 ** 3, "۲۰۴۸٫۰ گیگابایت"], // never beyond GB
  ];
  for (const [n, want] of cases) assert.equal(F.fmtBytes(n), want, `fmtBytes(${n})`);
});

test("duration format leaves out zero hours and pads minutes and seconds", () => {
  const cases = [[0, "۰۰:۰۰"], [59.9, "۰۰:۵۹"], [61, "۰۱:۰۱"], [3599, "۵۹:۵۹"], [3600, "۱:۰۰:۰۰"], [3725, "۱:۰۲:۰۵"], [36000 + 5, "۱۰:۰۰:۰۵"], [-3, "۰۰:۰۰"]];
  for (const [s, want] of cases) assert.equal(F.fmtDuration(s), want, `fmtDuration(${s})`);
});

test("loss keeps at most one decimal and no trailing zero", () => {
  const cases = [[0, "۰"], [1.6666, "۱٫۷"], [3.3333, "۳٫۳"], [100, "۱۰۰"], [2.04, "۲"], [12.5, "۱۲٫۵"]];
  for (const [x, want] of cases) assert.equal(F.fmtOneDecimal(x), want);
  assert.equal(F.fmtPercent(1.6666), "۱٫۷٪");
  assert.equal(F.fmtMs(42.6), "۴۳ میلی‌ثانیه");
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

test("is the tunnel helping: round trip, loss and jitter together, naming the relay", () => {
  const r = (o) => ({ direct_ms: 70, tunnel_ms: 38, direct_loss: 0, tunnel_loss: 0, ...o });
  const cases = [
    [r({}), "good", "از راه Frankfurt ۳۲ میلی‌ثانیه سریع‌تر از مسیر مستقیم"],
    [r({ tunnel_loss: 10 }), "bad", "از راه Frankfurt پکت‌لاس بیشتره (۱۰٪، مستقیم ۰٪)؛ یه سرور دیگه رو امتحان کن"],
    [r({ tunnel_loss: 1.5 }), "good", "از راه Frankfurt ۳۲ میلی‌ثانیه سریع‌تر از مسیر مستقیم"], // under 2 points: noise
    [r({ direct_loss: 8, tunnel_loss: 0 }), "good", "از راه Frankfurt ۳۲ میلی‌ثانیه سریع‌تر از مسیر مستقیم؛ پکت‌لاس هم کمتره (۰٪، مستقیم ۸٪)"],
    [r({ tunnel_ms: 90 }), "warn", "از راه Frankfurt ۲۰ میلی‌ثانیه کندتر از مسیر مستقیم"],
    [r({ direct_jitter_ms: 2, tunnel_jitter_ms: 30 }), "warn", "از راه Frankfurt ۳۲ میلی‌ثانیه سریع‌تر از مسیر مستقیم؛ ولی نوسانش بیشتره (۳۰ میلی‌ثانیه، مستقیم ۲ میلی‌ثانیه)"],
    [r({ tunnel_ms: null }), "warn", "از راه تونل جوابی نیومد"],
  ];
  for (const [x, cls, text] of cases) assert.deepEqual(F.routeVerdict(x, "Frankfurt"), { cls, text }, JSON.stringify(x));
});

test("the paths of one game server, the one its flows take first", () => {
  const paths = [{ link_id: "tr1", exit: "استانبول", rtt_ms: 35, loss: 0 }, { link_id: "de1", exit: "فرانکفورت", rtt_ms: 75, loss: 0 }];
  const cases = [
    [{ path: "tr1", paths, direct_ms: 70.2 }, "از طریق استانبول: ۳۵ میلی‌ثانیه؛ فرانکفورت ۷۵؛ مستقیم ۷۰"],
    [{ path: "de1", paths, direct_ms: null }, "از طریق فرانکفورت: ۷۵ میلی‌ثانیه؛ استانبول ۳۵؛ مستقیم جواب نداد"],
    [{ path: "direct", paths, direct_ms: 70 }, "مستقیم: ۷۰ میلی‌ثانیه؛ استانبول ۳۵؛ فرانکفورت ۷۵"],
    [{ path: "tr1", paths: [{ ...paths[0], rtt_ms: null }, { ...paths[1], loss: 12.5 }], direct_ms: 70 }, "از طریق استانبول: جواب نداد؛ فرانکفورت ۷۵ (پکت‌لاس ۱۲٫۵٪)؛ مستقیم ۷۰"],
    [{ direct_ms: 70 }, ""],
  ];
  for (const [x, want] of cases) assert.equal(F.pathsText(x), want, JSON.stringify(x));
});

test("the next best server: online, answering, not the current one, fastest for the game first", () => {
  const regions = [
    { link_id: "de1", online: true, rtt_ms: 20 },
    { link_id: "tr1", online: true, rtt_ms: 60 },
    { link_id: "nl1", online: false, rtt_ms: 10 },
    { link_id: "x1", online: true, rtt_ms: 0, probe_error: "handshake timed out" },
    { link_id: "fr1", online: true, rtt_ms: 40 },
  ];
  const connected = { link_id: "de1" };
  assert.equal(F.nextBest({ regions, connected }).link_id, "fr1", "by probe");
  const routes = [{ paths: [{ link_id: "tr1", rtt_ms: 30 }, { link_id: "fr1", rtt_ms: 80 }] }];
  assert.equal(F.nextBest({ regions, connected, routes }).link_id, "tr1", "by the game's round trip");
  assert.equal(F.nextBest({ regions: regions.slice(0, 1), connected }), null);
});

test("what the page may claim: live figures only from a live link of a client that answers", () => {
  const conn = (c, live = { grade: "good" }) => ({ state: "connected", connected: { up: true, link: "up", ...c }, live });
  const cases = [
    // report, client gone, live, condition
    [conn({}), false, true, "good"],
    [conn({}, { grade: "bad" }), false, true, "bad"],
    [conn({}, {}), false, true, "measuring"],
    [conn({}), true, false, "gone"],
    [conn({ up: false, link: "lost" }), false, false, "down"],
    [conn({ up: false, link: "switching" }), false, false, "down"],
    [conn({ up: false, link: "retrying" }), false, false, "down"],
    [conn({ up: false, link: "starting" }), false, false, "starting"],
    [{ state: "connecting" }, false, false, "off"],
    [{ state: "idle" }, false, false, "off"],
  ];
  for (const [r, gone, live, cond] of cases) {
    assert.equal(F.linkView(r, gone).live, live, JSON.stringify([r, gone]));
    assert.equal(F.condition(r, gone), cond, JSON.stringify([r, gone]));
  }
  assert.deepEqual(F.gamePing({ routes: [{ tunnel_ms: null }, { tunnel_ms: 38.2, program: "pubg.exe" }] }), { ms: 38.2, program: "pubg.exe" });
  assert.equal(F.gamePing({}), null);
});

test("a session in a line", () => {
  const cases = [
    [{ seconds: 3725, region: "Frankfurt", saved_ms: 33.4, loss: 0.4, direct_loss: 2.1 }, "۱:۰۲:۰۵ از سرور Frankfurt، به‌طور میانگین ۳۳ میلی‌ثانیه سریع‌تر از مسیر مستقیم، پکت‌لاس ۰٫۴٪ (مستقیم ۲٫۱٪)"],
    [{ seconds: 65, region: "Istanbul", saved_ms: -12, loss: 0 }, "۰۱:۰۵ از سرور Istanbul، به‌طور میانگین ۱۲ میلی‌ثانیه کندتر از مسیر مستقیم، پکت‌لاس ۰٪"],
    [{ seconds: 10, region: "", saved_ms: null }, "۰۰:۱۰"],
  ];
  for (const [x, want] of cases) assert.equal(F.sessionText(x), want);
});
