import path from "node:path";
import { writeFileSync, readFileSync } from "node:fs";
import { DivertPeer, HandleState, divAddr, udpPacket, parseUdp } from "./divert-peer.mjs";
import { ECHO_IP, ECHO_PORT } from "./wine-world.mjs";
import { WinePrefix, startPanelSim, startRelay, waitFor, portAnswers, UI_PORT, sleep } from "./wine-world.mjs";
const W = "/work/main/build/winee2e-win", WORK = W + "/wine-repro";
const prefix = new WinePrefix(WORK + "/prefix");
prefix.create(W + "/app/OrvikLane.exe");
const peer = await new DivertPeer().start();
const relay = await startRelay(WORK);
const scen = { users: [{ key: "k", name: "W" }], regions: [{ link_id: "relay", exit: "Relay", region: "DE", online: true, endpoint: relay.endpoint, config: relay.config }],
  remote_config: { games: [{ id: "g", name: "Game", exe: ["game.exe"] }], flags: { system_wide: true } } };
writeFileSync(WORK + "/s.json", JSON.stringify(scen));
const panel = await startPanelSim("/work/main/build/winee2e-linux/tools/panel-sim/panel-sim", WORK + "/s.json");
const first = prefix.start(["--no-window"], { FAKEDIVERT_PEER: peer.address, WINEDEBUG: process.env.WD || "-all" });
try {
  await waitFor(() => portAnswers(UI_PORT), 60000, "port");
  const tok = readFileSync(path.join(prefix.dataDir(), "ui.token"), "utf8");
  const api = async (p, b) => (await fetch(`http://127.0.0.1:${UI_PORT}${p}`, { method: p === "/api/state" ? "GET" : "POST", headers: { "X-OL": tok }, body: p === "/api/state" ? undefined : JSON.stringify(b ?? {}) })).json();
  console.log((await api("/api/login", { key: "k", panel: panel.base })).logged_in);
  await api("/api/system", { on: true });
  if (process.env.POLL) setInterval(() => api("/api/state").catch(() => {}), 100).unref();
  for (let i = 0; i < Number(process.env.N || 8); i++) {
    const c = await api("/api/connect");
    await waitFor(async () => (await api("/api/state")).connected?.up, 20000, "up");
    if (process.env.PKT) {
      const main = peer.opens.findIndex((o) => o?.state === HandleState.Open && /^outbound and (!loopback and )?ip and/.test(o.filter));
      const payload = Buffer.from("x" + Date.now());
      const n0 = peer.sent.length;
      peer.push(main, udpPacket("192.168.1.5", 50000, ECHO_IP, ECHO_PORT, payload), divAddr({ outbound: true, ifIdx: 7, subIfIdx: 2, checksums: true }));
      await peer.until(() => peer.sent.slice(n0).find((p) => parseUdp(p.bytes)?.payload.equals(payload)), 10000, "echo");
    }
    await sleep(Number(process.env.HOLD || 0));
    const d = await api("/api/disconnect");
    console.log(i, c.state, d.state);
    await sleep(300);
    if (!(await portAnswers(UI_PORT))) { console.log("DIED"); break; }
  }
} catch (e) { console.log("ERR", e.message); }
await sleep(500);
console.log("wine output:", first.output().slice(-3000));
console.log(readFileSync(path.join(prefix.dataDir(), "app.log"), "utf8"));
prefix.kill(); relay.stop(); panel.stop(); peer.close();
