// The page in Chromium against the real UI server (Core + UI handler, its panel simulator and
// fakedivert as the capture driver), with a wireguard-go relay in a network namespace as the
// tunnel server. The tests run in order on one page and one server, as a user would: a wrong
// key, a key sign-in and sign-out, a code sign-in, the games, the servers and their ping test,
// connect with a packet through the tunnel and back, disconnect, a purchase to "paid", the
// payment history and quit. Root only (the relay needs a namespace).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import dgram from "node:dgram";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { DivertPeer, HandleState, divAddr, parseUdp, udpPacket } from "../e2e/wine/divert-peer.mjs";
import { CHROMIUM, isRoot, launchBrowser, uiServerProgram } from "./harness.mjs";
import { asciiDigits, faDigits } from "../app/ui/format.mjs";
import { openPage, shot, text, until, untilText, visible } from "./page-helpers.mjs";
import { ECHO_IP, ECHO_PORT, hasCommand, startGame, startRealServer, startRelay, stopAllNow, waitFor } from "./real-world.mjs";

const program = uiServerProgram();
const e2eGame = program ? path.join(path.dirname(program), "e2e-game", "e2e-game") : "";
const skip = !isRoot
  ? "needs root: network namespaces for the wireguard-go relay"
  : !CHROMIUM
    ? "needs chromium on PATH"
    : !program
      ? "needs the UI server program (tools/orvik-ui-server of the build)"
      : !existsSync(e2eGame)
        ? "needs the build's tools/e2e-game"
        : !["wg", "wireguard-go", "ip", "nft"].every(hasCommand)
          ? "needs wg, wireguard-go, ip and nft"
          : false;

const KEY = "relay-key-1";
const OTP_PHONE = "09350001122";
const DELAY_MS = 15; // each way through the proxy in front of the second server
// The least round trip through the proxy: its two delays, less what Node's millisecond timers
// may come in early.
const PROXY_RTT_MS = 2 * DELAY_MS - 4;

// Signals end the run through the exit handler, which undoes everything synchronously.
process.once("exit", stopAllNow);
for (const sig of ["SIGINT", "SIGTERM"]) process.once(sig, () => process.exit(130));

let browser, relay, peer, game, server, page;
const calls = []; // the page's API calls: path and body

function scenario() {
  const inDays = (d) => new Date(Date.now() + d * 86400000).toISOString();
  return {
    users: [
      { key: KEY, phone: "09121234567", name: "سارا", plan: "gold", expires_at: "2027-03-20T23:59:59+03:30",
        used_bytes: 1073741824, used_seconds: 5400 },
      // The code sign-in's user: new, on the free plan, two and a half days left.
      { key: "relay-otp-key", phone: OTP_PHONE, plan: "free", new_user: true, free_plan: true, expires_at: inDays(2.5) },
    ],
    otp: { test_mode: true, code: "12345" },
    plans_enabled: true,
    plans: [
      { id: "free", name: "رایگان", days: 7, free: true, price_toman: 0 },
      { id: "gold", name: "طلایی", days: 30, monthly_gb: 50, price_toman: 150000 },
    ],
    regions: [
      { link_id: "de-1", exit: "Frankfurt", region: "DE", online: true, config: relay.direct.config },
      { link_id: "nl-1", exit: "Amsterdam", region: "NL", online: true, config: relay.delayed.config },
      { link_id: "tr-1", exit: "Istanbul", region: "TR", online: false, config: relay.direct.config },
    ],
    remote_config: {
      games: [
        { id: "cs2", name: "Counter-Strike 2", exe: ["cs2.exe"], free: true },
        { id: "valorant", name: "Valorant", exe: ["valorant.exe"], mode: "smart", login_domains: ["auth.riotgames.com"] },
        { id: "soon", name: "بازی بدون برنامه", exe: [], free: true },
      ],
      flags: { system_wide: true, auto_switch: false },
    },
    payments: { authority_prefix: "A0000", paid_after: 2 },
    payment_history: [
      { plan: "طلایی", date: "1404/11/02", amount: 150000, status: "failed" },
      { plan: "طلایی", date: "1404/11/03", ref_id: "770001", amount: 150000, status: "pending" },
    ],
  };
}

function udpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket("udp4");
    s.once("error", reject);
    s.bind(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  if (skip) return;
  relay = await startRelay({ delayMs: DELAY_MS });
  if (relay.skip) throw new Error(relay.skip);
  peer = await new DivertPeer().start();
  game = startGame(e2eGame, "cs2.exe", await udpPort());
  server = await startRealServer(program, {
    token: randomBytes(16).toString("hex"),
    scenario: scenario(),
    env: { FAKEDIVERT_PEER: peer.address },
  });
  browser = await launchBrowser();
  page = await openPage(browser, null, { url: server.url });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && u.pathname !== "/api/state") calls.push({ path: u.pathname, body: r.postData() });
  });
});

after(async () => {
  const errors = browser?.errors ?? [];
  await browser?.close();
  await server?.stop();
  peer?.close();
  game?.stop();
  relay?.stop?.();
  stopAllNow();
  if (!skip) assert.deepEqual(errors, [], "no script errors in the page");
});

const appShown = () => until(page, () => !document.getElementById("app").hidden);
const signinShown = () => until(page, () => !document.getElementById("signin").hidden);
const callsTo = (p) => calls.filter((c) => c.path === p);
const toastSays = (want) =>
  until(page, (w) => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent === w), want);
// Each row of a list as one line: its texts joined by blanks.
const rows = (sel) =>
  page.locator(sel).evaluateAll((els) =>
    els.map((e) => {
      const parts = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      while (walk.nextNode()) parts.push(walk.currentNode.nodeValue);
      return parts.join(" ").replace(/\s+/g, " ").trim();
    }),
  );

test("sign-in card: the version, and a wrong key's message in the red box", { skip }, async () => {
  await until(page, () => document.getElementById("ver").textContent !== "");
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
  assert.equal(await visible(page, "#stepPhone"), true);
  assert.equal(await visible(page, "#app"), false);
  await page.click("#advanced summary");
  assert.equal(await page.inputValue("#panel"), server.panel, "the panel field filled from the report");
  await page.click("#toKey");
  assert.equal(await visible(page, "#stepKey"), true);
  await page.fill("#key", "relay-key-wrong");
  await page.press("#key", "Enter");
  await untilText(page, "#signinErr", "کلید اشتباهه");
  assert.equal(await text(page, "#signinErr"), "کلید اشتباهه");
  assert.equal(await page.locator("#signinErr").evaluate((e) => getComputedStyle(e).color), "rgb(255, 107, 107)", "red");
  const s = await server.state();
  assert.equal(s.logged_in, false);
  assert.equal(s.has_key, false, "the refused key is not kept");
  await shot(page, "relay-signin-wrong-key.png");
});

test("sign-in with a key under the advanced settings, the start guide, sign-out", { skip }, async () => {
  await page.fill("#key", KEY);
  await page.click("#keyLogin");
  await appShown();
  assert.equal(await page.inputValue("#key"), "", "the key field is cleared");
  assert.equal(await visible(page, "#guide"), true);
  assert.equal(await text(page, "#status"), "وصل نیستی");
  assert.equal(await text(page, "#statusSub"), "اول «وصل شو» رو بزن، بعد بازی رو باز کن.");
  assert.deepEqual(JSON.parse(callsTo("/api/login").at(-1).body), { key: KEY, panel: server.panel });
  assert.equal(server.settings().panel, server.panel);
  await shot(page, "relay-dashboard-key.png");
  await page.click("#guideOk");
  assert.equal(await visible(page, "#guide"), false);

  await page.click("[data-tab=account]");
  assert.equal(await text(page, "#acName"), "سارا");
  assert.equal(await text(page, "#acPlan"), "طلایی");
  page.answer = true;
  await page.click("#logout");
  await signinShown();
  assert.equal(page.dialogs.at(-1), "از حساب خارج بشی؟");
  assert.equal(await visible(page, "#stepPhone"), true, "back at the phone step");
  const s = await server.state();
  assert.equal(s.logged_in, false);
  assert.equal(s.has_key, false);
});

test("sign-in with a one-time code in test mode: five Persian digits start it by themselves", { skip }, async () => {
  await page.fill("#phone", OTP_PHONE);
  await page.press("#phone", "Enter");
  await until(page, () => !document.getElementById("stepCode").hidden);
  assert.equal(await text(page, "#codeInfo"), "کد ۵ رقمی به ۰۹۳۵۰۰۰۱۱۲۲ فرستاده شد. (حالت تستی: کد توی پنل مدیریت دیده می‌شه)");
  assert.match(await text(page, "#resend"), /^ارسال دوباره \([۵۶][۰-۹]\)$/);
  assert.equal(await page.locator("#resend").isDisabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "code", "the code field has the focus");
  await page.keyboard.type("۱۲۳۴");
  assert.equal(await page.inputValue("#code"), "1234", "Persian digits become ASCII at once");
  assert.equal(callsTo("/api/otp/verify").length, 0, "four digits do not start it");
  await shot(page, "relay-otp-code.png");
  await page.keyboard.type("۵");
  await appShown();
  assert.deepEqual(JSON.parse(callsTo("/api/otp/verify")[0].body), { phone: OTP_PHONE, code: "12345" });
  assert.equal(callsTo("/api/otp/verify").length, 1);
  await toastSays("خوش اومدی! پلن رایگان برات فعال شد.");
  const verify = (await server.panelRequests()).find((q) => q.target === "/api/app/otp/verify");
  assert.equal(JSON.parse(verify.body).code, "12345");
  assert.equal(await visible(page, "#guide"), false, "the dismissed guide stays away");
  await until(page, () => !document.getElementById("expBanner").hidden);
  assert.equal(await text(page, "#expText"), "اشتراکت ۳ روز دیگه تموم می‌شه.");
});

test("games tab: free plan rows disabled, no-program rows disabled, the switch stored", { skip }, async () => {
  await page.click("[data-tab=games]");
  // The running stand-in game shows once the server's program list has it.
  await until(page, () => document.querySelector("#games .row")?.textContent.includes("در حال اجرا"));
  assert.equal(await visible(page, "#sysBox"), true, "the panel allows system-wide routing");
  assert.deepEqual(await rows("#games .row"), [
    "Counter-Strike 2 کامل در حال اجرا",
    "Valorant هوشمند برای این بازی پلن ماهانه لازمه",
    "بازی بدون برنامه کامل هنوز پشتیبانی نمی‌شه",
  ]);
  const sw = (id) => page.locator(`#games input[data-id="${id}"]`);
  assert.deepEqual([await sw("cs2").isChecked(), await sw("cs2").isDisabled()], [true, false]);
  assert.deepEqual([await sw("valorant").isChecked(), await sw("valorant").isDisabled()], [false, true], "needs a paid plan");
  assert.deepEqual([await sw("soon").isChecked(), await sw("soon").isDisabled()], [true, true], "no program names");
  await shot(page, "relay-games.png");

  await sw("cs2").click();
  await waitFor(() => server.settings().games?.cs2 === false, 10000, "cs2 stored off");
  assert.deepEqual(JSON.parse(callsTo("/api/games").at(-1).body), { id: "cs2", on: false });
  await page.reload({ waitUntil: "domcontentloaded" });
  await appShown();
  await page.click("[data-tab=games]");
  await until(page, () => document.querySelector('#games input[data-id="cs2"]') !== null);
  assert.equal(await sw("cs2").isChecked(), false, "off after a reload");
  await sw("cs2").click();
  await waitFor(() => server.settings().games?.cs2 === true, 10000, "cs2 stored on");
  assert.equal((await server.state()).games[0].on, true);
});

test("servers: the ping test shows the relay's RTT; a chosen server is stored with its toast", { skip }, async () => {
  await page.click("[data-tab=dash]");
  await until(page, () => document.querySelectorAll("#servers .row").length === 4);
  assert.deepEqual(await rows("#servers .row"), ["خودکار", "Frankfurt DE —", "Amsterdam NL —", "Istanbul TR خاموش —"]);
  assert.equal(await page.locator("#servers .row").first().evaluate((e) => e.classList.contains("sel")), true);

  await page.click("#probe");
  await until(page, () => document.querySelector("#servers .row:nth-child(3) .end").textContent.endsWith(" میلی‌ثانیه"));
  assert.equal(await page.locator("#probe").isDisabled(), false, "the button is back once the call returned");
  const s = await server.state();
  const [de, nl, tr] = s.regions;
  assert.equal(de.probe_error, "", "the relay answered directly");
  assert.equal(nl.probe_error, "");
  assert.ok(nl.rtt_ms >= PROXY_RTT_MS, `through the delaying proxy: ${nl.rtt_ms} ms`);
  assert.equal(tr.probe_error, "خاموش", "offline servers are not probed");
  const ends = await page.locator("#servers .row .end").evaluateAll((els) => els.map((e) => [e.textContent, e.className]));
  assert.deepEqual(ends.slice(2), [[`${faDigits(nl.rtt_ms)} میلی‌ثانیه`, "end"], ["خاموش", "end bad"]]);
  assert.equal(ends[1][0], de.rtt_ms ? `${faDigits(de.rtt_ms)} میلی‌ثانیه` : "—");
  await shot(page, "relay-servers-probed.png");

  await page.locator("#servers input[value=nl-1]").check();
  await toastSays("ذخیره شد؛ از اتصال بعدی اعمال می‌شه");
  assert.deepEqual(JSON.parse(callsTo("/api/region").at(-1).body), { link_id: "nl-1" });
  assert.equal(server.settings().region, "nl-1");
  assert.equal((await server.state()).region_choice, "nl-1");
  await page.locator("#servers input[value=nl-1]").blur();
});

test("connect: asks first while a switched-on game runs; the connected view; a packet through the tunnel; disconnect", { skip }, async () => {
  const ask = "Counter-Strike 2 الان بازه. بهتره اول وصل بشی و بعد بازی رو باز کنی، وگرنه ممکنه بازی یک بار قطع و وصل بشه. ادامه بدم؟";
  page.answer = false;
  const dialogs = page.dialogs.length;
  await page.click("#connect");
  await waitFor(() => page.dialogs.length > dialogs, 10000, "the confirmation");
  assert.equal(page.dialogs.at(-1), ask);
  assert.equal(await text(page, "#connect .lbl"), "وصل شو", "declined: nothing done");
  assert.equal(callsTo("/api/connect").length, 0);

  page.answer = true;
  await page.click("#connect");
  await waitFor(() => page.dialogs.length > dialogs + 1, 10000, "the confirmation again");
  const s = await waitFor(async () => {
    const st = await server.state();
    if (st.state === "idle" && st.error) throw new Error(st.error);
    return st.state === "connected" && st.connected?.up === true ? st : null;
  }, 30000, '"connected" with the tunnel up');
  assert.equal(s.connected.link_id, "nl-1", "the chosen server");
  assert.ok(s.connected.rtt_ms >= PROXY_RTT_MS, `handshake through the proxy: ${s.connected.rtt_ms} ms`);

  await untilText(page, "#status", "وصل هستی");
  assert.equal(await text(page, "#connect .lbl"), "قطع کن");
  assert.equal(await text(page, "#connect .sub"), "وصل هستی");
  assert.equal(await page.getAttribute("#status", "class"), "good");
  assert.equal(await text(page, "#statusSub"), "بازی‌های روشن از سرور Amsterdam رد می‌شن.");
  assert.equal(await visible(page, "#quality"), true);
  assert.equal(await text(page, "#stServer"), "Amsterdam");
  assert.equal(await text(page, "#stServerSub"), "NL");
  assert.match(await text(page, "#stPing"), /^[۰-۹]+ میلی‌ثانیه$/);
  assert.ok(Number(asciiDigits((await text(page, "#stPing")).split(" ")[0])) >= PROXY_RTT_MS);
  assert.match(await text(page, "#stTime"), /^[۰-۹]{2}:[۰-۹]{2}$/);
  await until(page, () => document.querySelector("#servers .row:nth-child(3)").textContent.includes("وصل"));
  assert.equal(await text(page, "#programs"), "هنوز هیچ بازی‌ای ترافیک نفرستاده. بازی رو باز کن.");

  // The link quality monitor's samples draw the line of the chart.
  await page.waitForFunction(() => document.querySelector("#chart polyline.rtt") !== null, null, { timeout: 15000, polling: 100 });
  assert.equal(await page.locator("#chart text.empty").count(), 0);
  assert.equal(await page.locator("#chart line.grid").count(), 5);
  assert.match(await text(page, "#stLoss"), /^[۰-۹]+(٫[۰-۹])?٪$/);
  assert.match(await text(page, "#stJitter"), /^[۰-۹]+(٫[۰-۹])? میلی‌ثانیه$/);
  assert.match(await text(page, "#quality"), /^(کیفیت اتصال عالیه|کیفیت اتصال متوسطه؛ ممکنه گاهی لگ بزنه|اینترنتت تا سرور Amsterdam پکت‌لاس یا نوسان داره|در حال اندازه‌گیری کیفیت…)$/);

  // A datagram of the game, fed through fakedivert, goes through the relay to the echo service
  // and is injected back; the router then lists the game's program and the counters move.
  const main = await peer.until(
    () => peer.opens.findIndex((o) => o?.state === HandleState.Open && /^outbound and (!loopback and )?ip and/.test(o.filter)) + 1,
    20000, "the engine's IPv4 capture handle") - 1;
  const payload = Buffer.from(`orvik page test ${Date.now()}`);
  const sentBefore = peer.sent.length;
  peer.push(main, udpPacket("192.168.1.5", game.port, ECHO_IP, ECHO_PORT, payload), divAddr({ outbound: true, ifIdx: 7, checksums: true }));
  const back = await peer.until(() => peer.sent.slice(sentBefore).find((p) => parseUdp(p.bytes)?.payload.equals(payload)),
    20000, "the echo injected back");
  const u = parseUdp(back.bytes);
  assert.deepEqual([u.src, u.sport, u.dst, u.dport], [ECHO_IP, ECHO_PORT, "192.168.1.5", game.port]);
  assert.equal(relay.echoed.find((e) => e.msg.equals(payload))?.from.address, relay.delayed.tunnelAddr, "sent from the tunnel address");
  await untilText(page, "#programs .chip", "cs2.exe");
  const c = (await server.state()).connected;
  assert.deepEqual(c.programs, ["cs2.exe"]);
  assert.ok(c.tx > 0 && c.rx > 0, `tx ${c.tx}, rx ${c.rx}`);
  await until(page, () => /^دریافت [۰-۹]+(٫[۰-۹])? (کیلو|مگا)?بایت\nارسال [۰-۹]+(٫[۰-۹])? (کیلو|مگا)?بایت$/.test(document.getElementById("stBytes").textContent));
  // The route card names the server the game's datagram went to, measured within a round (5 s).
  await page.waitForFunction(() => !document.getElementById("routesCard").hidden, null, { timeout: 20000, polling: 200 });
  const route = await text(page, "#routes .route");
  assert.ok(route.includes("cs2.exe") && route.includes(ECHO_IP), route);
  const measured = (await server.state()).routes;
  assert.equal(measured[0].ip, ECHO_IP);
  assert.ok(measured[0].tunnel_ms === null || measured[0].tunnel_ms >= 0, JSON.stringify(measured));
  await shot(page, "relay-connected.png");

  const opened = peer.opens.length;
  await page.click("#connect");
  await untilText(page, "#status", "وصل نیستی");
  assert.equal(await text(page, "#connect .lbl"), "وصل شو");
  assert.equal(await visible(page, "#quality"), false);
  assert.equal(await text(page, "#stServer"), "—");
  assert.equal(await text(page, "#programs"), "—");
  assert.equal(await page.locator("#chart text.empty").count(), 1, "the chart without points");
  assert.equal((await server.state()).state, "idle");
  await peer.until(() => peer.opens.slice(0, opened).every((o) => o.state === HandleState.Closed), 10000, "every capture handle closed");
});

test("purchase: plan list, payment card with QR, paid, success card and the payment history", { skip }, async () => {
  await page.click("[data-tab=account]");
  assert.equal(await text(page, "#acName"), faDigits(OTP_PHONE), "no name: the phone, in Persian digits");
  assert.equal(await text(page, "#acPlan"), "رایگان");
  await until(page, () => !document.getElementById("history").hidden);
  assert.deepEqual(await rows("#history .hist"), [
    "طلایی ۱۴۰۴/۱۱/۰۲ ۱۵۰٬۰۰۰ تومان ناموفق",
    "طلایی ۱۴۰۴/۱۱/۰۳، کد ۷۷۰۰۰۱ ۱۵۰٬۰۰۰ تومان در انتظار",
  ]);

  await page.click("#buy");
  await untilText(page, "#purchase", "یه پلن انتخاب کن");
  assert.deepEqual(await rows("#purchase .plan"), ["رایگان ۷ روز، نامحدود ۰ تومان", "طلایی ۳۰ روز، ۵۰ گیگابایت ۱۵۰٬۰۰۰ تومان"]);
  await page.locator("#purchase .plan", { hasText: "طلایی" }).click();
  await until(page, () => !document.getElementById("payCard").hidden);
  assert.deepEqual(JSON.parse(callsTo("/api/buy").at(-1).body), { plan_id: "gold" });
  assert.equal(await text(page, "#payCard h3"), "پرداخت طلایی، ۱۵۰٬۰۰۰ تومان");
  assert.equal(await page.locator("#payCard .qr svg rect").count(), 1, "the panel's QR drawing");
  assert.equal(await text(page, "#payWait"), "منتظر تأیید پرداخت… این صفحه بعد از پرداخت خودش سبز می‌شه.");
  await shot(page, "relay-payment.png");
  // The simulator's payment page is plain HTTP: the page refuses to open it.
  await page.click("#payBrowser");
  await toastSays("آدرس نامعتبر");

  await page.waitForFunction(() => !document.getElementById("paySuccess").hidden, null, { timeout: 20000, polling: 100 });
  assert.equal(await visible(page, "#payCard"), false);
  assert.equal(await text(page, "#paySuccess h3"), "پرداخت با موفقیت تأیید شد");
  assert.equal(await text(page, "#paySuccess p"), "طلایی فعال شد، کد پیگیری ۸۸۰۰۰۱");
  await untilText(page, "#acPlan", "طلایی");
  await until(page, () => document.querySelectorAll("#history .hist").length === 3);
  assert.equal((await rows("#history .hist"))[2], "طلایی ۱۴۰۵/۰۱/۰۱، کد ۸۸۰۰۰۱ ۱۵۰٬۰۰۰ تومان موفق");
  const chips = await page.locator("#history .hist .chip").evaluateAll((els) => els.map((e) => e.className));
  assert.deepEqual(chips, ["chip bad", "chip warn", "chip good"]);
  await shot(page, "relay-paid.png");
  await page.click("#payOk");
  assert.equal(await visible(page, "#paySuccess"), false);
  assert.equal((await server.state()).games.find((g) => g.id === "valorant").allowed, true, "the paid plan allows every game");
});

test("quit: the page says goodbye and the server ends with 0", { skip }, async () => {
  page.answer = true;
  await page.click("#quit");
  await until(page, () => document.querySelector(".bye") !== null);
  assert.equal(page.dialogs.at(-1), "اورویک لین کامل بسته بشه؟ بازی‌ها مستقیم وصل می‌شن.");
  assert.equal(await text(page, ".bye"), "اورویک لین بسته شد. می‌تونی این پنجره رو ببندی.");
  await shot(page, "relay-quit.png");
  assert.equal(await server.exited, 0);
});
