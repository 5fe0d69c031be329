// What the page may claim about the connection right now. Pure: from the last report and whether
// the client still answers. Live figures (ping, loss, jitter, quality) are true only while the
// client answers, the connection is up and no switch is under way; otherwise the page says what
// is happening and greys the figures it last had.

// The link of a connection whose relay stopped answering: the tunnel retrying it, a move to
// another relay, or no relay answering for now.
const LINK_TEXT = {
  lost: ["سرور جواب نمی‌ده؛ دوباره امتحان می‌کنیم…", "bad"],
  switching: ["سرور جواب نمی‌ده؛ در حال رفتن به سرور دیگه…", "warn"],
  retrying: ["هیچ سروری جواب نمی‌ده؛ باز هم امتحان می‌کنیم…", "bad"],
};
export const GONE_TEXT = "اورویک لین جواب نمی‌ده";

export function linkView(r, gone) {
  const st = r?.state;
  const c = r?.connected || null;
  const connected = st === "connected";
  if (gone) return { connected, live: false, status: GONE_TEXT, cls: "bad", down: true };
  if (connected && c && c.up) return { connected, live: true, status: "وصل هستی", cls: "good", down: false };
  if (connected && c && Object.hasOwn(LINK_TEXT, c.link)) {
    return { connected, live: false, status: LINK_TEXT[c.link][0], cls: LINK_TEXT[c.link][1], down: true };
  }
  if (connected) return { connected, live: false, status: "در حال برقراری تونل…", cls: "warn", down: false };
  if (st === "connecting") return { connected, live: false, status: "در حال اتصال…", cls: "warn", down: false };
  return { connected, live: false, status: "وصل نیستی", cls: "", down: false };
}

// The quality the notifications follow: "down" while connected without a live link, "gone" while
// the program does not answer (nothing is known of the link then).
export function condition(r, gone) {
  if (gone) return "gone";
  const v = linkView(r, gone);
  if (!v.connected) return "off";
  if (!v.live) return v.down ? "down" : "starting";
  const g = r.live?.grade;
  return g === "good" || g === "fair" || g === "bad" ? g : "measuring";
}

// The game's own round trip through the tunnel, from the busiest game server the route
// comparison measured; null when it knows none.
export function gamePing(r) {
  for (const x of Array.isArray(r?.routes) ? r.routes : []) {
    if (x && typeof x.tunnel_ms === "number" && isFinite(x.tunnel_ms)) return { ms: x.tunnel_ms, program: x.program ?? "" };
  }
  return null;
}
