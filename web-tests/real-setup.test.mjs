// The installer's page in Chromium against the real installer page process: the Linux program
// (info, an install error with the server's own text) and the Windows program under Wine in a
// fresh prefix (a whole install to the success step).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { CHROMIUM, isRoot, launchBrowser } from "./harness.mjs";
import { openPage, shot, text, until, untilText, visible } from "./page-helpers.mjs";
import { LINUX_BUILD, LinuxSetup, SetupPrefix, WIN_BUILD, hasCommand, waitFor } from "./setup-process.mjs";

const LINUX_SETUP = path.join(LINUX_BUILD, "setup", "OrvikLane-Setup");
const LINUX_CARRIED = path.join(LINUX_BUILD, "setup", "carried", "carried-client");
const WIN_SETUP = path.join(WIN_BUILD, "setup", "OrvikLane-Setup.exe");
const WIN_CARRIED = path.join(WIN_BUILD, "setup", "carried", "carried-client.exe");

const noChromium = CHROMIUM ? false : "needs chromium on PATH";
const linuxSkip =
  noChromium ||
  (existsSync(LINUX_SETUP) ? false : `needs the Linux build's installer (${LINUX_SETUP} is not built)`) ||
  LinuxSetup.pidNamespaceSkip();
const wineSkip =
  noChromium ||
  (hasCommand("wine") ? false : "needs wine") ||
  (existsSync(WIN_SETUP) ? false : `needs the Windows build's installer (${WIN_SETUP} is not built)`);

let browser;
before(async () => {
  if (!noChromium) browser = await launchBrowser();
});
after(async () => {
  const errors = browser?.errors ?? [];
  await browser?.close();
  assert.deepEqual(errors, [], "no script errors in the pages");
});

test("Linux: the page shows the real info; an install error shows the server's text", { skip: linuxSkip }, async (t) => {
  const setup = new LinuxSetup(LINUX_SETUP);
  t.after(() => setup.stop());
  const proc = await setup.start();
  assert.match(proc.url, /^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}$/);
  // Its own window: the application mode with the installer's size.
  const args = setup.windowArgs();
  assert.ok(args.includes("--window-size=600,680"), args.join(" "));

  const info = await proc.call("/api/info", { method: "GET" });
  assert.equal(await info.text(), JSON.stringify({ dir: setup.programDir, installed: "", version: "1.6.0" }) + "\n");

  const problems = [];
  const page = await openPage(browser, null, { url: proc.url, problems });
  await untilText(page, "#dir", setup.programDir);
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
  // No reg on Linux, so nothing reads as installed: the fresh-install wording.
  assert.equal(await text(page, "#install"), "نصب");
  assert.equal(await text(page, "#doneTitle"), "نصب تموم شد");
  assert.equal(await page.locator("header img").evaluate((i) => i.complete && i.naturalWidth > 0), true, "icon.png loads");
  // The browser's own ask for an icon comes once the load ends; a second load's answers after it.
  await page.reload({ waitUntil: "load" });
  await untilText(page, "#dir", setup.programDir);
  assert.deepEqual(problems, [], "the page loads without a failed request or a console error");
  await shot(page, "real-setup-step1.png");

  await page.click("#install");
  // As root the install runs in the page process and stops at the first task (no schtasks here);
  // without rights the elevated worker cannot be started.
  const want = isRoot ? "schtasks: schtasks: unavailable on this system" : "برای نصب، اجازهی Administrator لازمه";
  await untilText(page, "#err", want);
  assert.equal(await text(page, "#err"), want);
  assert.equal(await visible(page, "#step1"), true, "back on step 1");
  assert.equal(await visible(page, "#step2"), false);
  await shot(page, "real-setup-error.png");
  if (isRoot) {
    // The steps before the task ran: the carried program and its icon in the install root.
    assert.deepEqual(readFileSync(path.join(setup.programDir, "OrvikLane")), readFileSync(LINUX_CARRIED));
    assert.ok(existsSync(path.join(setup.programDir, "icon.png")));
  }

  // Cancel is the close route: the process ends by itself.
  await page.click("#cancel");
  assert.equal(await Promise.race([proc.exited, new Promise((r) => setTimeout(() => r("still running"), 15000))]), 0);
  await page.close();
});

test("Wine: the page through a whole install to the success step", { skip: wineSkip }, async (t) => {
  const prefix = new SetupPrefix();
  t.after(() => prefix.remove());
  prefix.create();
  const proc = await prefix.startPage(WIN_SETUP);
  const page = await openPage(browser, null, { url: proc.url });
  await untilText(page, "#dir", "C:\\Program Files\\Orvik Lane");
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
  assert.equal(await text(page, "#install"), "نصب");
  await page.uncheck("#desktop");
  await page.click("#install");
  // Wine's user is an administrator: the page process installs itself, without a worker.
  await page.waitForFunction(
    () => !document.getElementById("step3").hidden || !document.getElementById("err").hidden,
    null, { timeout: 60000, polling: 100 });
  assert.equal(await visible(page, "#err"), false, `no install error: ${await text(page, "#err")}`);
  assert.equal(await text(page, "#doneTitle"), "نصب تموم شد");
  assert.equal(await page.locator(".dots i.on").count(), 3);
  await shot(page, "real-setup-done-wine.png");
  assert.deepEqual(readFileSync(path.join(prefix.programDir, "OrvikLane.exe")), readFileSync(WIN_CARRIED));
  assert.equal(prefix.uninstallValues()?.DisplayVersion?.[1], "1.6.0");

  // Close: the window goes (or shows its note) and the installer ends.
  await page.click("#close");
  await waitFor(() => !proc.running, 15000, "the installer to end");
  if (!page.isClosed()) await until(page, () => document.body.textContent.trim() === "میتونی این پنجره رو ببندی.");
  await page.close().catch(() => {});

  // Started again, the installer reads the installed version: the update wording, and an update.
  const again = await prefix.startPage(WIN_SETUP);
  const upd = await openPage(browser, null, { url: again.url });
  await untilText(upd, "#install", "بهروزرسانی");
  assert.match(await text(upd, "#intro"), /۱\.۶\.۰/);
  await shot(upd, "real-setup-update-wine.png");
  await upd.click("#install");
  await upd.waitForFunction(
    () => !document.getElementById("step3").hidden || !document.getElementById("err").hidden,
    null, { timeout: 60000, polling: 100 });
  assert.equal(await visible(upd, "#err"), false, `no update error: ${await text(upd, "#err")}`);
  assert.equal(await text(upd, "#doneTitle"), "بهروزرسانی تموم شد");
  await upd.click("#close");
  await waitFor(() => !again.running, 15000, "the installer to end");
  await upd.close().catch(() => {});
});
