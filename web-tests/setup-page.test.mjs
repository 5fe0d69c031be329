// The installer's page against a stand-in of its page process.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { CHROMIUM, launchBrowser } from "./harness.mjs";
import { SetupFixture } from "./setup-fixture.mjs";
import { eventually, openPage, shot, text, until, untilText, visible } from "./page-helpers.mjs";

const skip = CHROMIUM ? false : "needs chromium on PATH";
let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  const errors = browser?.errors ?? [];
  await browser?.close();
  assert.deepEqual(errors, [], "no script errors in the pages");
});

async function setup(t, opts) {
  const fx = await new SetupFixture(opts).start();
  t.after(() => fx.stop());
  return fx;
}

test("fresh install: info, options, progress, success, launch", { skip }, async (t) => {
  const fx = await setup(t);
  let release;
  fx.installReply = { status: 200, body: { ok: true }, gate: new Promise((r) => (release = r)) };
  const page = await openPage(browser, fx);
  await untilText(page, "#dir", "C:\\Program Files\\OrvikLane");
  assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
  assert.equal(await text(page, "header h1"), "نصب اورویک لین");
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
  assert.equal(await text(page, "#install"), "نصب");
  assert.equal(await page.isChecked("#desktop"), true);
  assert.equal(await page.isChecked("#autostart"), false);
  assert.equal(await page.locator("header img").evaluate((i) => i.complete && i.naturalWidth > 0), true);
  await shot(page, "setup-step1.png");

  await page.uncheck("#desktop");
  await page.check("#autostart");
  await page.click("#install");
  await until(page, () => !document.getElementById("step2").hidden);
  assert.equal(await visible(page, "#step1"), false);
  await eventually(() => fx.callsTo("/api/install").length === 1, "the install call");
  assert.deepEqual(fx.callsTo("/api/install")[0].body, { desktop: false, autostart: true });
  release();
  await until(page, () => !document.getElementById("step3").hidden);
  assert.equal(await text(page, "#doneTitle"), "نصب تموم شد");
  assert.equal(await page.locator(".dots i.on").count(), 3);
  await shot(page, "setup-done.png");
  for (const c of fx.calls) assert.equal(c.contentType, "application/json");

  const closed = page.waitForEvent("close", { timeout: 0 }).then(() => "closed", () => "closed");
  await page.click("#launch");
  await eventually(() => fx.callsTo("/api/launch").length === 1, "the launch call");
  // The window closes, or, where the browser refuses, shows the note.
  const note = until(page, () => document.body.textContent.trim() === "میتونی این پنجره رو ببندی.").then(() => "note");
  assert.ok(["closed", "note"].includes(await Promise.race([closed, note.catch(() => closed)])));
});

test("update wording when a version is installed", { skip }, async (t) => {
  const fx = await setup(t, { installed: "1.5.2" });
  const page = await openPage(browser, fx);
  await untilText(page, "#install", "بهروزرسانی");
  const intro = await text(page, "#intro");
  assert.match(intro, /۱\.۵\.۲/);
  assert.match(intro, /۱\.۶\.۰/);
  assert.match(intro, /تنظیمات/);
  await shot(page, "setup-update.png");
  await page.click("#install");
  await until(page, () => !document.getElementById("step3").hidden);
  assert.equal(await text(page, "#doneTitle"), "بهروزرسانی تموم شد");
});

test("an install error returns to step 1 with the server's text, or the status", { skip }, async (t) => {
  const fx = await setup(t);
  const page = await openPage(browser, fx);
  await untilText(page, "#dir", "OrvikLane");
  fx.installReply = { status: 400, body: { error: "برای نصب، اجازهی Administrator لازمه" } };
  await page.click("#install");
  await untilText(page, "#err", "برای نصب، اجازهی Administrator لازمه");
  assert.equal(await visible(page, "#step1"), true);
  assert.equal(await visible(page, "#step2"), false);
  await shot(page, "setup-error.png");
  fx.installReply = { status: 500, raw: "oops" };
  await page.click("#install");
  await untilText(page, "#err", "خطا 500");
});

test("pings every 3 s; cancel closes", { skip }, async (t) => {
  const fx = await setup(t);
  const page = await openPage(browser, fx, { clock: true });
  await untilText(page, "#dir", "OrvikLane");
  assert.equal(fx.callsTo("/api/ping").length, 0);
  await page.clock.runFor(3000);
  await eventually(() => fx.callsTo("/api/ping").length === 1, "a ping");
  await page.clock.runFor(6000);
  await eventually(() => fx.callsTo("/api/ping").length === 3, "three pings");
  await page.click("#cancel");
  await eventually(() => fx.callsTo("/api/close").length === 1, "the close call");
});
