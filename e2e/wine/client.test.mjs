// The Windows client as a whole under Wine: the real OrvikLane.exe of the Windows build (carrying
// fakedivert as its WinDivert files) in a fresh prefix, the panel simulator on loopback, a
// wireguard-go relay in a network namespace and Chromium on Linux driving the page. The tests run
// in order and share one world; each step that Wine cannot carry is skipped by name.
//
//   ORVIK_WIN_BUILD  the Windows build tree (app/OrvikLane.exe)      default build/windows
//   ORVIK_BUILD      the Linux build tree (tools/panel-sim/panel-sim) default build/linux
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { CHROMIUM, isRoot, launchBrowser } from "../../web-tests/harness.mjs";
import { openPage, shot, text, until } from "../../web-tests/page-helpers.mjs";
import { DivertPeer, HandleState, divAddr, parseUdp, udpPacket } from "./divert-peer.mjs";
import {
  ECHO_IP, ECHO_PORT, HERE, REPO, UI_PORT, WinePrefix, hasCommand, portAnswers, sleep, startPanelSim, startRelay, waitFor,
} from "./wine-world.mjs";

const WIN_BUILD = path.resolve(process.env.ORVIK_WIN_BUILD || path.join(REPO, "build", "windows"));
const LINUX_BUILD = path.resolve(process.env.ORVIK_BUILD || path.join(REPO, "build", "linux"));
const CLIENT = path.join(WIN_BUILD, "app", "OrvikLane.exe");
const DIVERT_FILES = path.join(WIN_BUILD, "fakedivert-files");
const PANEL_SIM = path.join(LINUX_BUILD, "tools", "panel-sim", "panel-sim");
const WORK = path.join(WIN_BUILD, "wine-e2e");
const KEY = "wine-e2e-key";

const skipAll = !hasCommand("wine")
  ? "needs wine"
  : !CHROMIUM
    ? "needs chromium on PATH"
    : !existsSync(CLIENT)
      ? `needs the Windows build: ${path.relative(REPO, CLIENT)} is not built`
      : !existsSync(path.join(DIVERT_FILES, "WinDivert.dll"))
        ? "needs a Windows build configured with ORVIK_WINDIVERT_DIR=<build>/fakedivert-files"
        : !existsSync(PANEL_SIM)
          ? `needs the Linux build's panel-sim (${path.relative(REPO, PANEL_SIM)})`
          : (await portAnswers(UI_PORT))
            ? "needs 127.0.0.1:51888 free: another program listens there"
            : false;
let relaySkip = isRoot ? false : "needs root: network namespaces for the wireguard-go relay";
// A step against the relay; skipped by name when this machine could not make one.
const relayTest = (name, fn) =>
  test(name, { skip: skipAll || relaySkip }, async (t) => (relaySkip ? t.skip(relaySkip) : fn(t)));

const prefix = new WinePrefix(path.join(WORK, "prefix"));
let browser, panel, relay, peer, first, token, page, updateFile, game, gameSkip;

// The game: a Windows program of our own that holds a UDP port, built with the cross compiler.
// Beside it, a program that asks the UDP table who owns a port.
function buildGame(out) {
  const cc = ["x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc-posix"].find(hasCommand);
  if (!cc) return "needs x86_64-w64-mingw32-gcc for the game program";
  mkdirSync(path.dirname(out), { recursive: true });
  for (const [src, exe, libs] of [["udp_holder.c", out, ["-lws2_32"]],
    ["udp_owner.c", path.join(path.dirname(out), "udp-owner.exe"), ["-liphlpapi", "-lws2_32"]]]) {
    const r = spawnSync(cc, ["-O1", "-s", "-o", exe, path.join(HERE, src), ...libs], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`${src}: ${r.stderr}`);
  }
  return false;
}
const skipped = []; // Wine's gaps met on the way, for the closing line

const stateOf = async (tok = token) => {
  const r = await fetch(`http://127.0.0.1:${UI_PORT}/api/state`, { headers: { "X-OL": tok } });
  assert.equal(r.status, 200);
  return r.json();
};
const logText = () => {
  const d = prefix.stateDir();
  return d && existsSync(path.join(d, "app.log")) ? readFileSync(path.join(d, "app.log"), "utf8") : "";
};
const count = (s, what) => s.split(what).length - 1;

function cleanUp() {
  prefix.kill();
  relay?.stop();
  relay = null;
  panel?.stop();
  panel = null;
}
process.once("exit", cleanUp);
for (const sig of ["SIGINT", "SIGTERM"]) process.once(sig, () => process.exit(1)); // through "exit"

before(async () => {
  if (skipAll) return;
  mkdirSync(WORK, { recursive: true });
  prefix.create(CLIENT);
  peer = await new DivertPeer().start();
  gameSkip = buildGame(path.join(prefix.dir, "drive_c", "Games", "game.exe"));
  if (!relaySkip) {
    const r = await startRelay(WORK);
    if (r.skip) relaySkip = r.skip;
    else relay = r;
  }
  // The update the panel offers: the same program with a few bytes after its image, so that the
  // swapped file can be told from the first one.
  updateFile = path.join(WORK, "OrvikLane-update.exe");
  writeFileSync(updateFile, Buffer.concat([readFileSync(CLIENT), Buffer.from("\0orvik wine e2e update\0")]));
  const regions = relay
    ? [{ link_id: "relay", exit: "Relay", region: "DE", online: true, endpoint: relay.endpoint, config: relay.config }]
    : [];
  const scenario = {
    users: [{ key: KEY, phone: "09121234567", name: "Wine", plan: "gold", expires_at: "2027-03-20T23:59:59+03:30" }],
    plans: [{ id: "gold", name: "Gold", days: 30, monthly_gb: 50 }],
    regions,
    remote_config: {
      games: [{ id: "g", name: "Game", exe: ["game.exe"] }],
      flags: { system_wide: true, auto_switch: false },
    },
    version: { latest_app_version: "1.7.0", app_download_url: "/dl/OrvikLane.exe", app_sha256: "auto" },
    files: { "/dl/OrvikLane.exe": { file: path.basename(updateFile) } },
    // The test builds trust the tree's test release key; panel-sim signs the release with it.
    release_key: path.join(REPO, "app", "release", "testdata", "test-release.key"),
    // Until the update test, the panel names the running version: no update yet.
    faults: { "/api/app/version": { status: 200, body: { latest_app_version: "1.6.0" } } },
  };
  const file = path.join(WORK, "scenario.json");
  writeFileSync(file, JSON.stringify(scenario, null, 2));
  panel = await startPanelSim(PANEL_SIM, file);
  browser = await launchBrowser();
});

after(async () => {
  const errors = browser?.errors ?? [];
  await browser?.close();
  peer?.close();
  cleanUp();
  if (skipped.length) console.log(`# Wine could not carry: ${skipped.join("; ")}`);
  if (!skipAll) assert.deepEqual(errors, [], "no script errors in the page");
});

const wineGap = (name, reason) => {
  skipped.push(`${name} (${reason})`);
  return reason;
};

test("fresh prefix: WinDivert files extracted into ProgramData, ui.token written, 127.0.0.1:51888 served", { skip: skipAll }, async () => {
  first = prefix.start([], { FAKEDIVERT_PEER: peer.address });
  await waitFor(() => portAnswers(UI_PORT), 90000, "the client to serve 127.0.0.1:51888");
  for (const f of ["WinDivert.dll", "WinDivert64.sys", "LICENSE-WinDivert.txt"]) {
    const got = path.join(prefix.windivertDir, f);
    assert.ok(existsSync(got), `${f} in the prefix's ProgramData\\OrvikLane\\windivert`);
    assert.deepEqual(readFileSync(got), readFileSync(path.join(DIVERT_FILES, f)), `${f} equals the carried file`);
  }
  const stateDir = prefix.stateDir();
  assert.ok(stateDir, "the instance's state folder under the prefix's ProgramData\\OrvikLane\\users");
  token = readFileSync(path.join(stateDir, "ui.token"), "utf8");
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.match(logText(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Orvik Lane app 1\.6\.0 started$/m);
  const s = await stateOf();
  assert.equal(s.version, "1.6.0");
  assert.equal(s.state, "idle");
  assert.equal((await fetch(`http://127.0.0.1:${UI_PORT}/api/state`)).status, 403, "no token, no state");
  // Wine's user is an administrator, so this instance is elevated: it starts no browser or URL
  // handler with its own token. The desktop's shell would start the window as the desktop user;
  // a fresh prefix has no desktop shell yet, so no window opens, and the log says why.
  await waitFor(() => /window: not opened/.test(logText()), 20000, "the log line of the window not opened");
  assert.deepEqual(prefix.openedUrls(), [], "the elevated client handed no address to the URL handler");
});

test("Chromium on Linux loads the page with the token", { skip: skipAll }, async () => {
  assert.ok(token, "the client serves");
  assert.equal((await fetch(`http://127.0.0.1:${UI_PORT}/?t=${"0".repeat(32)}`)).status, 403);
  page = await openPage(browser, null, { url: `http://127.0.0.1:${UI_PORT}/?t=${token}` });
  await until(page, () => document.getElementById("ver").textContent !== "");
  assert.equal(await text(page, "#ver"), "نسخه ۱.۶.۰");
  assert.equal(await page.locator("#signin").isVisible(), true);
  await shot(page, "wine-signin.png");
});

test("a second start hands the window's address only to our own listener and ends; the first keeps serving", { skip: skipAll }, async () => {
  assert.ok(token, "the client serves");
  const before = prefix.clientProcesses().map((p) => p.pid);
  assert.equal(before.length, 1, "one serving instance");
  const second = prefix.start(["--no-window"]);
  const code = await Promise.race([second.exited, sleep(30000).then(() => "still running")]);
  assert.equal(code, 0, `the second start ends promptly: ${second.output()}`);
  // Wine's TCP table names no owner for a listening socket (process 0), so the second start
  // cannot tell that the listener is our installed program: it hands nothing over and says so.
  await waitFor(() => /the UI port's listener is not this program: the listener's process is not known/.test(logText()), 10000,
    "the second start's refusal");
  wineGap("second start's window", "Wine's GetExtendedTcpTable gives a listening socket the owner process 0, so no start can tell the listener is ours and none hands over the window's address");
  assert.deepEqual(prefix.openedUrls(), [], "no address handed over");
  assert.deepEqual(prefix.clientProcesses().map((p) => p.pid), before, "only the first instance runs");
  assert.equal(count(logText(), "Orvik Lane app 1.6.0 started"), 1, "the forwarder serves nothing");
  assert.equal((await stateOf()).state, "idle");
});

test("sign-in with an access key reaches panel-sim through WinHTTP", { skip: skipAll }, async () => {
  assert.ok(page, "the page is open");
  await page.click("#advanced summary");
  await page.click("#toKey");
  await page.fill("#panel", panel.base);
  await page.fill("#key", KEY);
  await page.click("#keyLogin");
  await page.waitForFunction(() => !document.getElementById("app").hidden, null, { timeout: 30000, polling: 100 });
  const s = await stateOf();
  assert.equal(s.logged_in, true);
  assert.equal(s.panel, panel.base);
  assert.equal(s.user.name, "Wine");
  const reqs = await panel.requests();
  assert.ok(reqs.some((q) => q.target === "/api/app/config" && q.authorization === `Bearer ${KEY}`),
    "the Windows client's own HTTPS client (WinHTTP) fetched the configuration");
  await shot(page, "wine-dashboard.png");
});

relayTest("ping test measures the wireguard-go relay", async () => {
  await page.click("#probe");
  const s = await waitFor(async () => {
    const st = await stateOf();
    return st.regions?.[0]?.probe_error === "" && st.regions[0].rtt_ms !== undefined ? st : null;
  }, 30000, "a probe result");
  assert.equal(s.regions[0].link_id, "relay");
  assert.ok(s.regions[0].rtt_ms >= 0);
});

relayTest("connect brings the tunnel up through the relay", async () => {
  if (!gameSkip) {
    game = prefix.start([], {}, "C:\\Games\\game.exe");
    game.port = Number(await waitFor(() => /^(\d+)\r?\n/.exec(game.output())?.[1], 30000, "the game's UDP port"));
    // The page asks before connecting while a game runs; openPage's dialogs are accepted.
    await waitFor(async () => (await stateOf()).games?.[0]?.running === true, 20000, "the game seen running");
  }
  await page.click("#connect");
  const s = await waitFor(async () => {
    const st = await stateOf();
    assert.notEqual(st.error, undefined);
    if (st.state === "idle" && st.error) throw new Error(st.error);
    return st.state === "connected" && st.connected?.up === true ? st : null;
  }, 45000, '"connected" with "up" true');
  assert.equal(s.connected.link_id, "relay");
  assert.match(logText(), /connected to Relay \(10\.234\.\d+\.1:51820\) rtt=/);
  await shot(page, "wine-connected.png");
});

const mainHandle = async () =>
  (await peer.until(
    () => peer.opens.findIndex((o) => o?.state === HandleState.Open && /^outbound and (!loopback and )?ip and/.test(o.filter)) + 1,
    20000, "the engine's IPv4 capture handle")) - 1;
const OUT = divAddr({ outbound: true, ifIdx: 7, subIfIdx: 2, checksums: true });

// Pushes a datagram from 192.168.1.5:sport to the echo service; what the engine sent back for it.
async function pushDatagram(sport, what) {
  const main = await mainHandle();
  const payload = Buffer.from(`orvik wine e2e ${what} ${Date.now()}`);
  const out = udpPacket("192.168.1.5", sport, ECHO_IP, ECHO_PORT, payload);
  const sentBefore = peer.sent.length;
  peer.push(main, out, OUT);
  const back = await peer.until(() => peer.sent.slice(sentBefore).find((p) => parseUdp(p.bytes)?.payload.equals(payload)),
    20000, `${what}: the datagram sent on or injected back`);
  return { main, out, payload, back };
}

// The echo of a datagram that went through the tunnel.
function expectEcho({ main, payload, back }, sport) {
  const u = parseUdp(back.bytes);
  assert.deepEqual([u.src, u.sport, u.dst, u.dport], [ECHO_IP, ECHO_PORT, "192.168.1.5", sport], "the game's own address again");
  assert.ok(u.checksumsOK, "checksums fixed");
  assert.deepEqual(back.addr, divAddr({ ifIdx: 7, subIfIdx: 2 }), "inbound on the interface the datagram left by");
  assert.equal(back.open, main);
  const seen = relay.echoed.find((e) => e.msg.equals(payload));
  assert.ok(seen, "the echo service got it");
  assert.equal(seen.from.address, relay.tunnelAddr, "from the tunnel address");
}

relayTest("a game's datagram: the owner lookup finds game.exe behind its port; through the relay's echo and back through Inject", async (t) => {
  if (gameSkip) return t.skip(gameSkip);
  const owner = spawnSync("wine", ["C:\\Games\\udp-owner.exe", String(game.port)], { env: prefix.env(), encoding: "utf8", timeout: 30000 });
  if (/^pid 0\b/.test(owner.stdout)) {
    const why = "Wine's GetExtendedUdpTable gives every socket the owning process 0, so no program is found behind a port";
    skipped.push(`owner lookup (${why})`);
    return t.skip(why);
  }
  assert.match(owner.stdout, /^pid [1-9]/, "the UDP table knows the game's port");
  expectEcho(await pushDatagram(game.port, "game"), game.port);
  assert.deepEqual((await stateOf()).connected.programs, ["game.exe"], "the routed program");
});

relayTest("another program's datagram goes the direct way; with system-wide routing switched on while connected, through the tunnel", async () => {
  const direct = await pushDatagram(50000, "direct");
  assert.deepEqual(direct.back.bytes, direct.out, "sent on unchanged");
  assert.deepEqual(direct.back.addr, OUT, "outbound, as captured");
  await page.click("[data-tab=games]");
  await page.locator("#sysSwitch").check();
  await waitFor(async () => (await stateOf()).system === true, 10000, "system-wide routing on");
  await page.click("[data-tab=dash]");
  expectEcho(await pushDatagram(50000, "system-wide"), 50000);
});

relayTest("disconnect stops the capture and the tunnel", async () => {
  const opened = peer.opens.length;
  await page.click("#connect");
  await waitFor(async () => (await stateOf()).state === "idle", 20000, '"idle"');
  await peer.until(() => peer.opens.slice(0, opened).every((o) => o.state === HandleState.Closed), 10000, "every handle closed");
  await waitFor(() => logText().endsWith("disconnected\n") || !prefix.clientProcesses().length, 10000, "the disconnect's end");
  assert.equal(prefix.clientProcesses().length, 1, `the client still runs after the disconnect; Wine's output: ${first.output()}`);
  const s = await stateOf();
  assert.equal(s.connected, undefined);
  assert.equal(s.error, "");
  assert.match(logText(), /disconnected$/m);
});

test("quit answers, then the process ends and frees the port", { skip: skipAll }, async () => {
  assert.ok(page, "the page is open");
  await page.click("[data-tab=account]");
  page.answer = true;
  await page.click("#quit");
  await until(page, () => document.querySelector(".bye") !== null);
  await waitFor(() => prefix.clientProcesses().length === 0, 15000, "the client process to end");
  assert.equal(await portAnswers(UI_PORT), false);
  assert.equal(await Promise.race([first.exited, sleep(5000).then(() => "wine still running")]), 0, "exit code 0");
  await page.close();
  page = null;
});

// The release signed by another Ed25519 key (Node's own implementation, over the documented
// message): the client must refuse it before any download, the program file as it was.
test("self-update: a release signed by another key is refused; nothing downloaded, the program file unchanged", { skip: skipAll }, async () => {
  assert.equal(prefix.clientProcesses().length, 0, "the earlier instance ended");
  const sha = createHash("sha256").update(readFileSync(updateFile)).digest("hex");
  const { privateKey } = generateKeyPairSync("ed25519");
  const message = `orviklane-update-v1\nversion:1.7.0\nsha256:${sha}\nfile:OrvikLane.exe\n`;
  const signature = sign(null, Buffer.from(message), privateKey).toString("base64");
  await panel.reset();
  await panel.fault("/api/app/version", {
    status: 200,
    body: { latest_app_version: "1.7.0", app_download_url: `${panel.base}/dl/OrvikLane.exe`, app_sha256: sha, app_signature: signature },
  });
  const before = readFileSync(prefix.exe);
  const refusedBefore = count(logText(), "update 1.7.0 refused: not signed by the release key");
  prefix.start(["--no-window"], { FAKEDIVERT_PEER: peer.address });
  await waitFor(() => portAnswers(UI_PORT), 60000, "the client to serve");
  const tok = readFileSync(path.join(prefix.stateDir(), "ui.token"), "utf8");
  // The first check comes 20 s after start.
  await waitFor(() => count(logText(), "update 1.7.0 refused: not signed by the release key") > refusedBefore, 60000,
    "the refusal in app.log");
  assert.ok(!(await panel.requests()).some((r) => r.target.startsWith("/dl/")), "nothing downloaded");
  assert.deepEqual(readFileSync(prefix.exe), before, "the program file unchanged");
  assert.equal(existsSync(prefix.exe + ".new"), false);
  assert.equal(existsSync(prefix.exe + ".old"), false);
  assert.equal((await stateOf(tok)).updating, "");
  await fetch(`http://127.0.0.1:${UI_PORT}/api/quit`, { method: "POST", headers: { "X-OL": tok }, body: "{}" });
  await waitFor(() => prefix.clientProcesses().length === 0, 15000, "the client to end");
});

// The elevated start a starter without rights makes: its data directory on the command line, its
// token in that directory's ui.token. Wine's one account is both the session's user and the
// instance's, as when an administrator elevates itself: the instance keeps its own directory
// (checked through the real session and token calls) and serves with the handed token.
test("a start handed the user's data directory by the same account serves with the token left in ui.token", { skip: skipAll }, async () => {
  assert.equal(prefix.clientProcesses().length, 0, "the earlier instance ended");
  const user = prefix.userName();
  const dir = path.join(prefix.dir, "drive_c", "users", user, "AppData", "Local", "OrvikLane");
  mkdirSync(dir, { recursive: true });
  const handed = "0123456789abcdef".repeat(2);
  writeFileSync(path.join(dir, "ui.token"), handed);
  const proc = prefix.start([`--data-dir=C:\\users\\${user}\\AppData\\Local\\OrvikLane`, "--no-window"],
    { FAKEDIVERT_PEER: peer.address });
  await waitFor(() => portAnswers(UI_PORT), 60000, `the client to serve: ${proc.output()}`);
  assert.equal((await stateOf(handed)).version, "1.6.0");
  assert.equal(readFileSync(path.join(prefix.stateDir(), "ui.token"), "utf8"), handed,
    "the instance's ui.token, in its state folder, with the handed token");
  await fetch(`http://127.0.0.1:${UI_PORT}/api/quit`, { method: "POST", headers: { "X-OL": handed }, body: "{}" });
  await waitFor(() => prefix.clientProcesses().length === 0, 15000, "the client to end");
});

test("self-update: download, verify, swap inside the prefix, restart with the same token and --wait-port", { skip: skipAll }, async () => {
  assert.equal(prefix.clientProcesses().length, 0, "the earlier instance ended");
  await panel.reset(); // the panel now offers 1.7.0
  const startedBefore = count(logText(), "Orvik Lane app 1.6.0 started");
  const oldBytes = readFileSync(prefix.exe);
  prefix.start(["--no-window"], { FAKEDIVERT_PEER: peer.address });
  await waitFor(() => portAnswers(UI_PORT), 60000, "the client to serve again");
  const tok = readFileSync(path.join(prefix.stateDir(), "ui.token"), "utf8");
  assert.notEqual(tok, token, "a new run, a new token");
  const [proc] = prefix.clientProcesses();
  page = await openPage(browser, null, { url: `http://127.0.0.1:${UI_PORT}/?t=${tok}` });
  await page.waitForFunction(() => !document.getElementById("app").hidden, null, { timeout: 30000, polling: 100 });

  // The first check comes 20 s after start; between the swap and the restart lie 2 s, in which
  // the old program file sits beside the new one.
  const old = prefix.exe + ".old";
  await waitFor(() => existsSync(old), 60000, "the program file moved aside to .old");
  await panel.fault("/api/app/version", { status: 200, body: { latest_app_version: "1.6.0" } }); // no second round
  assert.deepEqual(readFileSync(old), oldBytes, ".old holds the program that ran");
  assert.match(logText(), /updated to 1\.7\.0, restarting$/m);
  const wantSha = createHash("sha256").update(readFileSync(updateFile)).digest("hex");
  assert.equal(createHash("sha256").update(readFileSync(prefix.exe)).digest("hex"), wantSha, "the downloaded file took its place");

  // The restarted program is the one given the token (Wine may list another process of the old one's).
  const next = await waitFor(() => prefix.clientProcesses().find((p) => p.pid !== proc.pid && p.args.join(" ").includes("--token=")),
    30000, "the restarted program");
  const args = next.args.join(" ");
  assert.ok(args.includes(`--token=${tok}`) && args.includes("--no-window") && args.includes("--wait-port"), args);
  await waitFor(async () => (await portAnswers(UI_PORT)) && count(logText(), "Orvik Lane app 1.6.0 started") === startedBefore + 2,
    60000, "the new process to serve");
  await waitFor(() => !prefix.clientProcesses().some((p) => p.pid === proc.pid), 10000, "the old process to end");
  await waitFor(() => !existsSync(old), 10000, "the new process to remove .old");

  // The open page keeps working against the new process with its token.
  // Its configuration refresh at start runs on a task of its own.
  const polled = await waitFor(async () => {
    const p = await page.evaluate(async (t) => {
      const r = await fetch("/api/state", { headers: { "X-OL": t } });
      return { status: r.status, body: await r.json() };
    }, tok);
    assert.equal(p.status, 200);
    return p.body.logged_in ? p : null;
  }, 20000, "the stored key signed in again");
  assert.equal(polled.body.state, "idle");
  await page.waitForFunction(() => !document.getElementById("app").hidden, null, { timeout: 10000 });
  const s = await stateOf(tok);
  assert.equal(s.updating, "");
  // Ends the updated instance.
  await fetch(`http://127.0.0.1:${UI_PORT}/api/quit`, { method: "POST", headers: { "X-OL": tok }, body: "{}" });
  await waitFor(() => prefix.clientProcesses().length === 0, 15000, "the updated client to end");
  await page.close();
  page = null;
});

const SETUP = path.join(WIN_BUILD, "setup", "OrvikLane-Setup.exe");
const CARRIED = path.join(WIN_BUILD, "setup", "carried", "carried-client.exe");
const setupPrefix = new WinePrefix(path.join(WORK, "setup", "prefix"));
process.once("exit", () => setupPrefix.kill());
const setupSkip = skipAll || (!existsSync(SETUP) ? "needs OrvikLane-Setup.exe: the installer is not built in this tree" : false);
let setupPage, taskGap, installRan = false;

test("installer: its page process under Wine, driven from Chromium through install", { skip: setupSkip }, async (t) => {
  if (await portAnswers(UI_PORT)) return t.skip("needs 127.0.0.1:51888 free for the installed client: another program listens there");
  setupPrefix.create();
  // Wine's Task Scheduler refuses every registration in the session that made the prefix; the
  // next session takes them.
  setupPrefix.kill();
  setupPrefix.start([], {}, SETUP);
  // No Edge: the installer's window, too, goes to the URL handler, which gives us its address.
  const url = await waitFor(() => setupPrefix.openedUrls()[0], 60000, "the installer's window");
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}$/);
  setupPage = await openPage(browser, null, { url });
  await until(setupPage, () => document.getElementById("dir").textContent.includes(":\\")); // filled from /api/info
  assert.equal(await text(setupPage, "#dir"), "C:\\Program Files\\Orvik Lane");
  await shot(setupPage, "wine-setup.png");
  await setupPage.locator("#autostart").check(); // both tasks and both shortcuts
  assert.equal(await setupPage.locator("#desktop").isChecked(), true);
  await setupPage.click("#install");
  await setupPage.waitForFunction(
    () => !document.getElementById("launch").closest("[hidden]") || document.getElementById("err").textContent.trim() !== "",
    null, { timeout: 60000, polling: 100 });
  const err = await text(setupPage, "#err");
  if (err) {
    // Where Wine's schtasks fails, the install stops at the task.
    assert.match(err, /^schtasks: /, "the only step Wine may refuse is the Task Scheduler's");
    taskGap = err;
  }
  // The steps before the task: the program file and its icon.
  assert.deepEqual(readFileSync(setupPrefix.exe), readFileSync(CARRIED), "the carried client, unchanged");
  assert.ok(existsSync(path.join(setupPrefix.programDir, "icon.png")));
  installRan = true;
});

// The steps after the program file, each where Wine leaves a trace of it.
const installedStep = (name, check) =>
  test(`installer: ${name}`, { skip: setupSkip }, async (t) => {
    if (!installRan) return t.skip("the install step did not run");
    if (taskGap) {
      const why = `Wine's schtasks failed, so the install stopped at the task ("${taskGap}")`;
      skipped.push(`installer's ${name} (${why})`);
      return t.skip(why);
    }
    const gap = await check();
    if (gap) {
      skipped.push(`installer's ${name} (${gap})`);
      t.skip(gap);
    }
  });
const underC = (...p) => path.join(setupPrefix.dir, "drive_c", ...p);

installedStep("success step and uninstall entry", async () => {
  assert.equal(await setupPage.locator("#launch").isVisible(), true, "the success step");
  const r = spawnSync(path.join(REPO, "cmake", "wine-run"),
    ["reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane", "/v", "DisplayVersion"],
    { env: setupPrefix.env(), encoding: "utf8", timeout: 60000 });
  assert.match(r.stdout, /DisplayVersion\s+REG_SZ\s+1\.6\.0/);
});
installedStep("on-demand and logon tasks", async () => {
  // Wine keeps registered tasks as their XML files, in a folder of its own spelling.
  const dir = ["tasks", "Tasks"].map((d) => underC("windows", "system32", d)).find(existsSync);
  if (!dir || !existsSync(path.join(dir, "OrvikLane"))) return "Wine's schtasks answered success but registered no task";
  const has = (f, text) => {
    const b = readFileSync(path.join(dir, f));
    return b.includes(Buffer.from(text, "utf16le")) || b.includes(Buffer.from(text, "utf8"));
  };
  assert.ok(existsSync(path.join(dir, "OrvikLane Startup")), "autostart was chosen: the logon task");
  if (!has("OrvikLane", "<Arguments>--no-window</Arguments>"))
    return "Wine registered both tasks by name, but its Task Scheduler stores them without their action, principal and logon trigger";
  assert.ok(has("OrvikLane", setupPrefix.winExe), "the on-demand task starts the installed client");
  assert.ok(has("OrvikLane Startup", "<LogonTrigger>"));
});
installedStep("Start-menu and desktop shortcuts", async () => {
  const menu = underC("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Orvik Lane.lnk");
  if (!existsSync(menu)) return "Wine's powershell.exe is a stub that runs no script, so no shortcut is made";
  assert.ok(existsSync(underC("users", "Public", "Desktop", "Orvik Lane.lnk")), "a desktop shortcut was chosen");
});

test("installer: launch starts the installed client from the install directory; the installer ends", { skip: setupSkip }, async (t) => {
  if (!installRan) return t.skip("the install step did not run");
  // The page's launch button sits on the success step; after Wine's task failure the route is
  // called as that button calls it.
  const ok = await setupPage.evaluate(async () => {
    const t = new URLSearchParams(location.search).get("t");
    const r = await fetch("/api/launch", { method: "POST", headers: { "X-OL": t, "Content-Type": "application/json" }, body: "{}" });
    return r.json();
  });
  assert.deepEqual(ok, { ok: true });
  await waitFor(() => portAnswers(UI_PORT), 60000, "the installed client to serve");
  const procs = setupPrefix.clientProcesses();
  assert.equal(procs.length, 1);
  assert.ok(procs[0].args.join(" ").includes("C:\\Program Files\\Orvik Lane\\OrvikLane.exe"), procs[0].args.join(" "));
  const tok = readFileSync(path.join(setupPrefix.stateDir(), "ui.token"), "utf8");
  assert.equal((await stateOf(tok)).version, "1.6.0");
  await waitFor(() => setupPrefix.clientProcesses(/OrvikLane-Setup\.exe$/i).length === 0, 10000, "the installer to end");
  await waitFor(() => setupPrefix.openedUrls().includes(`http://127.0.0.1:${UI_PORT}/?t=${tok}`), 20000, "the client's window");
  await fetch(`http://127.0.0.1:${UI_PORT}/api/quit`, { method: "POST", headers: { "X-OL": tok }, body: "{}" });
  await waitFor(() => setupPrefix.clientProcesses().length === 0, 15000, "the installed client to end");
  await setupPage.close();
  setupPage = null;
  setupPrefix.kill();
});

// Windows facilities that Wine lacks; the steps that need them.
test("start through the on-demand task", { skip: skipAll || wineGap("on-demand task", "Wine's Task Scheduler keeps no action for a task and the client, an administrator under Wine, never takes that path") }, () => {});
test("start without rights through the elevation prompt", {
  skip: skipAll || wineGap("elevation prompt", "Wine has no consent prompt; its default user is an administrator already, so the client serves itself"),
}, () => {});
test("window in Edge's application mode", {
  skip: skipAll || wineGap("Edge window", "Wine has no msedge.exe; the elevated client asks the desktop's shell for the window, which Wine's fresh prefix lacks"),
}, () => {});
