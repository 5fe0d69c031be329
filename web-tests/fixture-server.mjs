// A stand-in for the client's UI server, for developing and testing the page without the
// connection core: the same routes and token checks, answering with canned state documents.
//
//   node fixture-server.mjs [port] [scenario]    serves one scenario for a look in a browser
//   node fixture-server.mjs --port=N --token=T   the same with the real UI server's flags
import { randomBytes, timingSafeEqual } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = path.join(HERE, "..", "app", "ui");
export const PAGE_FILE = path.join(PAGE_DIR, "index.html");

export const CSP =
  "default-src 'self'; script-src 'self'; " +
  "style-src 'unsafe-inline' https://fonts.googleapis.com; font-src https://fonts.gstatic.com; img-src 'self' data:; " +
  "connect-src 'self'";

export const WRONG_KEY = "کلید اشتباهه";
export const PROBE_BUSY = "موقع اتصال نمیشه سرورها رو تست کرد";
export const BAD_URL = "آدرس نامعتبر";
export const WRONG_CODE = "کد واردشده اشتباهه";

const HOSTILE = `<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">`;
const nowSec = () => Math.floor(Date.now() / 1000);
const iso = (ms) => new Date(ms).toISOString();

// ---- canned state documents ----

function base(extra = {}) {
  return {
    version: "1.6.0",
    state: "idle",
    error: "",
    logged_in: false,
    has_key: false,
    panel: "https://panel.example",
    region_choice: "",
    updating: "",
    update_pending: "",
    auto_connect: false,
    ...extra,
  };
}

function game(id, name, o = {}) {
  return { id, name, on: true, allowed: true, launcher: false, mode: "full", running: false, has_exe: true, ...o };
}

function signedIn(extra = {}) {
  return base({
    logged_in: true,
    has_key: true,
    user: {
      name: "",
      phone: "09121234567",
      plan_id: "m1",
      expires_at: iso(Date.now() + 20 * 86400000),
      used_bytes: 5 * 1024 * 1024 * 1024 + 300 * 1024 * 1024,
      used_seconds: 12.5 * 3600,
    },
    plan: { id: "m1", name: "ماهانه", monthly_hours: 100, monthly_gb: 50, free: false },
    allowed: true,
    reason: "",
    games: [
      game("cod", "Call of Duty: Mobile", { mode: "smart" }),
      game("pubg", "PUBG", { running: true }),
      game("steam", "Steam", { launcher: true, running: true }),
      game("valo", "Valorant", { allowed: false }),
      game("new", "بازی جدید", { has_exe: false, on: false }),
      game("evil", HOSTILE, { on: false }),
    ],
    regions: [
      { link_id: "de1", name: "Frankfurt", region: "DE", online: true, rtt_ms: 41, probe_error: "" },
      { link_id: "tr1", name: "Istanbul", region: "TR", online: true },
      { link_id: "nl1", name: "Amsterdam", region: "NL", online: false, rtt_ms: 0, probe_error: "خاموش" },
      { link_id: "x1", name: HOSTILE, region: "XX", online: true, rtt_ms: 0, probe_error: "handshake timed out" },
    ],
    latest_version: "1.6.0",
    system_allowed: true,
    system: false,
    ...extra,
  });
}

// 180 one-second samples ending now: 40..52 ms with a few lost ones.
export function samples(n = 180, end = nowSec()) {
  const pts = [];
  for (let i = 0; i < n; i++) {
    const t = end - (n - 1 - i);
    const lost = i % 37 === 20;
    pts.push({ t, rtt: lost ? -1 : 40 + ((i * 7) % 13) });
  }
  return pts;
}

function connectedBlock(extra = {}) {
  return {
    region: "Frankfurt",
    region_code: "DE",
    link_id: "de1",
    since: new Date(Date.now() - 3725 * 1000).toISOString().replace("Z", "123456+00:00"),
    rtt_ms: 43,
    up: true,
    link: "up",
    tx: 1536,
    rx: 5 * 1024 * 1024 + 512 * 1024,
    programs: ["codm.exe", "pubg.exe"],
    login_ips: 3,
    ...extra,
  };
}

export const scenarios = {
  signedOut: () => base(),
  signedOutUpdating: () => base({ updating: "1.7.0" }),
  idle: () => signedIn(),
  connecting: () => signedIn({ state: "connecting" }),
  connected: () =>
    signedIn({
      state: "connected",
      connected: connectedBlock(),
      live: { pts: samples(), sent: 60, loss: 1.6666666, avg: 45.2, jitter: 4.25, grade: "fair" },
    }),
  connectedNoSamples: () =>
    signedIn({ state: "connected", connected: connectedBlock({ programs: null, login_ips: 0 }), live: { pts: null, sent: 0 } }),
  expiring: () => {
    const d = signedIn();
    d.user.expires_at = iso(Date.now() + 2.5 * 86400000);
    return d;
  },
  notAllowed: () => signedIn({ allowed: false, reason: "اشتراک شما تموم شده" }),
  updatePending: () => signedIn({ state: "connected", connected: connectedBlock(), update_pending: "1.7.0" }),
  updating: () => signedIn({ updating: "1.7.0" }),
  error: () => signedIn({ error: "سرور در دسترس نیست" }),
  unlimited: () => {
    const d = signedIn({ plan: { id: "life", name: "دائمی", monthly_hours: 0, monthly_gb: 0, free: false } });
    d.user.expires_at = "0001-01-01T00:00:00Z";
    return d;
  },
  planless: () => {
    const d = signedIn({ plan: null });
    d.user.expires_at = "0001-01-01T00:00:00Z";
    return d;
  },
};

// ---- the server ----

const sameLengthEqual = (a, b) => {
  const x = Buffer.from(a, "utf8");
  const y = Buffer.from(b, "utf8");
  return x.length === y.length && timingSafeEqual(x, y);
};

// JSON as the client writes it: <, > and & escaped, closing newline.
export function encodeJSON(v) {
  return JSON.stringify(v).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026") + "\n";
}

// Lenient body: anything that is not a JSON object reads as {}; keys looked up in any letter case.
function field(body, name) {
  if (!body || typeof body !== "object" || Array.isArray(body)) return undefined;
  if (name in body) return body[name];
  const k = Object.keys(body).find((k) => k.toLowerCase() === name);
  return k === undefined ? undefined : body[k];
}
const str = (v) => (typeof v === "string" ? v : "");
const bool = (v) => v === true;

const ROUTES = new Set([
  "/api/state", "/api/login", "/api/otp/send", "/api/otp/verify", "/api/logout", "/api/connect",
  "/api/disconnect", "/api/refresh", "/api/games", "/api/system", "/api/region", "/api/probe",
  "/api/plans", "/api/buy", "/api/autoconnect", "/api/paystatus", "/api/payments", "/api/openbrowser",
  "/api/quit", "/api/hold",
]);

// A QR drawing as a panel might send it, with what a compromised panel could add to it.
export const QR_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" id="qrcode" onload="window.__pwned=3"><rect width="21" height="21" fill="#fff"/>' +
  '<path d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1zM10 10h2v2h-2z" fill="#000"/>' +
  '<script>window.__pwned=4</script><foreignObject><img src="x" onerror="window.__pwned=5"></foreignObject>' +
  '<a href="javascript:window.__pwned=6"><rect class="lure" width="1" height="1"/></a></svg>';

export class Fixture {
  constructor(scenario = "signedOut") {
    this.token = randomBytes(16).toString("hex");
    this.doc = scenarios[scenario]();
    this.calls = [];
    this.connectDelayMs = 400;
    this.plans = {
      enabled: true,
      plans: [
        { id: "p30", name: "یک ماهه", days: 30, monthly_gb: 0, price_toman: 120000 },
        { id: "p90", name: "سه ماهه", days: 90, monthly_gb: 200, price_toman: 320000 },
        { id: "pl", name: "دائمی", days: 0, monthly_gb: 0, price_toman: 1500000 },
      ],
    };
    this.buyReply = { url: "https://pay.example/start/A0001", authority: "A0001", qr_svg: QR_SVG };
    this.payStatus = ["pending", "paid"];
    this.refId = "123456";
    this.payments = [
      { plan: "یک ماهه", date: "1405/10/09", ref_id: "987", amount: 120000, status: "paid" },
      { plan: "سه ماهه", date: "1405/09/01", amount: 320000, status: "pending" },
      { plan: HOSTILE, date: "1405/08/01", amount: 5000, status: "failed" },
      { plan: "تست", date: "1405/07/01", amount: 1000, status: "refunded" },
    ];
    this.server = null;
  }

  get url() {
    return `${this.base}/?t=${this.token}`;
  }
  get base() {
    return `http://127.0.0.1:${this.server.address().port}`;
  }
  callsTo(p) {
    return this.calls.filter((c) => c.path === p);
  }

  start(port = 0) {
    this.server = http.createServer((req, res) => this.handle(req, res).catch((err) => {
      res.writeHead(500, { "Content-Type": "text/plain" });
      res.end(String(err) + "\n");
    }));
    return new Promise((resolve) => this.server.listen(port, "127.0.0.1", () => resolve(this)));
  }
  stop() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  async handle(req, res) {
    const u = new URL(req.url, "http://127.0.0.1");
    // The client killed: nothing answers any more (the connection is dropped unanswered).
    if (this.gone) return req.socket.destroy();
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString("utf8");
    const text = (status, body, type = "text/plain; charset=utf-8") => {
      res.writeHead(status, { "Content-Type": type });
      res.end(body);
    };
    const json = (v, status = 200) => text(status, encodeJSON(v), "application/json");
    const fail = (msg) => json({ error: msg }, 400);

    if (u.pathname === "/") {
      if (req.method !== "GET") return text(405, "Method Not Allowed\n");
      const t = u.searchParams.get("t") ?? "";
      if (!sameLengthEqual(t, this.token)) return text(403, "forbidden\n");
      res.writeHead(200, {
        "Content-Type": "text/html; charset=utf-8",
        "Cache-Control": "no-store",
        "Content-Security-Policy": CSP,
      });
      return res.end(readFileSync(PAGE_FILE));
    }
    // The page's modules, as the client serves them: no token.
    const mod = u.pathname.match(/^\/ui\/([a-z_]+\.mjs)$/);
    if (mod && req.method === "GET" && existsSync(path.join(PAGE_DIR, mod[1]))) {
      return text(200, readFileSync(path.join(PAGE_DIR, mod[1])), "text/javascript; charset=utf-8");
    }
    if (u.pathname === "/sw.js" && req.method === "GET") {
      return text(200, readFileSync(path.join(PAGE_DIR, "sw.js")), "text/javascript; charset=utf-8");
    }
    if (!ROUTES.has(u.pathname)) return text(404, "404 page not found\n");
    const wantGet = u.pathname === "/api/state";
    if ((req.method === "GET") !== wantGet) return text(405, "Method Not Allowed\n");
    if (!sameLengthEqual(String(req.headers["x-ol"] ?? ""), this.apiToken ?? this.token)) return text(403, "forbidden\n");

    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      body = {};
    }
    this.calls.push({ path: u.pathname, body, contentType: req.headers["content-type"] });
    // A slow panel behind a route: its answer comes this much later.
    if (this.delays?.[u.pathname]) await new Promise((r) => setTimeout(r, this.delays[u.pathname]));
    if (this.refusals?.[u.pathname]) return fail(this.refusals[u.pathname]);
    const d = this.doc;
    switch (u.pathname) {
      case "/api/state":
        return json(d);
      case "/api/login": {
        const key = str(field(body, "key")).trim();
        if (key !== "good-key") return fail(WRONG_KEY);
        const panel = str(field(body, "panel")).trim().replace(/\/+$/, "");
        this.doc = scenarios.idle();
        if (panel) this.doc.panel = panel;
        return json(this.doc);
      }
      case "/api/otp/send": {
        const phone = str(field(body, "phone"));
        if (!/^09[0-9]{9}$/.test(phone)) return fail("شماره موبایل درست نیست");
        return json({ ok: true, test_mode: true });
      }
      case "/api/otp/verify": {
        if (str(field(body, "code")) !== "12345") return fail(WRONG_CODE);
        this.doc = scenarios.idle();
        return json({ ...this.doc, free_plan: true, new_user: true });
      }
      case "/api/logout":
        this.doc = { ...scenarios.signedOut(), panel: d.panel };
        return json(this.doc);
      case "/api/connect": {
        if (d.state === "connected") return json(d);
        if (d.allowed === false) return fail(d.reason || "اشتراک فعال نیست");
        d.state = "connecting";
        await new Promise((r) => setTimeout(r, this.connectDelayMs));
        Object.assign(d, scenarios.connected(), {
          games: d.games, regions: d.regions, region_choice: d.region_choice, system: d.system,
        });
        return json(d);
      }
      case "/api/disconnect":
        d.state = "idle";
        delete d.connected;
        delete d.live;
        return json(d);
      case "/api/refresh":
        return json(d);
      case "/api/games": {
        const id = str(field(body, "id"));
        for (const g of d.games || []) if (g.id === id) g.on = bool(field(body, "on"));
        return json(d);
      }
      case "/api/system":
        d.system = bool(field(body, "on")) && d.system_allowed === true;
        return json(d);
      case "/api/region":
        d.region_choice = str(field(body, "link_id"));
        return json(d);
      case "/api/probe":
        // While connected the client measures the servers beside the tunnel; only a connect in
        // progress refuses.
        if (d.state === "connecting") return fail(PROBE_BUSY);
        if (!d.regions) return fail(WRONG_KEY);
        for (const r of d.regions) {
          if (!r.online) Object.assign(r, { rtt_ms: 0, probe_error: "خاموش" });
          else if (r.link_id === "x1") Object.assign(r, { rtt_ms: 0, probe_error: "handshake timed out" });
          else Object.assign(r, { rtt_ms: 30 + r.link_id.length, probe_error: "" });
        }
        return json(d);
      case "/api/plans":
        return json(this.plans);
      case "/api/buy":
        if (!d.has_key) return fail(WRONG_KEY);
        return json(this.buyReply);
      case "/api/hold":
        d.hold_when_down = bool(field(body, "on"));
        return json(d);
      case "/api/autoconnect":
        d.auto_connect = bool(field(body, "on"));
        return json(d);
      case "/api/paystatus": {
        const status = this.payStatus.length > 1 ? this.payStatus.shift() : this.payStatus[0];
        return json(status === "paid" ? { status, ref_id: this.refId } : { status });
      }
      case "/api/payments":
        return json(this.payments);
      case "/api/openbrowser":
        if (!str(field(body, "url")).startsWith("https://")) return fail(BAD_URL);
        return json({ ok: true });
      case "/api/quit":
        this.quit = true;
        return json({ ok: true });
    }
    return text(404, "404 page not found\n");
  }
}

export async function startFixture(scenario) {
  return new Fixture(scenario).start();
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  // Either positional [port] [scenario], or the real UI server's flags (--port=, --token=), so the
  // fixture can stand in for it.
  const flags = Object.fromEntries(
    process.argv.slice(2).filter((a) => a.startsWith("--")).map((a) => a.slice(2).split(/=(.*)/s).slice(0, 2)),
  );
  const pos = process.argv.slice(2).filter((a) => !a.startsWith("--"));
  const fx = new Fixture(flags.scenario || pos[1] || "signedOut");
  if (flags.token) fx.token = flags.token;
  await fx.start(Number(flags.port || pos[0] || 0));
  console.log(fx.url);
}
