// The account tab, purchase and payment polling, banners, the start guide, sign-out and quit.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launchBrowser } from "./harness.mjs";
import { BAD_URL, Fixture, scenarios } from "./fixture-server.mjs";
import { appShown, calledAt, eventually, fileBrowser, morePolls, openPage, shot, startFor, text, until, untilText, visible } from "./page-helpers.mjs";

const chromium = fileBrowser();
const skip = chromium.skip;

const fixture = (t, scenario) => startFor(t, Fixture, scenario);

test("account: name, plan, validity, monthly use, auto-connect", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await page.click("[data-tab=account]");
  assert.equal(await text(page, "#acName"), "۰۹۱۲۱۲۳۴۵۶۷", "no name: the phone, in Persian digits");
  assert.equal(await text(page, "#acPlan"), "ماهانه");
  assert.match(await text(page, "#acValid"), /، ۲۰ روز مونده$/);
  assert.equal(await text(page, "#acUse"), "۱۲٫۵ از ۱۰۰ ساعت");
  assert.equal(await page.locator("#acBar").evaluate((e) => e.style.width), "12.5%");
  assert.equal(await visible(page, "#acBad"), false);

  fx.doc = scenarios.unlimited();
  fx.doc.user.name = "سارا";
  await untilText(page, "#acValid", "نامحدود");
  assert.equal(await text(page, "#acName"), "سارا");
  assert.equal(await text(page, "#acPlan"), "دائمی");
  assert.equal(await text(page, "#acUse"), "۱۲٫۵ ساعت، ۵٫۳ گیگابایت");
  assert.equal(await page.locator("#acBar").evaluate((e) => e.style.width), "0%");
  assert.equal(await visible(page, "#expBanner"), false);

  fx.doc.user.expires_at = new Date(Date.now() - 86400000).toISOString();
  await untilText(page, "#acValid", "، منقضی شده");

  // A data plan fills the bar by bytes; an account without a plan is never "unlimited".
  fx.doc.plan = { id: "d50", name: "حجمی", monthly_hours: 0, monthly_gb: 50, free: false };
  await untilText(page, "#acUse", "۵٫۳ از ۵۰ گیگابایت");
  assert.equal(await page.locator("#acBar").evaluate((e) => e.style.width), "10.6%");
  fx.doc = scenarios.planless();
  await untilText(page, "#acValid", "پلن فعالی نداری");
  assert.equal(await text(page, "#acPlan"), "—");
  assert.equal(await page.locator("#acBar").evaluate((e) => e.style.width), "0%");

  await page.check("#autoConn");
  assert.deepEqual((await calledAt(fx, "/api/autoconnect")).body, { on: true });
  await untilText(page, "#toasts", "اتصال خودکار روشن شد");
  await page.uncheck("#autoConn");
  await untilText(page, "#toasts", "اتصال خودکار خاموش شد");

  await page.click("#refresh");
  await calledAt(fx, "/api/refresh");
  await untilText(page, "#toasts", "به‌روز شد");
});

test("purchase: plans, payment card with QR, status polling to paid, success card, history", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx, { clock: true });
  await appShown(page);
  await page.click("[data-tab=account]");
  await calledAt(fx, "/api/payments");
  await page.click("#buy");
  await untilText(page, "#purchase", "یه پلن انتخاب کن");
  const plans = await page.locator("#purchase .plan").allTextContents();
  assert.equal(plans.length, 3);
  assert.match(plans[0], /یک ماهه.*۳۰ روز، نامحدود.*۱۲۰٬۰۰۰ تومان/);
  assert.match(plans[1], /سه ماهه.*۹۰ روز، ۲۰۰ گیگابایت.*۳۲۰٬۰۰۰ تومان/);
  assert.match(plans[2], /دائمی.*بدون انقضا، نامحدود.*۱٬۵۰۰٬۰۰۰ تومان/);

  await page.click("#purchase .plan >> nth=0");
  assert.deepEqual((await calledAt(fx, "/api/buy")).body, { plan_id: "p30" });
  await untilText(page, "#payCard", "پرداخت یک ماهه، ۱۲۰٬۰۰۰ تومان");
  assert.equal(await page.locator("#payCard .qr svg#qrcode path").count(), 1, "the QR drawing is shown");
  assert.equal(await page.locator("#payCard .qr script, #payCard .qr foreignObject, #payCard .qr a, #payCard .qr img").count(), 0);
  assert.equal(await page.locator("#payCard .qr svg").getAttribute("onload"), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(await text(page, "#payCard"), /با گوشی QR رو بزن، یا با مرورگر ویندوز پرداخت کن/);
  assert.match(await text(page, "#payCard"), /منتظر تأیید پرداخت… این صفحه بعد از پرداخت خودش سبز می‌شه./);
  await shot(page, "account-payment.png");

  // The page opens the payment page in the player's browser itself; the client starts nothing.
  await page.evaluate(() => { window.open = (...a) => { window.__opened = a; return null; }; });
  await page.click("#payBrowser");
  assert.deepEqual(await page.evaluate(() => window.__opened), ["https://pay.example/start/A0001", "_blank", "noopener"]);
  assert.equal(fx.callsTo("/api/openbrowser").length, 0);
  await untilText(page, "#toasts", "صفحه‌ی پرداخت توی مرورگر باز شد");

  // First check: pending; second: paid.
  const histBefore = fx.callsTo("/api/payments").length;
  await page.clock.runFor(3000);
  assert.deepEqual((await calledAt(fx, "/api/paystatus")).body, { authority: "A0001" });
  assert.equal(await visible(page, "#payCard"), true);
  await page.clock.runFor(3000);
  await calledAt(fx, "/api/paystatus", 1);
  await untilText(page, "#paySuccess", "پرداخت با موفقیت تأیید شد");
  assert.match(await text(page, "#paySuccess"), /یک ماهه فعال شد، کد پیگیری ۱۲۳۴۵۶/);
  assert.equal(await visible(page, "#payCard"), false);
  assert.ok(fx.callsTo("/api/refresh").length >= 1);
  await calledAt(fx, "/api/payments", histBefore);
  await shot(page, "account-paid.png");
  const checks = fx.callsTo("/api/paystatus").length;
  await page.clock.runFor(9000);
  await morePolls(fx, 1);
  assert.equal(fx.callsTo("/api/paystatus").length, checks, "no checks after paid");
  await page.click("#payOk");
  assert.equal(await visible(page, "#paySuccess"), false);

  // History rows.
  const rows = await page.locator("#history .hist").allTextContents();
  assert.equal(await text(page, "#history h3"), "تاریخچه‌ی پرداخت");
  assert.match(rows[0], /یک ماهه.*۱۴۰۵\/۱۰\/۰۹، کد ۹۸۷.*۱۲۰٬۰۰۰ تومان.*موفق/);
  assert.match(rows[1], /سه ماهه.*در انتظار/);
  assert.match(rows[2], /<script>window.__pwned=1<\/script>.*ناموفق/);
  assert.match(rows[3], /refunded$/);
  assert.deepEqual(
    await page.locator("#history .chip").evaluateAll((els) => els.map((e) => e.className)),
    ["chip good", "chip warn", "chip bad", "chip "],
  );
  assert.equal(await page.locator("#history script, #history img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("purchase: closing the card stops the checks; disabled sales, no plans, errors", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx, { clock: true });
  await appShown(page);
  await page.click("[data-tab=account]");
  await page.click("#buy");
  await page.click("#purchase .plan >> nth=1");
  await untilText(page, "#payCard", "سه ماهه");
  await page.click("#payClose");
  assert.equal(await visible(page, "#payCard"), false);
  await page.clock.runFor(10000);
  await morePolls(fx, 1);
  assert.equal(fx.callsTo("/api/paystatus").length, 0);

  fx.buyReply = { url: "http://pay.example/x", qr_svg: "" };
  await page.click("#buy");
  await page.click("#purchase .plan >> nth=0");
  await page.click("#payBrowser");
  await untilText(page, "#toasts", BAD_URL);
  await page.clock.runFor(10000);
  assert.equal(fx.callsTo("/api/paystatus").length, 0, "no authority: no checks");

  fx.plans = { enabled: false };
  await page.click("#buy");
  await untilText(page, "#purchase", "خرید آنلاین فعلاً فعال نیست.");
  fx.plans = { enabled: true, plans: [] };
  await page.click("#buy");
  await untilText(page, "#purchase", "پلنی برای خرید تعریف نشده.");
  fx.doc.has_key = false;
  fx.plans = { enabled: true, plans: [{ id: "a", name: "A", days: 1, price_toman: 1 }] };
  await page.click("#buy");
  await page.click("#purchase .plan >> nth=0");
  await untilText(page, "#purchase .errbox", "کلید اشتباهه");

  // A history reply that is an object shows nothing.
  fx.payments = { items: [] };
  await page.click("[data-tab=dash]");
  await page.click("[data-tab=account]");
  await calledAt(fx, "/api/payments", 1);
  await until(page, () => document.getElementById("history").hidden);
});

test("banners: error, update, expiry with the renew button", { skip }, async (t) => {
  const fx = await fixture(t, "error");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  assert.equal(await text(page, "#errBanner"), "سرور در دسترس نیست");
  assert.equal(await visible(page, "#updBanner"), false);
  assert.equal(await visible(page, "#expBanner"), false, "20 days left: no banner");

  fx.doc = scenarios.updatePending();
  await untilText(page, "#updBanner", "نسخه‌ی ۱.۷.۰ آماده است؛ بعد از قطع اتصال خودکار نصب می‌شه.");
  assert.equal(await visible(page, "#errBanner"), false);
  fx.doc.state = "idle";
  await until(page, () => document.getElementById("updBanner").hidden);
  fx.doc.updating = "1.7.0";
  await untilText(page, "#updBanner", "در حال آپدیت به نسخه‌ی ۱.۷.۰… برنامه خودش دوباره باز می‌شه.");

  fx.doc = scenarios.expiring();
  await untilText(page, "#expText", "اشتراکت ۳ روز دیگه تموم می‌شه.");
  fx.doc.user.expires_at = new Date(Date.now() + 4 * 86400000).toISOString();
  await until(page, () => document.getElementById("expBanner").hidden);

  fx.doc = scenarios.notAllowed();
  await untilText(page, "#expText", "اشتراکت فعال نیست؛ اشتراک شما تموم شده.");
  await page.click("[data-tab=account]");
  await untilText(page, "#acBad", "اشتراک فعال نیست: اشتراک شما تموم شده");
  fx.doc.reason = "";
  await untilText(page, "#expText", "اشتراکت فعال نیست.");
  await page.click("[data-tab=dash]");
  await page.click("#renew");
  await untilText(page, "#purchase", "یه پلن انتخاب کن");
  assert.equal(await visible(page, "#tab-account"), true);
  await calledAt(fx, "/api/payments");
});

test("the start guide shows once per browser profile", { skip }, async (t) => {
  const own = await launchBrowser();
  t.after(async () => {
    const errors = own.errors;
    await own.close();
    assert.deepEqual(errors, []);
  });
  const fx = await fixture(t, "idle");
  let page = await openPage(own, fx);
  await appShown(page);
  assert.equal(await visible(page, "#guide"), true);
  assert.match(await text(page, "#guide"), /^راهنمای شروع/);
  assert.equal(await page.locator("#guide ol li").count(), 3);
  await page.click("#guideOk");
  assert.equal(await visible(page, "#guide"), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("ol_guide_v1")), "1");
  await page.reload({ waitUntil: "domcontentloaded" });
  await appShown(page);
  await morePolls(fx, 1);
  assert.equal(await visible(page, "#guide"), false);
  await page.close();
  page = await openPage(own, fx);
  await appShown(page);
  assert.equal(await visible(page, "#guide"), false);
});

test("toasts go 4 s after the last one", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx, { clock: true });
  await appShown(page);
  await page.click("[data-tab=account]");
  await page.click("#refresh");
  await untilText(page, "#toasts", "به‌روز شد");
  await page.clock.runFor(3000);
  await page.click("#refresh");
  await until(page, () => document.querySelectorAll("#toasts .toast").length === 2);
  await page.clock.runFor(3000);
  assert.equal(await page.locator("#toasts .toast").count(), 2);
  await page.clock.runFor(1100);
  assert.equal(await page.locator("#toasts .toast").count(), 0);
});

test("sign-out and quit ask first", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  await page.click("[data-tab=account]");
  page.answer = false;
  await page.click("#logout");
  await eventually(() => page.dialogs.length === 1);
  assert.equal(page.dialogs[0], "از حساب خارج بشی؟");
  assert.equal(fx.callsTo("/api/logout").length, 0);
  page.answer = true;
  await page.click("#logout");
  await until(page, () => !document.getElementById("signin").hidden);
  assert.equal(fx.callsTo("/api/logout").length, 1);
  assert.equal(await visible(page, "#stepPhone"), true);
  assert.equal(await visible(page, "#app"), false);

  await page.click("#advanced summary");
  await page.click("#toKey");
  await page.fill("#key", "good-key");
  await page.click("#keyLogin");
  await appShown(page);
  await page.click("[data-tab=account]");
  page.answer = false;
  await page.click("#quit");
  await eventually(() => page.dialogs.length === 3);
  assert.equal(page.dialogs[2], "اورویک لین کامل بسته بشه؟ بازی‌ها مستقیم وصل می‌شن.");
  assert.equal(fx.callsTo("/api/quit").length, 0);
  page.answer = true;
  await page.click("#quit");
  await until(page, () => document.body.textContent.trim() === "اورویک لین بسته شد. می‌تونی این پنجره رو ببندی.");
  assert.equal(fx.quit, true);
  const polls = fx.callsTo("/api/state").length;
  await new Promise((r) => setTimeout(r, 1700));
  assert.equal(fx.callsTo("/api/state").length, polls, "no polls after quit");
});

test("every call carries the token in X-OL; a page with a wrong token stays on the empty sign-in card", { skip }, async (t) => {
  const fx = await fixture(t, "idle");
  const page = await openPage(chromium.browser, fx);
  await appShown(page);
  assert.ok(fx.calls.length > 0);
  for (const c of fx.calls) assert.equal(c.contentType, "application/json", c.path);
  // The page's own address carries a token that the API does not take: every call is refused.
  const other = await startFor(t, Fixture, "idle");
  other.apiToken = "0".repeat(32);
  const p2 = await openPage(chromium.browser, other);
  await until(p2, () => document.readyState === "complete");
  await new Promise((r) => setTimeout(r, 1700));
  assert.equal(other.calls.length, 0, "refused calls never reach a route");
  assert.equal(await visible(p2, "#signin"), true);
  assert.equal(await visible(p2, "#app"), false);
  assert.equal(await p2.inputValue("#panel"), "");
});
