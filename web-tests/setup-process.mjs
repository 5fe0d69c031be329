// The real installer page process for the page tests: the Linux program in a PID namespace of its
// own with a temporary install root, or the Windows program in a fresh Wine prefix. Either way its
// window opener is pointed at a stand-in that records the address, which is how a test learns it.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os, { tmpdir } from "node:os";
import path from "node:path";
import { REPO, isRoot } from "./harness.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out (${ms} ms) waiting for ${what}`);
    await sleep(50);
  }
}

export const hasCommand = (name) => spawnSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" }).status === 0;

export const UNINSTALL_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane";

// The build trees: ORVIK_BUILD is the Linux one; the Windows one is ORVIK_WIN_BUILD, else its sibling.
export const LINUX_BUILD = path.resolve(process.env.ORVIK_BUILD || path.join(REPO, "build", "linux"));
export const WIN_BUILD = path.resolve(process.env.ORVIK_WIN_BUILD || path.join(LINUX_BUILD, "..", "windows"));

// A started page process: its window address (from the recorded opener call) and its end.
class PageProcess {
  constructor(child) {
    this.child = child;
    this.out = "";
    child.stdout.on("data", (d) => (this.out += d));
    child.stderr.on("data", (d) => (this.out += d));
    this.exitedAt = null;
    this.exited = new Promise((resolve) =>
      child.once("exit", (code, signal) => {
        this.exitedAt = performance.now();
        resolve(code ?? signal);
      }),
    );
  }
  get running() {
    return this.exitedAt === null;
  }
  output() {
    return this.out;
  }
  // What the page calls: a guarded route with the token, or without when token is null.
  call(route, { method = "POST", token = this.token, body = "{}" } = {}) {
    const headers = { "Content-Type": "application/json" };
    if (token !== null) headers["X-OL"] = token;
    return fetch(this.base + route, { method, headers, body: method === "GET" ? undefined : body });
  }
  useUrl(url) {
    const u = new URL(url);
    this.url = url;
    this.base = u.origin;
    this.token = u.searchParams.get("t");
  }
}

// ----- Linux -----

// The Linux installer with every place it writes under a fresh root: ProgramFiles and the rest
// point there, and `chromium` on its PATH is a stand-in that records its arguments. As root it
// runs in a PID namespace of its own, so that the install's taskkill ends no client of another
// test on this machine.
export class LinuxSetup {
  constructor(program) {
    this.program = program;
    this.root = mkdtempSync(path.join(tmpdir(), "orvik-setup-"));
    this.programDir = path.join(this.root, "pf", "Orvik Lane");
    this.opened = path.join(this.root, "opened.txt");
  }

  static pidNamespaceSkip() {
    if (!isRoot) return false; // without rights there is no install to contain
    const r = spawnSync("unshare", ["--pid", "--fork", "--mount-proc", "true"], { stdio: "ignore", timeout: 10000 });
    return r.status === 0 ? false : "needs unshare --pid: the install's taskkill must not reach this machine's other programs";
  }

  async start() {
    const bin = path.join(this.root, "bin");
    for (const d of ["bin", "pf", "pd", "pub", "tmp", "home", "la"]) mkdirSync(path.join(this.root, d), { recursive: true });
    writeFileSync(path.join(bin, "chromium"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${this.opened}'\n`);
    chmodSync(path.join(bin, "chromium"), 0o755);
    const env = {
      ...process.env,
      PATH: `${bin}:/usr/sbin:/usr/bin:/sbin:/bin`,
      ProgramFiles: path.join(this.root, "pf"),
      ProgramData: path.join(this.root, "pd"),
      PUBLIC: path.join(this.root, "pub"),
      LOCALAPPDATA: path.join(this.root, "la"),
      TMPDIR: path.join(this.root, "tmp"),
      HOME: path.join(this.root, "home"),
      USERDOMAIN: "TEST",
      USERNAME: "tester",
    };
    const [cmd, args] = isRoot
      ? ["unshare", ["--pid", "--fork", "--mount-proc", "--kill-child", this.program]]
      : [this.program, []];
    this.proc = new PageProcess(spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] }));
    const url = await Promise.race([
      waitFor(() => this.appUrl(), 30000, "the installer's window"),
      this.proc.exited.then((c) => {
        throw new Error(`the installer ended (${c}): ${this.proc.output()}`);
      }),
    ]);
    this.proc.useUrl(url);
    return this.proc;
  }

  // The --app= address the window opener was given.
  appUrl() {
    if (!existsSync(this.opened)) return null;
    const line = readFileSync(this.opened, "utf8").split("\n").find((l) => l.startsWith("--app="));
    return line ? line.slice("--app=".length) : null;
  }

  windowArgs() {
    return existsSync(this.opened) ? readFileSync(this.opened, "utf8").split("\n").filter(Boolean) : [];
  }

  async stop() {
    if (this.proc?.running) {
      this.proc.child.kill("SIGTERM");
      await Promise.race([this.proc.exited, sleep(5000)]);
    }
    rmSync(this.root, { recursive: true, force: true });
  }
}

// ----- Wine -----

// Ended by a signal, the test process still runs its exit listeners (each prefix's wineserver -k).
let signalsHooked = false;
function exitOnSignals() {
  if (signalsHooked) return;
  signalsHooked = true;
  for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) process.once(sig, () => process.exit(128 + os.constants.signals[sig]));
}

// A fresh Wine prefix of one test file, in a temporary directory, removed at the end; its
// wineserver is ended on every way out of the process.
export class SetupPrefix {
  constructor() {
    this.work = mkdtempSync(path.join(tmpdir(), "orvik-wine-setup-"));
    this.dir = path.join(this.work, "prefix");
    this.opened = path.join(this.work, "opened-urls.txt");
    this.programDir = path.join(this.dir, "drive_c", "Program Files", "Orvik Lane");
    this.tasksDir = path.join(this.dir, "drive_c", "windows", "system32", "tasks");
    this.publicDesktop = path.join(this.dir, "drive_c", "users", "Public", "Desktop");
    this.killOnExit = () => {
      this.kill();
      rmSync(this.work, { recursive: true, force: true });
    };
    process.once("exit", this.killOnExit);
    exitOnSignals();
  }

  env() {
    const env = { ...process.env, WINEPREFIX: this.dir, WINEDEBUG: "-all", WINEDLLOVERRIDES: "mscoree,mshtml=" };
    // The prefix's own places must apply, not a Linux caller's.
    for (const k of ["LOCALAPPDATA", "ProgramData", "PROGRAMDATA", "ProgramFiles", "PUBLIC", "APPDATA", "TEMP", "TMP"]) delete env[k];
    return env;
  }

  // Runs a Windows program (a built-in like reg, or a path) and waits: {status, stdout, stderr}.
  run(program, args, timeout = 60000) {
    return spawnSync("wine", [program, ...args], { env: this.env(), encoding: "utf8", timeout });
  }

  // The prefix (wineboot through cmake/wine-run) with Wine's URL handler pointed at the recorder.
  // wineboot returns while the new prefix is still being set up in the background; a
  // `schtasks /Create` in that time fails with exit 1 and no output, so the setup is waited out.
  create() {
    const recorder = path.join(this.work, "record-url.sh");
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.opened}'\n`);
    chmodSync(recorder, 0o755);
    const r = spawnSync(path.join(REPO, "cmake", "wine-run"),
      ["reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/t", "REG_SZ", "/d", recorder, "/f"],
      { env: this.env(), encoding: "utf8", timeout: 120000 });
    if (r.status !== 0) throw new Error(`wine prefix: ${r.stderr || r.error}`);
    spawnSync("wineserver", ["-w"], { env: this.env(), stdio: "ignore", timeout: 60000 });
  }

  // `reg query` of the uninstall entry: {name: [type, data]}, or null when the key is missing.
  uninstallValues() {
    const r = this.run("reg", ["query", UNINSTALL_KEY]);
    if (r.status !== 0) return null;
    const out = {};
    for (const line of r.stdout.split(/\r?\n/)) {
      const m = /^\s+(\S+)\s+(REG_\w+)\s+(.*)$/.exec(line);
      if (m) out[m[1]] = [m[2], m[3]];
    }
    return out;
  }

  // The SID of the prefix's user, from the profile list (the account the worker confirms).
  userSid() {
    const r = this.run("reg", ["query", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"]);
    const m = /\\(S-1-5-21-[0-9-]+)\s*$/m.exec(r.stdout ?? "");
    if (!m) throw new Error(`no user profile in the prefix: ${r.stdout}${r.stderr}`);
    return m[1];
  }

  // A task as Wine's Task Scheduler stores it, or null.
  task(name) {
    const p = path.join(this.tasksDir, name);
    if (!existsSync(p)) return null;
    const b = readFileSync(p);
    if (b[0] === 0xff && b[1] === 0xfe) return b.subarray(2).toString("utf16le");
    return b.toString("utf8").replace(/^\uFEFF/, "");
  }

  openedUrls() {
    return existsSync(this.opened) ? readFileSync(this.opened, "utf8").split("\n").filter(Boolean) : [];
  }

  // Starts the installer's page role and learns its address from the URL handler's recorder.
  async startPage(program) {
    const seen = this.openedUrls().length;
    const proc = new PageProcess(spawn("wine", [program], { env: this.env(), stdio: ["ignore", "pipe", "pipe"] }));
    const url = await Promise.race([
      waitFor(() => this.openedUrls()[seen], 60000, "the installer's window"),
      proc.exited.then((c) => {
        throw new Error(`the installer ended (${c}): ${proc.output()}`);
      }),
    ]);
    proc.useUrl(url);
    return proc;
  }

  kill() {
    if (existsSync(this.dir)) spawnSync("wineserver", ["-k"], { env: this.env(), stdio: "ignore", timeout: 20000 });
  }

  remove() {
    this.kill();
    process.removeListener("exit", this.killOnExit);
    rmSync(this.work, { recursive: true, force: true });
  }
}
