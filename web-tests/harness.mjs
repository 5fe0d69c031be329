// Shared pieces of the page tests: headless Chromium from PATH, the real UI server when one is
// given, and where screenshots go.
import { spawn } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, "..");

// Full path of an executable found on PATH, or "" when there is none.
export function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // not here
    }
  }
  return "";
}

export const CHROMIUM = findOnPath("chromium");
export const isRoot = process.getuid?.() === 0;

const FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// No internet on the test machines: the web-font service answers each page an empty
// stylesheet, so the page keeps its fallback fonts as offline, without a failed request of the
// test's making. Through the page's own DevTools session, not Playwright's routing: with that
// on, Chromium never asks for a page's icon, and the tests could not see what a user's does.
const FONT_ORIGINS = ["https://fonts.googleapis.com/*", "https://fonts.gstatic.com/*"];
async function fontStandIn(context, page) {
  const cdp = await context.newCDPSession(page);
  cdp.on("Fetch.requestPaused", (e) =>
    cdp
      .send("Fetch.fulfillRequest", {
        requestId: e.requestId,
        responseCode: 200,
        responseHeaders: [{ name: "Content-Type", value: "text/css" }],
        body: "",
      })
      .catch(() => {}),
  );
  await cdp.send("Fetch.enable", { patterns: FONT_ORIGINS.map((urlPattern) => ({ urlPattern })) });
}

// Starts headless Chromium with a fresh profile. The result's context is the browser's one
// persistent context; close() ends Chromium and removes the profile.
export async function launchBrowser() {
  if (!CHROMIUM) throw new Error("chromium not found on PATH");
  const profile = mkdtempSync(path.join(tmpdir(), "orvik-chromium-"));
  const args = [...FLAGS];
  if (isRoot) args.push("--no-sandbox");
  // The profile directory is Chromium's --user-data-dir; Playwright passes it that way.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    chromiumSandbox: !isRoot,
    viewport: { width: 1180, height: 820 },
    locale: "fa-IR",
  });
  const errors = []; // script errors of every page, so a test file can insist there were none
  return {
    context,
    errors,
    async newPage() {
      const page = await context.newPage();
      await fontStandIn(context, page);
      page.on("pageerror", (err) => errors.push(`${page.url()}: ${err.message}`));
      return page;
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Where screenshots are written: the build tree when ORVIK_BUILD is set, else build/web-tests.
export function screenshotDir() {
  const base = process.env.ORVIK_BUILD || path.join(REPO, "build", "linux");
  const dir = path.join(base, "web-tests");
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitForPort(port, deadlineMs) {
  const until = Date.now() + deadlineMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, "127.0.0.1");
      sock.once("connect", () => {
        sock.destroy();
        resolve();
      });
      sock.once("error", () => {
        sock.destroy();
        if (Date.now() > until) reject(new Error(`nothing listens on port ${port}`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

// The real UI server: the program named by ORVIK_UI_SERVER (else <ORVIK_BUILD>/tools/orvik-ui-server
// when the build has one), started as
//   <program> --port=<port> --token=<token> --data-dir=<fresh directory>
// serving the client's UI handler on 127.0.0.1:<port> with its own panel simulator and fake
// capture driver. Returns null when there is no such executable.
export function uiServerProgram() {
  const candidates = [process.env.ORVIK_UI_SERVER || ""];
  if (process.env.ORVIK_BUILD) candidates.push(path.join(process.env.ORVIK_BUILD, "tools", "orvik-ui-server"));
  for (const p of candidates) {
    if (!p) continue;
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // not built
    }
  }
  return null;
}

// port: to start it again where a page (and its worker) knew it.
export async function startUiServer(program, token, { port } = {}) {
  port ??= await freePort();
  const dataDir = mkdtempSync(path.join(tmpdir(), "orvik-ui-data-"));
  const child = spawn(program, [`--port=${port}`, `--token=${token}`, `--data-dir=${dataDir}`], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  try {
    await Promise.race([
      waitForPort(port, 20000),
      exited.then((code) => {
        throw new Error(`UI server ended early (${code}): ${output}`);
      }),
    ]);
  } catch (err) {
    child.kill();
    rmSync(dataDir, { recursive: true, force: true });
    throw err;
  }
  return {
    port,
    token,
    base: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/?t=${encodeURIComponent(token)}`,
    exited,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
