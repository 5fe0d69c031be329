// The live chart's arithmetic: its scale and geometry. Pure; the dashboard draws the result.

export function nice(v) {
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

export function chartScale(pts) {
  const vals = (Array.isArray(pts) ? pts : []).filter(p => p && p.rtt >= 0).map(p => p.rtt);
  // Nothing received (or no points): the fixed 0 to 100 scale.
  if (vals.length === 0) return { min: 0, max: 100, step: 25 };
  const lo = Math.min(...vals), hi = Math.max(...vals);
  let step = nice(Math.max(1, (hi - lo) / 3));
  let min = Math.floor(lo / step) * step;
  if (min + 4 * step < hi) {
    step = nice((hi - min) / 4);
    min = Math.floor(lo / step) * step;
  }
  return { min, max: min + 4 * step, step };
}

// Grid lines, line pieces (broken at lost points) and loss marks of the last three minutes.
export function chartModel(pts, width, nowSec) {
  pts = Array.isArray(pts) ? pts : [];
  const W = Math.max(300, width || 500), H = 150, L = 40, R = 10, T = 8, B = 22;
  const now = pts.length ? pts[pts.length - 1].t : nowSec;
  const start = now - 180;
  const sc = chartScale(pts);
  const pw = W - L - R, ph = H - T - B, y0 = H - B;
  const xOf = t => L + (t - start) / 180 * pw;
  const yOf = v => y0 - (v - sc.min) / (sc.max - sc.min) * ph;
  const grid = [];
  for (let i = 0; i <= 4; i++) {
    const v = Math.round((sc.min + i * sc.step) * 100) / 100;
    grid.push({ v, y: yOf(v) });
  }
  const pieces = [], marks = [];
  let cur = null;
  for (const p of pts) {
    if (!p || !(p.t >= start && p.t <= now)) continue;
    if (p.rtt < 0) { marks.push(xOf(p.t)); cur = null; continue; }
    if (!cur) { cur = []; pieces.push(cur); }
    cur.push([xOf(p.t), yOf(p.rtt)]);
  }
  return { W, H, L, R, T, B, y0, min: sc.min, max: sc.max, step: sc.step, grid, pieces, marks, empty: pts.length === 0 };
}
