// The world around the real UI server for the relay page tests: a wireguard-go relay in a network
// namespace (wg/testing/wg_server.sh) with a second peer and a delaying UDP proxy in front of it,
// an echo service behind it, the UI server with a scenario and a fakedivert peer, and a stand-in
// game program. Everything here is undone by its stop(); stopAllNow() does it synchronously for
// the process's last moments.
import { spawn, spawnSync } from "node:child_process";
import dgram from "node:dgram";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { REPO, freePort } from "./harness.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with cond()'s first truthy value (cond may be async; a throw counts as not yet).
export async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  let last = "";
  for (;;) {
    try {
      const v = await cond();
      if (v) return v;
    } catch (err) {
      last = `; last: ${err.message}`;
    }
    if (Date.now() > end) throw new Error(`timed out (${ms} ms) waiting for ${what}${last}`);
    await sleep(100);
  }
}

export function hasCommand(name) {
  return spawnSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" }).status === 0;
}

// Synchronous undo steps of everything started, for process exit and signals.
const undo = new Set();
export function stopAllNow() {
  for (const f of [...undo].reverse()) {
    try {
      f();
    } catch {
      // best effort on the way out
    }
  }
  undo.clear();
}

// ----- the relay -----

const SERVER_SCRIPT = path.join(REPO, "wg", "testing", "wg_server.sh");
// A public address (a private one would count as local) that the relay's namespace forwards to
// the echo service on our side of the veth.
export const ECHO_IP = "198.51.100.7";
export const ECHO_PORT = 7;

function freeOctet() {
  const used = new Set();
  for (const d of existsSync("/run") ? readdirSync("/run").filter((n) => n.startsWith("orvik-orvw")) : []) {
    try {
      used.add(Number(readFileSync(`/run/${d}/octet`, "utf8")));
    } catch {
      // no octet yet
    }
  }
  for (let i = 0; i < 100; i++) {
    const o = 20 + Math.floor(Math.random() * 100);
    if (!used.has(o)) return o;
  }
  return 121;
}

function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { input, encoding: "utf8", timeout: 20000 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")}: ${r.stderr || r.error}`);
  return r.stdout;
}

// A UDP proxy on `host` that passes datagrams to `target` and back, each way `delayMs` late.
function delayProxy(host, target, delayMs) {
  const [tHost, tPort] = target.split(":");
  const sock = dgram.createSocket("udp4");
  const upstreams = new Map(); // client "addr:port" → socket toward the target
  sock.on("message", (msg, from) => {
    const id = `${from.address}:${from.port}`;
    let up = upstreams.get(id);
    if (!up) {
      up = dgram.createSocket("udp4");
      up.on("message", (back) => setTimeout(() => sock.send(back, from.port, from.address, () => {}), delayMs));
      up.on("error", () => {});
      upstreams.set(id, up);
    }
    setTimeout(() => up.send(msg, Number(tPort), tHost, () => {}), delayMs);
  });
  sock.on("error", () => {});
  return new Promise((resolve, reject) => {
    sock.once("error", reject);
    sock.bind(0, host, () =>
      resolve({
        endpoint: `${host}:${sock.address().port}`,
        close() {
          for (const u of upstreams.values()) u.close();
          sock.close();
        },
      }),
    );
  });
}

// Returns {skip} when this machine cannot host a relay; else the relay with two client
// configurations: `direct` (its own peer, straight to the relay) and `delayed` (a second peer,
// through a proxy that adds 2 × delayMs to every round trip).
export async function startRelay({ delayMs = 15 } = {}) {
  const name = "orvw" + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, "0");
  const octet = freeOctet();
  const work = mkdtempSync(path.join(tmpdir(), "orvik-relay-"));
  const out = path.join(work, "client.conf");
  const down = () => {
    spawnSync("sh", [SERVER_SCRIPT, "down", name], { stdio: "ignore", timeout: 20000 });
    rmSync(work, { recursive: true, force: true });
  };
  undo.add(down);
  const r = spawnSync("sh", [SERVER_SCRIPT, "up", name, String(octet), out], { encoding: "utf8", timeout: 30000 });
  const text = existsSync(out) ? readFileSync(out, "utf8") : "";
  if (text.startsWith("SKIP ")) {
    undo.delete(down);
    down();
    return { skip: text.slice(5).trim() };
  }
  let echo, proxy;
  const stop = () => {
    try {
      echo?.close();
      proxy?.close();
    } catch {
      // closed already
    }
    down();
    undo.delete(stop);
    undo.delete(down);
  };
  try {
    if (r.status !== 0 || !text.startsWith("[Interface]")) throw new Error(`relay: ${text || r.stderr}`);
    const echoAddr = /EchoAddress = (\S+)/.exec(text)[1];
    const direct = text.replace(/^EchoAddress = .*\n?/m, "");
    const endpoint = /Endpoint = (\S+)/.exec(direct)[1];
    const serverPub = /PublicKey = (\S+)/.exec(direct)[1];

    // The second peer, with keys of its own.
    const priv = run("wg", ["genkey"]).trim();
    const pub = run("wg", ["pubkey"], priv + "\n").trim();
    const addr2 = `10.78.${octet}.3`;
    run("ip", ["netns", "exec", name, "wg", "set", `${name}g`, "peer", pub, "allowed-ips", `${addr2}/32`]);

    // Inside the namespace, datagrams for the echo address go to our side of the veth.
    run("ip", ["netns", "exec", name, "nft", "-f", "-"],
      `table ip orvikecho {\n chain pre {\n  type nat hook prerouting priority -100; policy accept;\n` +
      `  ip daddr ${ECHO_IP} udp dport ${ECHO_PORT} dnat to ${echoAddr}:${ECHO_PORT}\n }\n}\n`);
    echo = dgram.createSocket("udp4");
    const echoed = [];
    echo.on("message", (msg, from) => {
      echoed.push({ msg, from });
      echo.send(msg, from.port, from.address);
    });
    await new Promise((resolve, reject) => {
      echo.once("error", reject);
      echo.bind(ECHO_PORT, echoAddr, resolve);
    });
    proxy = await delayProxy(echoAddr, endpoint, delayMs);
    const delayed = `[Interface]\nPrivateKey = ${priv}\nAddress = ${addr2}/32\n[Peer]\nPublicKey = ${serverPub}\nEndpoint = ${proxy.endpoint}\n`;
    undo.add(stop);
    return {
      name,
      direct: { config: direct, endpoint, tunnelAddr: /Address = ([\d.]+)/.exec(direct)[1] },
      delayed: { config: delayed, endpoint: proxy.endpoint, tunnelAddr: addr2 },
      delayMs,
      echoed,
      stop,
    };
  } catch (err) {
    stop();
    throw err;
  }
}

// ----- the game -----

// A running program named `exeName` (e2e-game copied under that name) that owns UDP and TCP
// `port` on 127.0.0.1, so that the owner lookup and the running-program list find it.
export function startGame(e2eGame, exeName, port) {
  const dir = mkdtempSync(path.join(tmpdir(), "orvik-game-"));
  const exe = path.join(dir, exeName);
  copyFileSync(e2eGame, exe);
  chmodSync(exe, 0o755);
  const child = spawn(exe, ["serve", "127.0.0.1", String(port)], { stdio: "ignore" });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
    undo.delete(stop);
  };
  undo.add(stop);
  return { pid: child.pid, port, stop };
}

// ----- the UI server -----

function connects(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

// The real UI server with a scenario file and extra environment. The panel address comes from
// its "ui-serve panel" line.
export async function startRealServer(program, { token, scenario, env = {} }) {
  const port = await freePort();
  const dataDir = mkdtempSync(path.join(tmpdir(), "orvik-ui-data-"));
  const file = path.join(dataDir, "scenario.json");
  writeFileSync(file, JSON.stringify(scenario, null, 2));
  const child = spawn(program, [`--port=${port}`, `--token=${token}`, `--data-dir=${dataDir}`, `--scenario=${file}`], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  let exitCode;
  const exited = new Promise((resolve) => child.once("exit", (code, sig) => resolve((exitCode = code ?? sig))));
  const kill = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    rmSync(dataDir, { recursive: true, force: true });
    undo.delete(kill);
  };
  undo.add(kill);
  try {
    await Promise.race([
      waitFor(async () => /ui-serve panel (\S+)/.test(output) && (await connects(port)), 20000, "the UI server"),
      exited.then((code) => {
        throw new Error(`UI server ended early (${code})`);
      }),
    ]);
  } catch (err) {
    kill();
    throw new Error(`${err.message}: ${output}`);
  }
  const panel = /ui-serve panel (\S+)/.exec(output)[1];
  return {
    port,
    token,
    panel,
    dataDir,
    base: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/?t=${encodeURIComponent(token)}`,
    exited,
    running: () => exitCode === undefined,
    output: () => output,
    settings: () => JSON.parse(readFileSync(path.join(dataDir, "OrvikLane", "settings.json"), "utf8")),
    async state() {
      const r = await fetch(`http://127.0.0.1:${port}/api/state`, { headers: { "X-OL": token } });
      if (r.status !== 200) throw new Error(`state: ${r.status}`);
      return r.json();
    },
    async panelRequests() {
      return (await fetch(`${panel}/_sim/requests`)).json();
    },
    async stop() {
      if (exitCode === undefined) {
        child.kill("SIGTERM");
        await Promise.race([exited, sleep(10000)]);
      }
      kill();
    },
  };
}
