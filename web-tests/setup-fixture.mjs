// A stand-in for the installer's page process: its routes and token guard, with canned answers.
import { execFileSync } from "node:child_process";
import { randomBytes, timingSafeEqual } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { encodeJSON } from "./fixture-server.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SETUP_PAGE_FILE = path.join(HERE, "..", "setup", "ui", "index.html");
export const SETUP_CSP =
  "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline' https://fonts.googleapis.com; " +
  "font-src https://fonts.gstatic.com; img-src 'self'; connect-src 'self'";

// The icon as the build renders it: the build's PNG when there is one, else rendered here from
// the SVG, else a 1x1 PNG.
let iconCache = null;
function iconBytes() {
  if (iconCache) return iconCache;
  const built = path.join(process.env.ORVIK_BUILD || path.join(HERE, "..", "build", "linux"), "icon", "orviklane-256.png");
  if (existsSync(built)) return (iconCache = readFileSync(built));
  try {
    iconCache = execFileSync("rsvg-convert", ["--width=96", "--height=96", path.join(HERE, "..", "assets", "icon.svg")]);
  } catch {
    iconCache = Buffer.from(
      "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
        "1f15c4890000000d49444154789c63f8cfc0f01f0005000201a5f6b0c60000000049454e44ae426082",
      "hex",
    );
  }
  return iconCache;
}

const eq = (a, b) => {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
};

export class SetupFixture {
  constructor({ installed = "" } = {}) {
    this.token = randomBytes(16).toString("hex");
    this.info = { dir: "C:\\Program Files\\OrvikLane", installed, version: "1.6.0" };
    this.installReply = { status: 200, body: { ok: true } };
    this.calls = [];
  }
  get url() {
    return `http://127.0.0.1:${this.server.address().port}/?t=${this.token}`;
  }
  callsTo(p) {
    return this.calls.filter((c) => c.path === p);
  }
  start() {
    this.server = http.createServer(async (req, res) => {
      const u = new URL(req.url, "http://127.0.0.1");
      const chunks = [];
      for await (const c of req) chunks.push(c);
      let body = {};
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}");
      } catch {
        body = {};
      }
      const send = (status, type, data) => {
        res.writeHead(status, { "Content-Type": type });
        res.end(data);
      };
      const json = (status, v) => send(status, "application/json", encodeJSON(v));
      if (u.pathname === "/" && req.method === "GET") {
        if (!eq(u.searchParams.get("t") ?? "", this.token)) return send(403, "text/plain; charset=utf-8", "forbidden\n");
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Security-Policy": SETUP_CSP });
        return res.end(readFileSync(SETUP_PAGE_FILE));
      }
      if (u.pathname === "/icon.png" && req.method === "GET") return send(200, "image/png", iconBytes());
      const routes = { "/api/info": "GET", "/api/install": "POST", "/api/launch": "POST", "/api/close": "POST", "/api/ping": "POST" };
      if (!(u.pathname in routes)) return send(404, "text/plain", "404 page not found\n");
      if (routes[u.pathname] !== req.method) return send(405, "text/plain", "Method Not Allowed\n");
      if (!eq(String(req.headers["x-ol"] ?? ""), this.token)) return send(403, "text/plain; charset=utf-8", "forbidden\n");
      this.calls.push({ path: u.pathname, body, contentType: req.headers["content-type"] });
      switch (u.pathname) {
        case "/api/info":
          return json(200, this.info);
        case "/api/install": {
          const r = this.installReply;
          if (r.gate) await r.gate;
          return r.raw !== undefined ? send(r.status, "text/plain", r.raw) : json(r.status, r.body);
        }
        default:
          return json(200, { ok: true });
      }
    });
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this)));
  }
  stop() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
