// The Windows installer under Wine in a fresh prefix of its own: the worker role installing into
// the prefix (read back from its files, Wine's `reg` and Wine's task store) and the page process's
// routes. The tests run in order and share the prefix; what Wine cannot carry is skipped by name.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { SetupPrefix, WIN_BUILD, hasCommand, waitFor } from "./setup-process.mjs";

const SETUP = path.join(WIN_BUILD, "setup", "OrvikLane-Setup.exe");
const CARRIED = path.join(WIN_BUILD, "setup", "carried", "carried-client.exe");
const ICON = path.join(WIN_BUILD, "icon", "orviklane-256.png");
const EXE = "C:\\Program Files\\Orvik Lane\\OrvikLane.exe";

const skip = !hasCommand("wine")
  ? "needs wine"
  : !existsSync(SETUP)
    ? `needs the Windows build's installer (${SETUP} is not built)`
    : false;

let prefix;
before(() => {
  if (skip) return;
  prefix = new SetupPrefix();
  prefix.create();
});
after(() => prefix?.remove());

const hexOptions = (o) => Buffer.from(JSON.stringify(o)).toString("hex");
// The worker's result goes into a pipe the page process makes and names by process and handle;
// this test, no Windows process, can hand none, so the worker refuses a path in its place (what
// an earlier version wrote to), writes nothing there, and leaves its text on its own output. The
// text through the pipe is setup_test's (WorkerTest, under Wine too).
const RESULT = "C:\\orviklane-setup-1.txt";
const resultFile = () => path.join(prefix.dir, "drive_c", "orviklane-setup-1.txt");

// The worker as the page process starts it: --worker <hex options> <pipe> <the page's user>.
function worker(options, user = prefix.userSid()) {
  rmSync(resultFile(), { force: true });
  const r = prefix.run(SETUP, ["--worker", hexOptions(options), RESULT, user], 120000);
  const text = existsSync(resultFile()) ? readFileSync(resultFile(), "utf8") : null;
  return { status: r.status, text, output: `${r.stdout}${r.stderr}` };
}

test("page process: 403 without the token, the icon without it, /api/info, ping, close ends it", { skip }, async (t) => {
  const proc = await prefix.startPage(SETUP);
  t.after(() => proc.child.kill());
  assert.match(proc.url, /^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{32}$/);
  const get = (p, headers = {}) => fetch(proc.base + p, { headers });

  for (const p of ["/", `/?t=${"0".repeat(32)}`, `/?t=${proc.token.slice(0, 16)}`]) {
    const r = await get(p);
    assert.equal(r.status, 403, p);
    assert.equal((await r.text()).trim(), "forbidden");
  }
  const pageAnswer = await get(`/?t=${proc.token}`);
  assert.equal(pageAnswer.status, 200);
  assert.equal(pageAnswer.headers.get("content-type"), "text/html; charset=utf-8");
  assert.match(pageAnswer.headers.get("content-security-policy"), /img-src 'self'/);
  assert.equal(pageAnswer.headers.get("cache-control"), null);
  assert.match(await pageAnswer.text(), /نصب اورویک لین/);
  assert.equal((await get(`/nope?t=${proc.token}`)).status, 404);

  const icon = await get("/icon.png");
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get("content-type"), "image/png");
  assert.deepEqual(Buffer.from(await icon.arrayBuffer()), readFileSync(ICON));

  for (const token of [null, "0".repeat(32)]) {
    const r = await proc.call("/api/info", { method: "GET", token });
    assert.equal(r.status, 403);
    assert.equal((await r.text()).trim(), "forbidden");
    assert.equal((await proc.call("/api/ping", { token })).status, 403);
  }
  // Nothing installed yet: installedVersion reads no uninstall entry.
  assert.equal(prefix.uninstallValues(), null, "no uninstall entry in the fresh prefix");
  const info = await proc.call("/api/info", { method: "GET" });
  assert.equal(info.headers.get("content-type"), "application/json");
  assert.equal(await info.text(), '{"dir":"C:\\\\Program Files\\\\Orvik Lane","installed":"","version":"1.6.0"}\n');
  const ping = await proc.call("/api/ping");
  assert.equal(await ping.text(), '{"ok":true}\n');

  const close = await proc.call("/api/close");
  const answered = performance.now();
  assert.equal(await close.text(), '{"ok":true}\n');
  await waitFor(() => !proc.running, 15000, "the page process to end after close");
  assert.equal(await proc.exited, 0);
  t.diagnostic(`the page process ended ${Math.round(proc.exitedAt - answered)} ms after the close answer`);
});

// The worker installs only for the account logged on to its session: another account's id (or
// none of this system's form) installs nothing, whatever the environment says.
test("worker: a user other than the session's is refused", { skip }, () => {
  for (const user of ["S-1-5-21-1-2-3-4242", "WINE\\someone"]) {
    const r = worker({ desktop: true, autostart: true }, user);
    assert.equal(r.status, 1, r.output);
    assert.ok(r.output.includes("کاربر نصبکننده شناخته نشد"), `${user}: ${r.output}`);
    assert.equal(r.text, null, "written to a path the command line named");
  }
  assert.equal(existsSync(path.join(prefix.programDir, "OrvikLane.exe")), false, "nothing installed");
  assert.equal(prefix.task("OrvikLane"), null, "no task registered");
});

test("worker: a failed install ends with status 1 and its text, never into a path the command line named", { skip }, () => {
  // A file where the program directory belongs: step 3 fails.
  mkdirSync(path.dirname(prefix.programDir), { recursive: true });
  writeFileSync(prefix.programDir, "in the way");
  try {
    const r = worker({ desktop: true, autostart: false });
    assert.equal(r.status, 1, r.output);
    assert.ok(r.output.includes("ساخت پوشه: "), r.output);
    assert.equal(r.text, null, "written to a path the command line named");
  } finally {
    rmSync(prefix.programDir, { force: true });
  }
  assert.equal(prefix.uninstallValues(), null, "no uninstall entry written");
});

let installed = false;

test("worker: installs the program, its icon, both tasks and the uninstall entry into the prefix", { skip }, () => {
  const r = worker({ desktop: true, autostart: true });
  assert.equal(r.status, 0, `${r.text ?? ""} ${r.output}`);
  assert.equal(r.text, null, "no result file on success");
  assert.deepEqual(readFileSync(path.join(prefix.programDir, "OrvikLane.exe")), readFileSync(CARRIED), "the carried client, unchanged");
  assert.equal(existsSync(path.join(prefix.programDir, "OrvikLane.exe.old")), false);
  assert.equal(existsSync(path.join(prefix.programDir, "OrvikLane.exe.new")), false);
  assert.deepEqual(readFileSync(path.join(prefix.programDir, "icon.png")), readFileSync(ICON));

  const size = readFileSync(CARRIED).length;
  assert.deepEqual(prefix.uninstallValues(), {
    DisplayName: ["REG_SZ", "Orvik Lane"],
    DisplayVersion: ["REG_SZ", "1.6.0"],
    Publisher: ["REG_SZ", "Orvik Lane"],
    DisplayIcon: ["REG_SZ", `${EXE},0`],
    InstallLocation: ["REG_SZ", "C:\\Program Files\\Orvik Lane"],
    UninstallString: ["REG_SZ", `"${EXE}" --uninstall`],
    URLInfoAbout: ["REG_SZ", "https://panel.orviklane.com"],
    NoModify: ["REG_DWORD", "0x1"],
    NoRepair: ["REG_DWORD", "0x1"],
    EstimatedSize: ["REG_DWORD", `0x${(Math.floor(size / 1024) + 500).toString(16)}`],
  });
  // Wine's Task Scheduler keeps the registration and the task's description.
  for (const name of ["OrvikLane", "OrvikLane Startup"]) {
    assert.match(prefix.task(name) ?? "", /<Author>Orvik Lane<\/Author>/, `task ${name}`);
  }
  installed = true;
});

// Wine's gaps: checked where Wine carries them, else skipped by name.
test("the logon task's trigger and command as stored", { skip }, (t) => {
  if (!installed) return t.skip("the install did not finish");
  const logon = prefix.task("OrvikLane Startup");
  if (!/<LogonTrigger>/.test(logon)) {
    return t.skip("Wine's Task Scheduler drops the Triggers, the Principal's content and the Exec action of a " +
      "definition it registers (the definition's bytes are checked by setup_test)");
  }
  assert.match(logon, /<Delay>PT10S<\/Delay>/);
  assert.match(logon, /<Arguments>--no-window<\/Arguments>/);
  assert.ok(logon.includes(`<Command>${EXE}</Command>`), logon);
});

test("the shortcut files", { skip }, (t) => {
  if (!installed) return t.skip("the install did not finish");
  const menu = path.join(prefix.dir, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "Orvik Lane.lnk");
  const desktop = path.join(prefix.publicDesktop, "Orvik Lane.lnk");
  if (!existsSync(menu) && !existsSync(desktop)) {
    return t.skip("Wine's powershell is a stub: it ends with status 0 without saving the shortcut, so no .lnk is made");
  }
  assert.ok(existsSync(menu), "the start menu link");
  assert.ok(existsSync(desktop), "the desktop link");
});

test("worker again without autostart or desktop: program replaced, logon task and desktop link removed", { skip }, (t) => {
  if (!installed) return t.skip("the first install did not finish");
  const exe = path.join(prefix.programDir, "OrvikLane.exe");
  writeFileSync(exe, "an older program");
  const link = path.join(prefix.publicDesktop, "Orvik Lane.lnk");
  mkdirSync(prefix.publicDesktop, { recursive: true });
  writeFileSync(link, "an earlier desktop link");
  const r = worker({ desktop: false, autostart: false });
  assert.equal(r.status, 0, `${r.text ?? ""} ${r.output}`);
  assert.deepEqual(readFileSync(exe), readFileSync(CARRIED));
  assert.equal(existsSync(exe + ".old"), false, "the moved-aside copy removed");
  assert.equal(existsSync(link), false, "the desktop link removed");
  assert.notEqual(prefix.task("OrvikLane"), null, "the start task is there");
  assert.equal(prefix.task("OrvikLane Startup"), null, "no logon task");
  assert.equal(prefix.uninstallValues()?.DisplayVersion?.[1], "1.6.0");
});

test("page process: /api/info reads the installed version \"1.6.0\"", { skip }, async (t) => {
  if (!installed) return t.skip("the install did not finish");
  const proc = await prefix.startPage(SETUP);
  t.after(() => proc.child.kill());
  const info = await (await proc.call("/api/info", { method: "GET" })).json();
  assert.deepEqual(info, { dir: "C:\\Program Files\\Orvik Lane", installed: "1.6.0", version: "1.6.0" });
  assert.equal(await (await proc.call("/api/close")).text(), '{"ok":true}\n');
  await waitFor(() => !proc.running, 15000, "the page process to end after close");
});
