// The pieces around the Windows client under Wine: a fresh prefix, the programs running in it,
// the panel simulator (a Linux program the client reaches on loopback) and a wireguard-go relay
// in a network namespace, joined to the root namespace (where Wine runs) by a veth pair.
import { spawn, spawnSync } from "node:child_process";
import dgram from "node:dgram";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, "..", "..");
export const UI_PORT = 51888;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves once cond() (async allowed) gives something truthy; throws after ms.
export async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  let last = "";
  for (;;) {
    let v;
    try {
      v = await cond();
    } catch (err) {
      v = undefined;
      last = `; last: ${err.message}`;
    }
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out (${ms} ms) waiting for ${what}${last}`);
    await sleep(100);
  }
}

export function portAnswers(port, ms = 300) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    const t = setTimeout(() => {
      s.destroy();
      resolve(false);
    }, ms);
    s.once("connect", () => {
      clearTimeout(t);
      s.destroy();
      resolve(true);
    });
    s.once("error", () => {
      clearTimeout(t);
      resolve(false);
    });
  });
}

export function hasCommand(name) {
  return spawnSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" }).status === 0;
}

// ----- the Wine prefix -----

export class WinePrefix {
  // dir: a new prefix (anything there is removed first); browserLog: where the URL handler's
  // stand-in writes each address it is asked to open.
  constructor(dir) {
    this.dir = dir;
    this.browserLog = path.join(path.dirname(dir), "opened-urls.txt");
    // Where the installer puts the client.
    this.programDir = path.join(dir, "drive_c", "Program Files", "Orvik Lane");
    this.exe = path.join(this.programDir, "OrvikLane.exe");
    this.winExe = "C:\\Program Files\\Orvik Lane\\OrvikLane.exe";
    this.windivertDir = path.join(dir, "drive_c", "ProgramData", "OrvikLane", "windivert");
  }

  env(extra = {}) {
    const env = { ...process.env, WINEPREFIX: this.dir, WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree,mshtml=", ...extra };
    // Wine's own LOCALAPPDATA and ProgramData, inside the prefix, must apply.
    for (const k of ["LOCALAPPDATA", "ProgramData", "PROGRAMDATA", "ProgramFiles", "PUBLIC", "APPDATA"]) delete env[k];
    return env;
  }

  // Makes the prefix (wineboot through cmake/wine-run) and points Wine's URL handler at a
  // stand-in that records the address instead of starting a browser on the host.
  create(exeSource = null) {
    this.kill();
    rmSync(this.dir, { recursive: true, force: true });
    rmSync(this.browserLog, { force: true });
    mkdirSync(path.dirname(this.dir), { recursive: true });
    const opener = path.join(path.dirname(this.dir), "record-url.sh");
    writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.browserLog}'\n`);
    chmodSync(opener, 0o755);
    const r = spawnSync(path.join(REPO, "cmake", "wine-run"),
      ["reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/t", "REG_SZ", "/d", opener, "/f"],
      { env: this.env(), encoding: "utf8", timeout: 120000 });
    if (r.status !== 0) throw new Error(`wine prefix: ${r.stderr || r.error}`);
    if (!exeSource) return;
    mkdirSync(this.programDir, { recursive: true });
    writeFileSync(this.exe, readFileSync(exeSource));
  }

  dataDir() {
    const users = path.join(this.dir, "drive_c", "users");
    for (const u of readdirSync(users)) {
      const d = path.join(users, u, "AppData", "Local", "OrvikLane");
      if (existsSync(d)) return d;
    }
    return null;
  }

  // The name of the prefix's one account, whose profile holds AppData.
  userName() {
    const users = path.join(this.dir, "drive_c", "users");
    return readdirSync(users).find((u) => u !== "Public" && existsSync(path.join(users, u, "AppData"))) ?? null;
  }

  // The elevated instance's state folder (ProgramData\OrvikLane\users\<SID>): its settings,
  // log and ui.token.
  stateDir() {
    const users = path.join(this.dir, "drive_c", "ProgramData", "OrvikLane", "users");
    if (!existsSync(users)) return null;
    const [sid] = readdirSync(users);
    return sid ? path.join(users, sid) : null;
  }

  openedUrls() {
    return existsSync(this.browserLog) ? readFileSync(this.browserLog, "utf8").split("\n").filter(Boolean) : [];
  }

  // Starts the client (its Windows path, or `program`) with `args`; the wine starter's exit is reported.
  start(args = [], extraEnv = {}, program = this.winExe) {
    const child = spawn("wine", [program, ...args], { env: this.env(extraEnv), stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
    return { child, exited, output: () => output };
  }

  // The Linux processes that Wine runs a program of this prefix in (the client by default): [{pid, args}].
  clientProcesses(program = /OrvikLane\.exe$/i) {
    const out = [];
    for (const e of readdirSync("/proc")) {
      if (!/^\d+$/.test(e)) continue;
      try {
        const args = readFileSync(`/proc/${e}/cmdline`, "latin1").split("\0").filter(Boolean);
        if (!args.some((a) => program.test(a))) continue;
        const env = readFileSync(`/proc/${e}/environ`, "latin1").split("\0");
        if (!env.includes(`WINEPREFIX=${this.dir}`)) continue;
        out.push({ pid: Number(e), args });
      } catch {
        // gone meanwhile
      }
    }
    return out;
  }

  // Ends every Wine process of this prefix.
  kill() {
    if (existsSync(this.dir)) spawnSync("wineserver", ["-k"], { env: this.env(), stdio: "ignore", timeout: 20000 });
  }
}

// ----- the panel simulator -----

export async function startPanelSim(program, scenarioFile) {
  const child = spawn(program, [scenarioFile, "--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const base = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`panel-sim did not start: ${output}`)), 15000);
    child.stdout.on("data", (d) => {
      output += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (m) {
        clearTimeout(t);
        resolve(m[1]);
      }
    });
    child.stderr.on("data", (d) => (output += d));
    child.once("exit", (code) => reject(new Error(`panel-sim ended (${code}): ${output}`)));
  });
  const post = (p, body) =>
    fetch(base + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body ?? {}) });
  return {
    base,
    requests: async () => (await fetch(base + "/_sim/requests")).json(),
    fault: (p, fault) => post("/_sim/fault", { path: p, fault }),
    reset: () => post("/_sim/reset"),
    stop() {
      child.kill("SIGTERM");
    },
  };
}

// ----- the wireguard-go relay (root) -----

const SERVER_SCRIPT = path.join(REPO, "wg", "testing", "wg_server.sh");
// A public address (the router would take a private one for local) that the relay's namespace
// forwards to the echo service on our side of the veth.
export const ECHO_IP = "198.51.100.7";
export const ECHO_PORT = 7;

function freeOctet() {
  const used = new Set();
  try {
    for (const d of readdirSync("/run").filter((n) => n.startsWith("orvik-orvw"))) {
      try {
        used.add(Number(readFileSync(`/run/${d}/octet`, "utf8")));
      } catch {
        // no octet yet
      }
    }
  } catch {
    // no /run
  }
  for (let i = 0; i < 100; i++) {
    const o = 150 + Math.floor(Math.random() * 100);
    if (!used.has(o)) return o;
  }
  return 249;
}

// Returns {skip} when the machine cannot host it, else the relay with its client configuration.
export async function startRelay(workDir) {
  const name = "orvw" + Math.floor(Math.random() * 0xffffff).toString(16).padStart(6, "0");
  const octet = freeOctet();
  const out = path.join(workDir, `${name}.conf`);
  const r = spawnSync("sh", [SERVER_SCRIPT, "up", name, String(octet), out], { encoding: "utf8", timeout: 30000 });
  const text = existsSync(out) ? readFileSync(out, "utf8") : "";
  if (text.startsWith("SKIP ")) return { skip: text.slice(5).trim() };
  const down = () => spawnSync("sh", [SERVER_SCRIPT, "down", name], { stdio: "ignore", timeout: 30000 });
  if (r.status !== 0 || !text.startsWith("[Interface]")) {
    down();
    throw new Error(`relay: ${text || r.stderr}`);
  }
  const echoAddr = /EchoAddress = (\S+)/.exec(text)[1];
  const config = text.replace(/^EchoAddress = .*\n?/m, "");
  const endpoint = /Endpoint = (\S+)/.exec(config)[1];
  // Inside the namespace, datagrams for the echo address go to our side of the veth.
  const rules = `table ip orvikecho {\n chain pre {\n  type nat hook prerouting priority -100; policy accept;\n` +
    `  ip daddr ${ECHO_IP} udp dport ${ECHO_PORT} dnat to ${echoAddr}:${ECHO_PORT}\n }\n}\n`;
  const nft = spawnSync("ip", ["netns", "exec", name, "nft", "-f", "-"], { input: rules, encoding: "utf8" });
  if (nft.status !== 0) {
    down();
    throw new Error(`relay: nft: ${nft.stderr}`);
  }
  const echo = dgram.createSocket("udp4");
  const echoed = [];
  echo.on("message", (msg, from) => {
    echoed.push({ msg, from });
    echo.send(msg, from.port, from.address);
  });
  await new Promise((resolve, reject) => {
    echo.once("error", reject);
    echo.bind(ECHO_PORT, echoAddr, resolve);
  });
  const tunnelAddr = /Address = ([\d.]+)/.exec(config)[1];
  return {
    name,
    config,
    endpoint,
    tunnelAddr,
    echoed,
    stop() {
      try {
        echo.close();
      } catch {
        // closed
      }
      down();
    },
  };
}
