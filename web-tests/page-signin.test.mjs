// The sign-in card against the fixture server: phone, code and key steps.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Fixture, WRONG_CODE, WRONG_KEY } from "./fixture-server.mjs";
import { calledAt, fileBrowser, openPage, shot, startFor, text, until, untilText, visible } from "./page-helpers.mjs";

const chromium = fileBrowser();
const skip = chromium.skip;

const fixture = (t, scenario = "signedOut") => startFor(t, Fixture, scenario);

test("signed out: only the sign-in card; the panel field is filled only while empty", { skip }, async (t) => {
  const fx = await fixture(t);
  const page = await openPage(chromium.browser, fx);
  await until(page, () => document.getElementById("panel").value !== "");
  assert.equal(await page.inputValue("#panel"), "https://panel.example");
  assert.equal(await visible(page, "#signin"), true);
  assert.equal(await visible(page, "#app"), false);
  assert.equal(await visible(page, "#stepPhone"), true);
  assert.equal(await visible(page, "#stepCode"), false);
  assert.equal(await visible(page, "#signinUpdate"), false);
  assert.equal(await page.evaluate(() => document.documentElement.dir + " " + document.documentElement.lang), "rtl fa");
  assert.equal(await page.title(), "اورویک لین");

  await page.click("#advanced summary");
  await page.fill("#panel", "https://mine.example");
  fx.doc.panel = "https://other.example";
  fx.doc.updating = "1.7.0";
  await untilText(page, "#signinUpdate", "در حال آپدیت به نسخه‌ی ۱.۷.۰… برنامه خودش دوباره باز می‌شه.");
  assert.equal(await page.inputValue("#panel"), "https://mine.example");
  await shot(page, "signin.png");
});

test("phone then code: Persian digits typed into the code sign in by themselves", { skip }, async (t) => {
  const fx = await fixture(t);
  const page = await openPage(chromium.browser, fx);
  await until(page, () => document.getElementById("panel").value !== "");
  await page.fill("#phone", "09121234567");
  await page.press("#phone", "Enter");
  await untilText(page, "#codeInfo", "فرستاده شد");
  assert.equal(
    await text(page, "#codeInfo"),
    "کد ۵ رقمی به ۰۹۱۲۱۲۳۴۵۶۷ فرستاده شد. (حالت تستی: کد توی پنل مدیریت دیده می‌شه)",
  );
  const send = fx.callsTo("/api/otp/send")[0];
  assert.deepEqual(send.body, { phone: "09121234567", panel: "https://panel.example" });
  assert.equal(send.contentType, "application/json");
  assert.equal(await page.evaluate(() => document.activeElement.id), "code");
  assert.equal(await text(page, "#resend"), "ارسال دوباره (۶۰)");
  assert.equal(await page.isDisabled("#resend"), true);
  await shot(page, "signin-code.png");

  // A wrong code: the red box; changing the step hides it.
  await page.type("#code", "۹۹۹۹۹");
  await untilText(page, "#signinErr", WRONG_CODE);
  assert.equal(await page.inputValue("#code"), "99999");
  await page.click("#changePhone");
  assert.equal(await visible(page, "#signinErr"), false);
  assert.equal(await visible(page, "#stepPhone"), true);

  await page.click("#sendCode");
  await until(page, () => !document.getElementById("stepCode").hidden);
  await page.type("#code", "۱۲۳۴۵");
  await until(page, () => !document.getElementById("app").hidden);
  const verify = fx.callsTo("/api/otp/verify").at(-1);
  assert.deepEqual(verify.body, { phone: "09121234567", code: "12345" });
  assert.equal(fx.callsTo("/api/otp/verify").length, 2, "five digits start one sign-in");
  await untilText(page, "#toasts", "خوش اومدی! پلن رایگان برات فعال شد.");
});

test("resend waits 60 s, counting down in Persian digits", { skip }, async (t) => {
  const fx = await fixture(t);
  const page = await openPage(chromium.browser, fx, { clock: true });
  await until(page, () => document.getElementById("panel").value !== "");
  await page.fill("#phone", "09120000000");
  await page.click("#sendCode");
  await untilText(page, "#resend", "ارسال دوباره (۶۰)");
  await page.clock.runFor(1000);
  assert.equal(await text(page, "#resend"), "ارسال دوباره (۵۹)");
  await page.clock.runFor(59000);
  assert.equal(await text(page, "#resend"), "ارسال دوباره");
  assert.equal(await page.isDisabled("#resend"), false);
  await page.click("#resend");
  await calledAt(fx, "/api/otp/send", 1);
  await untilText(page, "#toasts", "کد دوباره فرستاده شد");
  await untilText(page, "#resend", "ارسال دوباره (۶۰)");
});

test("key step: a wrong key shows the red box, the right one signs in", { skip }, async (t) => {
  const fx = await fixture(t);
  const page = await openPage(chromium.browser, fx);
  await until(page, () => document.getElementById("panel").value !== "");
  await page.click("#advanced summary");
  await page.fill("#panel", " https://mine.example/ ");
  await page.click("#toKey");
  assert.equal(await visible(page, "#stepKey"), true);
  assert.equal(await page.getAttribute("#key", "type"), "password");
  await page.fill("#key", "bad-key");
  await page.press("#key", "Enter");
  await untilText(page, "#signinErr", WRONG_KEY);
  assert.equal(await text(page, "#signinErr"), WRONG_KEY);

  await page.fill("#key", "good-key");
  await page.click("#keyLogin");
  await until(page, () => !document.getElementById("app").hidden);
  assert.deepEqual(fx.callsTo("/api/login").at(-1).body, { key: "good-key", panel: " https://mine.example/ " });
  assert.equal(await page.inputValue("#key"), "");
  assert.equal(await visible(page, "#signin"), false);
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
});
