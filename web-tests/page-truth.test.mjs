// What the page claims about the connection, against a table of reports (client gone, link lost,
// switching, loss), "is it helping?" per game, notifications, notices, the kill-switch setting,
// sessions, the slow panel, and the layout at the narrow and the client-window sizes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Fixture } from "./fixture-server.mjs";
import { appShown, calledAt, fileBrowser, morePolls, openPage, shot, startFor, text, until, untilText, visible } from "./page-helpers.mjs";

const chromium = fileBrowser();
const skip = chromium.skip;

const fixture = (t, scenario) => startFor(t, Fixture, scenario);

// One game server as the route comparison reports it, through the relay and directly.
const route = (o = {}) => ({
  ip: "203.0.113.7", program: "pubg.exe", direct_ms: 70.4, tunnel_ms: 38.2, direct_loss: 0, tunnel_loss: 0,
  direct_jitter_ms: 3, tunnel_jitter_ms: 2, ...o,
});
const PATHS = {
  path: "tr1",
  paths: [
    { link_id: "tr1", exit: "Istanbul", rtt_ms: 35, loss: 0 },
    { link_id: "de1", exit: "Frankfurt", rtt_ms: 75, loss: 0 },
  ],
};

// Each case: what to do to the fixture, what the page must show (selector -> text it holds, or a
// check in the page), and texts nowhere on the dashboard.
const CASES = [
  {
    name: "client gone",
    make: (fx) => { fx.gone = true; },
    must: {
      "#goneBanner": "اورویک لین جواب نمی‌ده.",
      "#status": "اورویک لین جواب نمی‌ده",
      "#stTime": "—",
      "#stLoss": "—",
    },
    check: () => !document.getElementById("goneBanner").hidden && document.getElementById("connect").disabled &&
      document.getElementById("alertBanner").hidden &&
      document.getElementById("quality").hidden && document.getElementById("tab-dash").classList.contains("stale"),
    mustNot: ["وصل هستی", "عالیه", "سریع‌تر"],
  },
  {
    name: "link lost with a chosen server, holding the games",
    make: (fx) => { Object.assign(fx.doc.connected, { up: false, link: "lost" }); fx.doc.region_choice = "de1"; },
    must: {
      "#status": "سرور جواب نمی‌ده؛ دوباره امتحان می‌کنیم…",
      "#statusSub": "ترافیک بازی‌ها نگه داشته شده تا تونل برگرده؛ چیزی مستقیم نمی‌ره.",
      "#stPing": "—",
      "#stLoss": "—",
      "#stJitter": "—",
      "#routes .saving": "تا برگشتن تونل این عددها قدیمی‌ان",
    },
    check: () => document.getElementById("quality").hidden && document.getElementById("tab-dash").classList.contains("stale") &&
      document.getElementById("goneBanner").hidden,
    mustNot: ["وصل هستی", "عالیه", "سریع‌تر", "پینگ بازی"],
  },
  {
    name: "switching to another server, letting the games go direct",
    make: (fx) => { Object.assign(fx.doc.connected, { up: false, link: "switching" }); fx.doc.hold_when_down = false; },
    must: {
      "#status": "سرور جواب نمی‌ده؛ در حال رفتن به سرور دیگه…",
      "#statusSub": "تا برگشتن تونل، بازی‌ها مستقیم وصل می‌شن.",
      "#stLoss": "—",
    },
    check: () => document.getElementById("quality").hidden && document.getElementById("tab-dash").classList.contains("stale"),
    mustNot: ["عالیه", "سریع‌تر"],
  },
  {
    name: "10 % loss through the tunnel",
    make: (fx) => {
      Object.assign(fx.doc.live, { loss: 10, grade: "bad" });
      fx.doc.routes = [route({ tunnel_loss: 10, direct_loss: 0 })];
    },
    must: {
      "#status": "وصل هستی",
      "#quality": "اینترنتت تا سرور Frankfurt پکت‌لاس یا نوسان داره",
      "#stLoss": "۱۰٪",
      "#routes .saving": "از راه Frankfurt پکت‌لاس بیشتره (۱۰٪، مستقیم ۰٪)؛ یه سرور دیگه رو امتحان کن",
      "#routes .tunnel": "۳۸٫۲ میلی‌ثانیه",
    },
    check: () => !document.getElementById("tab-dash").classList.contains("stale"),
    mustNot: ["سریع‌تر", "سرور ایران", "شما"],
  },
  {
    name: "the game's own round trip is the headline ping; the paths through each relay",
    make: (fx) => { fx.doc.routes = [route({ ...PATHS, tunnel_jitter_ms: 25 })]; },
    must: {
      "#stPingK": "پینگ بازی",
      "#stPing": "۳۸ میلی‌ثانیه",
      "#stPingSub": "سرور واسط: ۴۳ میلی‌ثانیه",
      "#routes .via": "از طریق Istanbul: ۳۵ میلی‌ثانیه؛ Frankfurt ۷۵؛ مستقیم ۷۰",
      "#routes .saving": "از راه Frankfurt ۳۲ میلی‌ثانیه سریع‌تر از مسیر مستقیم؛ ولی نوسانش بیشتره (۲۵ میلی‌ثانیه، مستقیم ۳ میلی‌ثانیه)",
    },
    mustNot: [" ms", "%", "·"],
  },
];

test("a table of reports: what the page must and must not show", { skip }, async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async (t) => {
      const fx = await fixture(t, "connected");
      fx.doc.hold_when_down = true;
      fx.doc.connected.link = "up";
      fx.doc.routes = [route()];
      const page = await openPage(chromium.browser, fx);
      await appShown(page);
      await untilText(page, "#status", "وصل هستی");
      c.make(fx);
      for (const [sel, want] of Object.entries(c.must)) await untilText(page, sel, want);
      if (c.check) assert.ok(await page.evaluate(c.check), "the page's own check");
      const dash = await page.evaluate(() => document.getElementById("tab-dash").innerText + document.getElementById("goneBanner").innerText);
      for (const bad of c.mustNot) assert.ok(!dash.includes(bad), `"${bad}" is not shown`);
      await shot(page, `truth-${c.name.split(/[ ,]/)[0]}-${CASES.indexOf(c)}.png`);
      await page.close();
    });
  }
});

test("the client comes back: the page shows live figures again from the fresh report", { skip }, async (t) => {
  const fx = await fixture(t, "connected");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  fx.gone = true;
  await until(page, () => !document.getElementById("goneBanner").hidden);
  fx.gone = false;
  await until(page, () => document.getElementById("goneBanner").hidden);
  await untilText(page, "#status", "وصل هستی");
  assert.equal(await text(page, "#stLoss"), "۱٫۷٪");
  assert.equal(await page.evaluate(() => document.getElementById("tab-dash").classList.contains("stale")), false);
});

test("the server list keeps updating while a radio has the focus, and shows the connected server's live figure", { skip }, async (t) => {
  const fx = await fixture(t, "connected");
  fx.doc.regions[0].probe_error = "handshake timed out";  // a probe from before the failover
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await untilText(page, "#servers .row:nth-child(2) .end", "۴۳ میلی‌ثانیه");
  await page.focus("#servers input[value=tr1]");
  fx.doc.regions[1].rtt_ms = 52;
  fx.doc.regions[1].name = "Istanbul-2";
  await untilText(page, "#servers .row:nth-child(3)", "Istanbul-2");
  await untilText(page, "#servers .row:nth-child(3) .end", "۵۲ میلی‌ثانیه");
  assert.equal(await page.evaluate(() => document.activeElement.value), "tr1", "the focus stays");
});

test("a chosen server while connected switches live; notices are not errors and end with the connection", { skip }, async (t) => {
  const fx = await fixture(t, "connected");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await page.check("#servers input[value='tr1']");
  assert.deepEqual((await calledAt(fx, "/api/region")).body, { link_id: "tr1" });
  await untilText(page, "#toasts", "داریم بدون قطع شدن بازی می‌ریم سراغ سرور Istanbul…");
  assert.ok(!(await text(page, "#toasts")).includes("اتصال بعدی"));

  fx.doc.notice = "سرور قطع شد و خودکار به سرور دیگه وصل شدیم";
  await untilText(page, "#noticeBanner", "سرور قطع شد و خودکار به سرور دیگه وصل شدیم");
  assert.equal(await visible(page, "#errBanner"), false);
  fx.doc.state = "idle";
  delete fx.doc.connected;
  await until(page, () => document.getElementById("noticeBanner").hidden);
});

test("notifications when the quality turns bad and the link drops or returns, with a one-click move to the next best server", { skip }, async (t) => {
  const fx = await fixture(t, "connected");
  fx.doc.live.grade = "good";
  fx.doc.connected.link = "up";
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await page.evaluate(() => {
    window.__notes = [];
    window.Notification = class { constructor(title, o) { window.__notes.push(o.body); } close() {} };
    window.Notification.permission = "granted";
  });
  await untilText(page, "#quality", "عالیه");
  fx.doc.live.grade = "bad";
  await untilText(page, "#alertBanner", "کیفیت اتصال به سرور Frankfurt بد شد");
  await untilText(page, "#switchNext", "برو به سرور بعدی: Istanbul");
  await page.click("#switchNext");
  assert.deepEqual((await calledAt(fx, "/api/region")).body, { link_id: "tr1" });

  Object.assign(fx.doc.connected, { up: false, link: "lost" });
  await untilText(page, "#alertBanner", "ارتباط به سرور Frankfurt قطع شد");
  Object.assign(fx.doc.connected, { up: true, link: "up" });
  fx.doc.live.grade = "good";
  await untilText(page, "#alertBanner", "دوباره وصل شدی");
  assert.deepEqual(await page.evaluate(() => window.__notes), [
    "کیفیت اتصال به سرور Frankfurt بد شد؛ پکت‌لاس یا نوسان زیاده",
    "ارتباط به سرور Frankfurt قطع شد",
    "دوباره وصل شدی؛ از سرور Frankfurt",
  ]);
});

test("session summary at disconnect and the recent sessions; the kill-switch setting", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  fx.doc.hold_when_down = true;
  fx.doc.sessions = [
    { start: "2026-01-04T18:05:00+03:30", seconds: 3725, region: "Frankfurt", link_id: "de1", saved_ms: 33.4, loss: 0.4, direct_loss: 2.1 },
    { start: "2026-01-03T20:00:00+03:30", seconds: 600, region: "Istanbul", link_id: "tr1", saved_ms: null, loss: 0, direct_loss: 0 },
  ];
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await untilText(page, "#lastSession", "۱:۰۲:۰۵ از سرور Frankfurt، به‌طور میانگین ۳۳ میلی‌ثانیه سریع‌تر از مسیر مستقیم، پکت‌لاس ۰٫۴٪ (مستقیم ۲٫۱٪)");
  await page.click("[data-tab=account]");
  assert.equal(await page.locator("#sessions .hist").count(), 2);
  assert.match(await text(page, "#sessions .hist:nth-of-type(2)"), /۱۰:۰۰ از سرور Istanbul، پکت‌لاس ۰٪/);

  assert.equal(await page.isChecked("#holdOn"), true, "holding is the default");
  await page.check("#holdOff");
  assert.deepEqual((await calledAt(fx, "/api/hold")).body, { on: false });
  await untilText(page, "#toasts", "وقتی تونل قطعه، بازی‌ها مستقیم وصل می‌شن");
  await page.locator("#holdOff").blur();
  await morePolls(fx, 1);
  assert.equal(await page.isChecked("#holdOff"), true);
  delete fx.doc.hold_when_down;
  await until(page, () => document.getElementById("holdBox").hidden);
});

test("a slow panel: a spinner and a way out; a time-out and a refusal read differently", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx, { clock: true });
  await appShown(page);
  await page.click("[data-tab=account]");
  fx.delays = { "/api/refresh": 60000 };
  await page.click("#refresh");
  await until(page, () => document.getElementById("refresh").classList.contains("busy"));
  await page.clock.runFor(1600);
  await page.click("#tab-account .cancel");
  await until(page, () => !document.getElementById("refresh").classList.contains("busy"));
  assert.equal(await page.locator("#toasts .toast").count(), 0, "called off: nothing to say");

  await page.click("#refresh");
  await page.clock.runFor(20100);
  await untilText(page, "#toasts", "سرور اورویک لین دیر جواب داد؛ اینترنتت رو چک کن و دوباره امتحان کن.");
  fx.delays = {};
  fx.refusals = { "/api/refresh": "اتصال به سرور اورویک لین برقرار نشد" };
  await page.clock.runFor(5000);
  await page.click("#refresh");
  await untilText(page, "#toasts", "اتصال به سرور اورویک لین برقرار نشد");
  assert.ok(!(await text(page, "#toasts")).includes("دیر جواب داد"));
});

test("Persian digits in the phone field are sent as the number; sign-out takes the previous account's payments away", { skip }, async (t) => {
  const fx = await fixture(t, "signedOut");
  const page = await openPage(chromium.browser, fx);
  await until(page, () => document.getElementById("panel").value !== "");
  await page.type("#phone", "۰۹۱۲۱۲۳۴۵۶۷");
  assert.equal(await page.inputValue("#phone"), "09121234567");
  await page.press("#phone", "Enter");
  assert.deepEqual((await calledAt(fx, "/api/otp/send")).body, { phone: "09121234567", panel: "https://panel.example" });
  await until(page, () => !document.getElementById("stepCode").hidden);
  await page.type("#code", "12345");
  await appShown(page);

  await page.click("[data-tab=account]");
  await until(page, () => document.querySelectorAll("#history .hist").length > 0);
  await page.click("#buy");
  await page.click("#purchase .plan >> nth=0");
  await until(page, () => !document.getElementById("payCard").hidden);
  page.answer = true;
  await page.click("#logout");
  await until(page, () => !document.getElementById("signin").hidden);
  await page.click("#advanced summary");
  await page.click("#toKey");
  fx.payments = [];
  await page.fill("#key", "good-key");
  await page.click("#keyLogin");
  await appShown(page);
  assert.equal(await page.locator("#history .hist, #payCard .qr, #purchase .plan").count(), 0, "nothing of the previous account");
  assert.equal(await visible(page, "#payCard"), false);
});

// Elements whose text does not fit their box, and whether the page scrolls sideways.
function overflow() {
  const out = [];
  if (document.documentElement.scrollWidth > document.documentElement.clientWidth) out.push("page scrolls sideways");
  for (const el of document.querySelectorAll("#app *, #signin *, #goneBanner *")) {
    if (!el.getClientRects().length || el.closest("svg")) continue;
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    if (el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) out.push(`${el.id || el.className || el.tagName}: ${el.textContent.trim().slice(0, 30)}`);
  }
  return out;
}

for (const [w, h] of [[420, 820], [1120, 760]]) {
  test(`layout at ${w}×${h}: no text clipped on any tab${w === 1120 ? "; the byte counter, servers and programs in the window" : ""}`, { skip }, async (t) => {
    const fx = await fixture(t, "connected");
    fx.doc.connected.link = "up";
    fx.doc.hold_when_down = true;
    fx.doc.routes = [route({ ...PATHS, tunnel_loss: 10 })];
    fx.doc.notice = "سرور قطع شد و خودکار به سرور دیگه وصل شدیم";
    const page = await openPage(chromium.browser, fx);
    await page.setViewportSize({ width: w, height: h });
    await appShown(page);
    await page.evaluate(() => localStorage.setItem("ol_guide_v1", "1"));
    await untilText(page, "#routes .via", "از طریق Istanbul");
    await morePolls(fx, 1);
    for (const tab of ["dash", "games", "account"]) {
      await page.click(`[data-tab=${tab}]`);
      await morePolls(fx, 1);
      assert.deepEqual(await page.evaluate(overflow), [], `${tab} at ${w}`);
      await shot(page, `layout-${w}-${tab}.png`);
    }
    if (w === 1120) {
      await page.click("[data-tab=dash]");
      const bottoms = await page.evaluate(() => ["stBytes", "servers", "programs"].map((id) => document.getElementById(id).closest(".stat, .card").getBoundingClientRect().bottom));
      for (const b of bottoms) assert.ok(b <= 760, `in the window: ${bottoms}`);
    }
    fx.gone = true;
    await until(page, () => !document.getElementById("goneBanner").hidden);
    await page.click("[data-tab=dash]");
    assert.deepEqual(await page.evaluate(overflow), [], `client gone at ${w}`);
    await shot(page, `layout-${w}-gone.png`);
  });
}

test("signed out at 420 px: the sign-in card fits", { skip }, async (t) => {
  const fx = await fixture(t, "signedOut");
  const page = await openPage(chromium.browser, fx);
  await page.setViewportSize({ width: 420, height: 800 });
  await until(page, () => document.getElementById("panel").value !== "");
  assert.deepEqual(await page.evaluate(overflow), []);
});
