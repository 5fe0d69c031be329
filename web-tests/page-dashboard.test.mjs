// The dashboard and the games tab against the fixture server.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Fixture, PROBE_BUSY, samples } from "./fixture-server.mjs";
import { appShown, calledAt, eventually, fileBrowser, morePolls, openPage, shot, startFor, text, until, untilText, visible } from "./page-helpers.mjs";

const chromium = fileBrowser();
const skip = chromium.skip;

const fixture = (t, scenario) => startFor(t, Fixture, scenario);

test("connect asks first for a running game, shows connecting, then the connected view; disconnect", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  assert.equal(await text(page, "#connect .lbl"), "وصل شو");
  assert.equal(await text(page, "#status"), "وصل نیستی");
  assert.equal(await text(page, "#statusSub"), "اول «وصل شو» رو بزن، بعد بازی رو باز کن.");
  assert.equal(await visible(page, "#quality"), false);
  assert.equal(await text(page, "#programs"), "—");
  assert.equal(await text(page, "#chart .empty"), "بعد از اتصال، کیفیت اینترنتت اینجا زنده نشون داده می‌شه");

  // PUBG is on and running; Steam runs too but is a launcher, and is not named.
  page.answer = false;
  await page.click("#connect");
  await eventually(() => page.dialogs.length === 1, "the confirmation");
  assert.deepEqual(page.dialogs, [
    "PUBG الان بازه. بهتره اول وصل بشی و بعد بازی رو باز کنی، وگرنه ممکنه بازی یک بار قطع و وصل بشه. ادامه بدم؟",
  ]);
  assert.equal(fx.callsTo("/api/connect").length, 0, "declined: nothing is sent");

  page.answer = true;
  fx.connectDelayMs = 1500;
  await page.click("#connect");
  await untilText(page, "#connect .lbl", "صبر کن…");
  assert.equal(await text(page, "#connect .sub"), "پیدا کردن بهترین سرور");
  assert.equal(await text(page, "#status"), "در حال اتصال…");
  await untilText(page, "#connect .lbl", "قطع کن");
  assert.equal(fx.callsTo("/api/connect").length, 1);
  assert.equal(await text(page, "#connect .sub"), "وصل هستی");
  assert.equal(await text(page, "#status"), "وصل هستی");
  assert.equal(await text(page, "#statusSub"), "بازی‌های روشن از سرور Frankfurt رد می‌شن.");
  assert.equal(await text(page, "#quality"), "کیفیت اتصال متوسطه؛ ممکنه گاهی لگ بزنه");
  assert.equal(await page.getAttribute("#quality", "class"), "g-fair");
  assert.equal(await text(page, "#stServer"), "Frankfurt");
  assert.equal(await text(page, "#stServerSub"), "DE");
  assert.equal(await text(page, "#stPingK"), "پینگ سرور", "no game measured yet: the relay's ping, named so");
  assert.equal(await text(page, "#stPing"), "۴۳ میلی‌ثانیه");
  assert.equal(await text(page, "#stLoss"), "۱٫۷٪");
  assert.equal(await text(page, "#stJitter"), "۴٫۳ میلی‌ثانیه");
  assert.match(await text(page, "#stTime"), /^۱:۰[۲-۳]:[۰-۵][۰-۹]$/);
  assert.equal(await page.locator("#stBytes").evaluate((e) => e.textContent), "دریافت ۵٫۵ مگابایت\nارسال ۱٫۵ کیلوبایت");
  assert.deepEqual(await page.locator("#programs .chip").allTextContents(), ["codm.exe", "pubg.exe", "۳ آدرس لاگین شناخته‌شده"]);
  assert.match(await text(page, "#servers .row:nth-child(2)"), /وصل/);
  await shot(page, "dashboard-connected.png");

  // The system-wide line.
  fx.doc.system = true;
  await untilText(page, "#statusSub", "کل سیستم از سرور Frankfurt رد می‌شه.");

  // A tunnel that is not up yet, then the grades.
  fx.doc.connected.up = false;
  await untilText(page, "#status", "در حال برقراری تونل…");
  // A relay that stopped answering, by what the client does about it.
  for (const [link, want, cls] of [
    ["lost", "سرور جواب نمی‌ده؛ دوباره امتحان می‌کنیم…", "bad"],
    ["switching", "سرور جواب نمی‌ده؛ در حال رفتن به سرور دیگه…", "warn"],
    ["retrying", "هیچ سروری جواب نمی‌ده؛ باز هم امتحان می‌کنیم…", "bad"],
    ["starting", "در حال برقراری تونل…", "warn"],
  ]) {
    fx.doc.connected.link = link;
    await untilText(page, "#status", want);
    assert.equal(await page.locator("#status").getAttribute("class"), cls, link);
  }
  fx.doc.connected.up = true;
  fx.doc.connected.link = "lost";  // a report of a relay that answers again
  await untilText(page, "#status", "وصل هستی");
  // The grades of a live link (a link that is down shows no grade at all: see page-truth).
  fx.doc.connected.link = "up";
  for (const [grade, want] of [
    ["good", "کیفیت اتصال عالیه"],
    ["bad", "اینترنتت تا سرور Frankfurt پکت‌لاس یا نوسان داره"],
    [undefined, "در حال اندازه‌گیری کیفیت…"],
  ]) {
    fx.doc.live.grade = grade;
    await untilText(page, "#quality", want);
  }

  await page.click("#connect");
  await untilText(page, "#connect .lbl", "وصل شو");
  assert.equal(fx.callsTo("/api/disconnect").length, 1);
  assert.equal(await text(page, "#programs"), "—");
  assert.equal(await text(page, "#stPing"), "—");
  assert.equal(await page.locator("#chart polyline").count(), 0);
});

test("a failed connect shows its message as a toast", { skip }, async (t) => {
  const fx = await fixture(t, "notAllowed");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  assert.equal(await text(page, "#statusSub"), "اشتراک فعال نیست: اشتراک شما تموم شده");
  page.answer = true;
  await page.click("#connect");
  await untilText(page, "#toasts", "اشتراک شما تموم شده");
  await untilText(page, "#connect .lbl", "وصل شو");
});

test("chart: grid of the scale in Persian digits, red marks for lost points, line broken at them", { skip }, async (t) => {
  const fx = await fixture(t, "connected");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await until(page, () => document.querySelectorAll("#chart polyline").length > 0);
  const pts = fx.doc.live.pts;
  const lost = pts.filter((p) => p.rtt < 0).length;
  assert.deepEqual(await page.locator("#chart .ylab").allTextContents(), ["۴۰", "۴۵", "۵۰", "۵۵", "۶۰"]);
  assert.equal(await page.locator("#chart .lost").count(), lost);
  assert.equal(await page.locator("#chart polyline").count(), lost + 1);
  const labels = await page.locator("#chart text").allTextContents();
  assert.ok(labels.includes("۳ دقیقه پیش") && labels.includes("الان"));
  const box = await page.locator("#chart").evaluate((s) => s.getAttribute("viewBox"));
  assert.match(box, /^0 0 \d+ 150$/);

  // All lost: marks only, the 0 to 100 scale.
  fx.doc.live = { pts: pts.map((p) => ({ t: p.t, rtt: -1 })), sent: 60, loss: 100, grade: "bad" };
  await until(page, () => document.querySelectorAll("#chart polyline").length === 0);
  assert.equal(await page.locator("#chart .lost").count(), pts.length);
  assert.deepEqual(await page.locator("#chart .ylab").allTextContents(), ["۰", "۲۵", "۵۰", "۷۵", "۱۰۰"]);

  // Points older than three minutes before the last one are not drawn.
  const s = samples(10, pts.at(-1).t);
  fx.doc.live = { pts: [{ t: s[0].t - 500, rtt: -1 }, ...s], sent: 11, grade: "measuring" };
  await until(page, () => document.querySelectorAll("#chart .lost").length === 0 && document.querySelectorAll("#chart polyline").length === 1);

  // Connected without samples: the empty chart and its line.
  fx.doc.live = { pts: null, sent: 0 };
  await until(page, () => document.querySelector("#chart .empty") !== null);
  assert.equal(await text(page, "#stLoss"), "—");
  assert.equal(await text(page, "#stJitter"), "—");
});

test("server list: rows, choice, ping test; hostile names stay text", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  const rows = await page.locator("#servers .row").allTextContents();
  assert.equal(rows.length, 5);
  assert.match(rows[0], /^خودکار/);
  assert.match(rows[1], /Frankfurt.*DE.*۴۱ میلی‌ثانیه/);
  assert.match(rows[2], /Istanbul.*TR.*—/);
  assert.match(rows[3], /Amsterdam.*NL.*خاموش.*خاموش/);
  assert.match(rows[4], /<script>window.__pwned=1<\/script><img src=x onerror="window.__pwned=2">.*handshake timed out/);
  assert.equal(await page.locator("#servers script, #servers img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.isChecked("#servers input[value='']"), true);

  await page.check("#servers input[value='tr1']");
  assert.deepEqual((await calledAt(fx, "/api/region")).body, { link_id: "tr1" });
  await untilText(page, "#toasts", "ذخیره شد؛ از اتصال بعدی اعمال می‌شه");
  await page.locator("#servers input[value='tr1']").blur();
  await morePolls(fx, 1);
  assert.equal(await page.isChecked("#servers input[value='tr1']"), true);

  await page.click("#probe");
  await calledAt(fx, "/api/probe");
  await until(page, () => /۳۳ میلی‌ثانیه/.test(document.getElementById("servers").textContent));

  // While connected the servers are measured beside the tunnel; a refusal (while connecting) is a toast.
  fx.doc.state = "connected";
  await untilText(page, "#connect .lbl", "قطع کن");
  await page.click("#probe");
  await calledAt(fx, "/api/probe", 1);
  fx.doc.state = "connecting";
  await untilText(page, "#connect .lbl", "صبر کن…");
  await page.click("#probe");
  await untilText(page, "#toasts", PROBE_BUSY);
  assert.equal(await page.isDisabled("#probe"), false);
});

test("lists keep the keyboard focus across polls; the system switch is not reset while focused", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await page.click("[data-tab=games]");

  // Focus a game switch by keyboard; a changed report must not rebuild the list under it.
  await page.focus("#games input[data-id=cod]");
  await page.evaluate(() => (document.querySelector("#games .row").dataset.mark = "old"));
  fx.doc.games[0].name = "Renamed";
  await morePolls(fx, 2);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), "cod");
  assert.equal(await page.evaluate(() => document.querySelector("#games .row").dataset.mark), "old");
  await page.keyboard.press("Space");
  assert.deepEqual((await calledAt(fx, "/api/games")).body, { id: "cod", on: false });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), "cod");
  await page.locator("#games input[data-id=cod]").blur();
  await until(page, () => document.querySelector("#games .row b").textContent === "Renamed");

  // The system switch.
  await page.focus("#sysSwitch");
  fx.doc.system = true;
  await morePolls(fx, 2);
  assert.equal(await page.isChecked("#sysSwitch"), false);
  await page.locator("#sysSwitch").blur();
  await until(page, () => document.getElementById("sysSwitch").checked);

  // The server list.
  await page.click("[data-tab=dash]");
  await page.focus("#servers input[value=de1]");
  await page.evaluate(() => (document.querySelector("#servers .row").dataset.mark = "old"));
  fx.doc.regions[0].name = "Berlin";
  await morePolls(fx, 2);
  assert.equal(await page.evaluate(() => document.querySelector("#servers .row").dataset.mark), "old");
  assert.equal(await page.evaluate(() => document.activeElement.value), "de1");
  await page.locator("#servers input[value=de1]").blur();
  await until(page, () => /Berlin/.test(document.getElementById("servers").textContent));
});

test("games tab: chips, notes, disabled switches, system switch, escaping", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await page.click("[data-tab=games]");
  assert.equal(await visible(page, "#tab-games"), true);
  assert.equal(await visible(page, "#tab-dash"), false);
  const rows = await page.locator("#games .row").allTextContents();
  assert.match(rows[0], /Call of Duty: Mobile.*هوشمند/);
  assert.match(rows[1], /PUBG.*کامل.*در حال اجرا/);
  assert.match(rows[2], /Steam.*لانچر.*کامل.*در حال اجرا/);
  assert.match(rows[3], /Valorant.*برای این بازی پلن ماهانه لازمه/);
  assert.match(rows[4], /بازی جدید.*هنوز پشتیبانی نمی‌شه/);
  assert.match(rows[5], /<script>window.__pwned=1<\/script>/);
  assert.equal(await page.locator("#games script, #games img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const sw = async (id) => [await page.isChecked(`#games input[data-id=${id}]`), await page.isDisabled(`#games input[data-id=${id}]`)];
  assert.deepEqual(await sw("cod"), [true, false]);
  assert.deepEqual(await sw("valo"), [false, true], "not allowed: off and disabled, whatever on says");
  assert.deepEqual(await sw("new"), [false, true]);
  assert.deepEqual(await sw("evil"), [false, false]);
  await shot(page, "games.png");

  await page.click("#games input[data-id=evil]");
  assert.deepEqual((await calledAt(fx, "/api/games")).body, { id: "evil", on: true });

  assert.equal(await visible(page, "#sysBox"), true);
  await page.click("#sysSwitch");
  assert.deepEqual((await calledAt(fx, "/api/system")).body, { on: true });
  await untilText(page, "#toasts", "کل سیستم از تونل رد می‌شه");
  await page.click("#sysSwitch");
  await untilText(page, "#toasts", "فقط بازی‌های روشن");

  fx.doc.system_allowed = false;
  fx.doc.games = [];
  await page.locator("#sysSwitch").blur();
  await untilText(page, "#games", "لیست بازی‌ها خالیه.");
  assert.equal(await visible(page, "#sysBox"), false);
});

test("the route card: each game server's round trip directly and through the tunnel, refreshed with the polls", { skip }, async (t) => {
  const fx = await fixture(t, "connected");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  assert.equal(await visible(page, "#routesCard"), false, "no card before anything is measured");

  fx.doc.routes = [
    { ip: "203.0.113.7", program: "pubg.exe", direct_ms: 71.3, tunnel_ms: 38.2, direct_loss: 0, tunnel_loss: 0 },
    { ip: "203.0.113.9", program: "<b>x</b>.exe", direct_ms: null, tunnel_ms: null, direct_loss: 100, tunnel_loss: 100 },
  ];
  await until(page, () => !document.getElementById("routesCard").hidden);
  const rows = await page.locator("#routes .route").allTextContents();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /pubg\.exe.*203\.0\.113\.7.*مستقیم.*۷۱٫۳ میلی‌ثانیه.*از تونل.*۳۸٫۲ میلی‌ثانیه.*از راه Frankfurt ۳۳ میلی‌ثانیه سریع‌تر از مسیر مستقیم/);
  assert.match(rows[1], /<b>x<\/b>\.exe.*—.*—.*این سرور به پینگ جواب نمی‌ده/);
  assert.equal(await page.locator("#routes b b").count(), 0, "program names are text");

  await shot(page, "dashboard-routes.png");
  fx.doc.routes[0].tunnel_ms = 90;
  await until(page, () => /۱۹ میلی‌ثانیه کندتر/.test(document.getElementById("routes").textContent));

  delete fx.doc.routes;
  await until(page, () => document.getElementById("routesCard").hidden);
});
