// Small helpers for the page tests against the fixture server.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before } from "node:test";
import { CHROMIUM, launchBrowser, screenshotDir } from "./harness.mjs";

// One Chromium for the tests of a file, started before them and closed after them, when no page
// of it may have had a script error. `skip` is the reason to skip without Chromium.
export function fileBrowser() {
  const held = { skip: CHROMIUM ? false : "needs chromium on PATH", browser: null };
  before(async () => {
    if (!held.skip) held.browser = await launchBrowser();
  });
  after(async () => {
    const errors = held.browser?.errors ?? [];
    await held.browser?.close();
    assert.deepEqual(errors, [], "no script errors in the pages");
  });
  return held;
}

export const appShown = (page) => until(page, () => !document.getElementById("app").hidden);

// Opens the page of a fixture; with clock the page's timers run on Playwright's fake clock. With
// problems (an array), every failed request, answer of status 400 or more, and console error or
// warning from the first request on is added to it.
export async function openPage(browser, fx, { clock = false, url, problems } = {}) {
  const page = await browser.newPage();
  if (problems) {
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
    });
    page.on("requestfailed", (r) => problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on("response", (r) => {
      if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`);
    });
  }
  page.dialogs = [];
  page.answer = true; // what the next confirmation dialogs get
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    (page.answer ? d.accept() : d.dismiss()).catch(() => {});
  });
  if (clock) await page.clock.install();
  await page.goto(url ?? fx.url, { waitUntil: "domcontentloaded" });
  return page;
}

export const text = (page, sel) => page.locator(sel).first().evaluate((el) => el.textContent.trim());
export const visible = (page, sel) => page.locator(sel).first().isVisible();

// Waits until fn (run in the page) returns something truthy.
export function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: 10000, polling: 50 });
}
export function untilText(page, sel, want) {
  return until(
    page,
    ([s, w]) => {
      const el = document.querySelector(s);
      return el && el.getClientRects().length > 0 && el.textContent.trim().includes(w);
    },
    [sel, want],
  );
}

// Waits until cond() (run here, in node) holds.
export async function eventually(cond, what = "condition") {
  const until = Date.now() + 10000;
  while (!cond()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Waits until the fixture has answered n more state polls than now.
export async function morePolls(fx, n) {
  const target = fx.callsTo("/api/state").length + n;
  const until = Date.now() + 10000;
  while (fx.callsTo("/api/state").length < target) {
    if (Date.now() > until) throw new Error("the page stopped polling");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the fixture got a call of path (beyond the count given).
export async function calledAt(fx, p, count = 0) {
  const until = Date.now() + 10000;
  while (fx.callsTo(p).length <= count) {
    if (Date.now() > until) throw new Error(`no call of ${p}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return fx.callsTo(p)[count];
}

// A fixture server that is stopped when the test ends, however it ends.
export async function startFor(t, Fixture, scenario) {
  const fx = await new Fixture(scenario).start();
  t.after(() => fx.stop());
  return fx;
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir(), name), fullPage: true });
}
