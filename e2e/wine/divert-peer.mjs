// The test's side of fakedivert's loopback channel: the client under Wine loads our
// WinDivert-compatible library, which finds this peer through FAKEDIVERT_PEER=127.0.0.1:<port>.
//
// Every frame: length of what follows (uint32 LE), type (1 byte), payload. The library asks
// whether an open succeeds (Open → Opened), reports what the program sent or injected (Sent) and
// what became of a handle (Closed); the peer hands it packets to receive (Push).
import net from "node:net";

const OPEN = 1, OPENED = 2, SENT = 3, PUSH = 4, CLOSED = 5;
export const HandleState = { Open: 0, ShutDown: 1, Closed: 2, Failed: 3 };
export const ADDR_SIZE = 80;
export const OUTBOUND = 1 << 17; // the Outbound bit of WINDIVERT_ADDRESS's flags
const CHECKSUMS_VALID = 0x00e00000; // IPChecksum, TCPChecksum, UDPChecksum

// A WINDIVERT_ADDRESS at the network layer: flags, then interface and sub-interface index.
export function divAddr({ outbound = false, ifIdx = 0, subIfIdx = 0, checksums = false } = {}) {
  const a = Buffer.alloc(ADDR_SIZE);
  a.writeUInt32LE((outbound ? OUTBOUND : 0) | (checksums ? CHECKSUMS_VALID : 0), 8);
  a.writeUInt32LE(ifIdx, 16);
  a.writeUInt32LE(subIfIdx, 20);
  return a;
}

export class DivertPeer {
  constructor() {
    this.opens = []; // per open index: { filter, state }
    this.sent = []; // { open, addr, bytes }
    this.links = 0; // library connections so far (one per client process)
    this.waiters = new Set();
    this.sock = null;
  }

  start() {
    this.server = net.createServer((s) => this.#accept(s));
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(0, "127.0.0.1", () => resolve(this));
    });
  }

  get address() {
    return `127.0.0.1:${this.server.address().port}`;
  }

  close() {
    this.sock?.destroy();
    this.server?.close();
  }

  // A new process's library starts its open indexes from 0 again.
  #accept(s) {
    this.sock?.destroy();
    this.sock = s;
    this.links++;
    this.opens = [];
    this.sent = [];
    s.setNoDelay(true);
    let buf = Buffer.alloc(0);
    s.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 5) {
        const len = buf.readUInt32LE(0);
        if (buf.length < 4 + len) break;
        this.#frame(s, buf[4], buf.subarray(5, 4 + len));
        buf = buf.subarray(4 + len);
      }
    });
    s.on("error", () => {});
    this.#wake();
  }

  #frame(s, type, pl) {
    const index = pl.readUInt32LE(0);
    if (type === OPEN) {
      this.opens[index] = { filter: pl.subarray(4).toString("latin1"), state: HandleState.Open };
      const ans = Buffer.alloc(8);
      ans.writeUInt32LE(index, 0);
      this.#write(s, OPENED, ans); // every open succeeds
    } else if (type === SENT) {
      this.sent.push({ open: index, addr: pl.subarray(4, 4 + ADDR_SIZE), bytes: Buffer.from(pl.subarray(4 + ADDR_SIZE)) });
    } else if (type === CLOSED && this.opens[index]) {
      this.opens[index].state = pl.readUInt32LE(4);
    }
    this.#wake();
  }

  #write(s, type, pl) {
    const head = Buffer.alloc(5);
    head.writeUInt32LE(pl.length + 1, 0);
    head[4] = type;
    s.write(Buffer.concat([head, pl]));
  }

  #wake() {
    for (const w of this.waiters) w();
  }

  // Resolves with cond()'s first truthy value; rejects after ms.
  until(cond, ms, what) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const v = cond();
        if (v) {
          this.waiters.delete(check);
          clearTimeout(timer);
          resolve(v);
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`fakedivert peer: timed out waiting for ${what}`));
      }, ms);
      this.waiters.add(check);
      check();
    });
  }

  // A packet for the receives of open `index`.
  push(index, pkt, addr) {
    const pl = Buffer.alloc(4);
    pl.writeUInt32LE(index, 0);
    this.#write(this.sock, PUSH, Buffer.concat([pl, addr, pkt]));
  }
}

// ----- IPv4/UDP packets -----

function sum16(buf, sum = 0) {
  for (let i = 0; i + 1 < buf.length; i += 2) sum += buf.readUInt16BE(i);
  if (buf.length & 1) sum += buf[buf.length - 1] << 8;
  return sum;
}
function fold(sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + Math.floor(sum / 0x10000);
  return ~sum & 0xffff;
}

// An IPv4/UDP packet with both checksums filled; addresses as "a.b.c.d".
export function udpPacket(src, sport, dst, dport, payload) {
  const ip = Buffer.alloc(20);
  const udp = Buffer.alloc(8);
  const total = 28 + payload.length;
  ip[0] = 0x45;
  ip.writeUInt16BE(total, 2);
  ip.writeUInt16BE(0x4000, 6); // don't fragment
  ip[8] = 64;
  ip[9] = 17;
  Buffer.from(src.split(".").map(Number)).copy(ip, 12);
  Buffer.from(dst.split(".").map(Number)).copy(ip, 16);
  ip.writeUInt16BE(fold(sum16(ip)), 10);
  udp.writeUInt16BE(sport, 0);
  udp.writeUInt16BE(dport, 2);
  udp.writeUInt16BE(8 + payload.length, 4);
  const pseudo = Buffer.concat([ip.subarray(12, 20), Buffer.from([0, 17, (8 + payload.length) >> 8, (8 + payload.length) & 0xff])]);
  let c = fold(sum16(Buffer.concat([pseudo, udp, payload])));
  if (c === 0) c = 0xffff;
  udp.writeUInt16BE(c, 6);
  return Buffer.concat([ip, udp, payload]);
}

// The fields of an IPv4/UDP packet, or null; checksumsOK when both checksums verify.
export function parseUdp(b) {
  if (b.length < 28 || b[0] >> 4 !== 4 || b[9] !== 17) return null;
  const ihl = (b[0] & 0x0f) * 4;
  const total = b.readUInt16BE(2);
  const ipOK = fold(sum16(b.subarray(0, ihl))) === 0;
  const l4 = b.subarray(ihl, total);
  const pseudo = Buffer.concat([b.subarray(12, 20), Buffer.from([0, 17, l4.length >> 8, l4.length & 0xff])]);
  const udpOK = l4.readUInt16BE(6) === 0 || fold(sum16(Buffer.concat([pseudo, l4]))) === 0;
  return {
    src: [...b.subarray(12, 16)].join("."),
    dst: [...b.subarray(16, 20)].join("."),
    sport: l4.readUInt16BE(0),
    dport: l4.readUInt16BE(2),
    payload: Buffer.from(l4.subarray(8)),
    checksumsOK: ipOK && udpOK,
  };
}
