// The page served by the real UI server (the client's UI handler over the connection core, with
// the panel simulator and the fake capture driver). Skipped by name until that program exists.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, test } from "node:test";
import { CHROMIUM, launchBrowser, startUiServer, uiServerProgram } from "./harness.mjs";
import { CSP } from "./fixture-server.mjs";
import { openPage, shot, text, until, untilText, visible } from "./page-helpers.mjs";

const program = uiServerProgram();
const skip = !CHROMIUM
  ? "needs chromium on PATH"
  : !program
    ? "needs ORVIK_UI_SERVER: the UI server program is not built"
    : false;

let browser;
let server;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  server = await startUiServer(program, randomBytes(16).toString("hex"));
});
after(async () => {
  const errors = browser?.errors ?? [];
  await browser?.close();
  await server?.stop();
  assert.deepEqual(errors, [], "no script errors in the page");
});

test("page route: token over the whole length, headers of the page", { skip }, async () => {
  for (const q of ["", "?t=", `?t=${server.token.slice(1)}`, `?t=${server.token}x`, `?t=${"0".repeat(32)}`]) {
    const r = await fetch(`${server.base}/${q}`);
    assert.equal(r.status, 403, q);
    assert.equal(await r.text(), "forbidden\n");
  }
  assert.equal((await fetch(`${server.base}/index.html?t=${server.token}`)).status, 404);
  const r = await fetch(server.url);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal(r.headers.get("cache-control"), "no-store");
  assert.equal(r.headers.get("content-security-policy"), CSP, "the page loads its font from these origins");
  assert.match(await r.text(), /<html lang="fa" dir="rtl">/);
});

test("API: X-OL checked, state without it refused", { skip }, async () => {
  assert.equal((await fetch(`${server.base}/api/state`)).status, 403);
  assert.equal((await fetch(`${server.base}/api/state`, { headers: { "X-OL": server.token.slice(0, -1) + "z" } })).status, 403);
  const r = await fetch(`${server.base}/api/state`, { headers: { "X-OL": server.token } });
  assert.equal(r.status, 200);
  const s = await r.json();
  assert.equal(s.version, "1.6.0");
  assert.equal(s.logged_in, false);
});

test("in Chromium: the sign-in card, and a wrong key's message in the red box", { skip }, async () => {
  const page = await openPage(browser, null, { url: server.url });
  await until(page, () => document.getElementById("ver").textContent !== "");
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
  assert.equal(await visible(page, "#signin"), true);
  assert.equal(await visible(page, "#app"), false);
  await shot(page, "real-signin.png");
  await page.click("#advanced summary");
  await page.click("#toKey");
  await page.fill("#key", "not-a-key");
  await page.press("#key", "Enter");
  await untilText(page, "#signinErr", "کلید اشتباهه");
  await page.close();
});

test("in Chromium: a page load without a failed request or a console error", { skip }, async () => {
  const problems = [];
  const page = await openPage(browser, null, { url: server.url, problems });
  await page.waitForLoadState("load");
  await until(page, () => document.getElementById("ver").textContent !== "");
  // The icon is inline, and the page's policy lets it load.
  const icon = await page.evaluate(() => {
    const href = document.querySelector('link[rel="icon"]')?.href ?? "";
    return new Promise((done) => {
      const img = new Image();
      img.onload = () => done(`loaded ${href.slice(0, 18)}`);
      img.onerror = () => done(`refused ${href.slice(0, 18)}`);
      img.src = href;
    });
  });
  assert.equal(icon, "loaded data:image/svg+xml");
  // The browser asks for an icon once a load ends; a second load's first state comes after that.
  await page.reload({ waitUntil: "load" });
  await until(page, () => document.getElementById("ver").textContent !== "");
  assert.deepEqual(problems, []);
  await page.close();
});

// The server's own panel simulator knows this access key (its built-in scenario).
const KEY = process.env.ORVIK_UI_KEY || "demo-key-1";

test("in Chromium: sign in with a key, games and servers from the panel, purchase to paid, sign-out", { skip }, async () => {
  const page = await openPage(browser, null, { url: server.url });
  await until(page, () => document.getElementById("ver").textContent !== "");
  await page.click("#advanced summary");
  await page.click("#toKey");
  await page.fill("#key", KEY);
  await page.click("#keyLogin");
  await until(page, () => !document.getElementById("app").hidden);
  assert.equal(await page.inputValue("#key"), "");
  assert.equal(await text(page, "#status"), "وصل نیستی");
  assert.ok((await page.locator("#servers .row").count()) > 1, "automatic plus the panel's servers");
  await shot(page, "real-dashboard.png");

  await page.click("[data-tab=games]");
  const games = await page.locator("#games .row").count();
  assert.ok(games > 0, "the panel's games");
  const first = page.locator("#games input:not([disabled])").first();
  const was = await first.isChecked();
  await first.click();
  await until(page, ([w]) => document.querySelector("#games input:not([disabled])").checked !== w, [was]);
  await first.blur();
  await page.reload({ waitUntil: "domcontentloaded" });
  await until(page, () => !document.getElementById("app").hidden);
  await page.click("[data-tab=games]");
  assert.equal(await page.locator("#games input:not([disabled])").first().isChecked(), !was, "the switch is stored");
  await shot(page, "real-games.png");

  await page.click("[data-tab=account]");
  await page.click("#buy");
  await untilText(page, "#purchase", "یه پلن انتخاب کن");
  await page.click("#purchase .plan >> nth=0");
  await until(page, () => !document.getElementById("payCard").hidden);
  assert.equal(await page.locator("#payCard .qr svg").count(), 1);
  await shot(page, "real-payment.png");
  await page.waitForFunction(() => !document.getElementById("paySuccess").hidden, null, { timeout: 30000, polling: 200 });
  assert.match(await text(page, "#paySuccess"), /پرداخت با موفقیت تأیید شد/);

  page.answer = true;
  await page.click("#logout");
  await until(page, () => !document.getElementById("signin").hidden);
  await page.close();
});

test("in Chromium: a reload while the program is gone shows the page's own words, and the page once it is back", { skip }, async () => {
  const token = randomBytes(16).toString("hex");
  let own = await startUiServer(program, token);
  try {
    const sw = await fetch(`${own.base}/sw.js`);
    assert.equal(sw.status, 200, "no token needed for the program's own code");
    assert.equal(sw.headers.get("content-type"), "text/javascript; charset=utf-8");
    assert.equal(sw.headers.get("cache-control"), "no-store");

    const page = await openPage(browser, null, { url: own.url });
    await until(page, () => document.getElementById("ver").textContent !== "");
    await until(page, () => navigator.serviceWorker.controller !== null);

    await own.stop();
    await page.reload({ waitUntil: "load" });
    assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
    const words = await text(page, "#offline");
    assert.match(words, /اورویک لین جواب نمی‌ده/);
    assert.match(words, /منوی استارت یا میان‌بر «اورویک لین»/);
    assert.match(words, /دوباره بارگذاری کن/);
    // The worker keeps nothing and answers no API call: the page's own logic sees the client gone.
    assert.deepEqual(await page.evaluate(() => caches.keys()), []);
    assert.equal(await page.evaluate(() => fetch("/api/state").then(() => "answered", () => "failed")), "failed");
    await shot(page, "real-offline.png");

    own = await startUiServer(program, token, { port: own.port });
    await page.reload({ waitUntil: "load" });
    await until(page, () => document.getElementById("ver").textContent !== "");
    assert.equal(await page.locator("#offline").count(), 0);
    assert.equal(await visible(page, "#signin"), true);
    await page.close();
  } finally {
    await own.stop();
  }
});
