// A small live line chart on a canvas: a few series over a sliding time window.
import { fitCanvas, cssVar } from './common.js';

function niceStep(max, ticks) {
  const raw = max / ticks;
  const mag = 10 ** Math.floor(Math.log10(raw));
  const norm = raw / mag;
  return (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10) * mag;
}

export function shortNum(v) {
  if (v >= 1e9) return `${+(v / 1e9).toFixed(1)}G`;
  if (v >= 1e6) return `${+(v / 1e6).toFixed(1)}M`;
  if (v >= 1e3) return `${+(v / 1e3).toFixed(1)}k`;
  return `${+v.toFixed(1)}`;
}

export class LineChart {
  /** series: [{ label, color }]; windowSec: seconds shown. */
  constructor(canvas, series, { windowSec = 300, format = shortNum } = {}) {
    this.canvas = canvas;
    this.series = series;
    this.windowSec = windowSec;
    this.format = format;
    this.points = []; // [t, v0, v1, ...]
    new ResizeObserver(() => this.draw()).observe(canvas);
    window.addEventListener('themechange', () => this.draw());
  }

  push(t, values) {
    this.points.push([t, ...values]);
    const from = t - this.windowSec - 5;
    while (this.points.length && this.points[0][0] < from) this.points.shift();
    this.draw();
  }

  draw() {
    const { ctx, w, h } = fitCanvas(this.canvas);
    ctx.clearRect(0, 0, w, h);
    const left = 46;
    const right = 8;
    const top = 8;
    const bottom = 20;
    const pw = w - left - right;
    const ph = h - top - bottom;
    if (pw < 20 || ph < 20) return;
    const pts = this.points;
    const tEnd = pts.length ? pts[pts.length - 1][0] : 0;
    // Until the window is full, show what there is (at least a minute).
    const span = Math.min(this.windowSec, Math.max(60, pts.length ? tEnd - pts[0][0] : 0));
    const tStart = tEnd - span;
    let max = 0;
    for (const p of pts) for (let i = 1; i < p.length; i++) if (p[i] > max) max = p[i];
    const step = niceStep(max || 1, 4);
    const yMax = Math.max(step, Math.ceil((max || 1) / step) * step);
    const x = (t) => left + ((t - tStart) / span) * pw;
    const y = (v) => top + ph - (v / yMax) * ph;

    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = cssVar('--muted') || '#667587';
    ctx.strokeStyle = cssVar('--plot-grid') || '#e3e8ee';
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    for (let v = 0; v <= yMax + step / 2; v += step) {
      const yy = Math.round(y(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(left, yy);
      ctx.lineTo(left + pw, yy);
      ctx.stroke();
      ctx.fillText(this.format(v), left - 5, yy);
    }
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const tick = span <= 90 ? 15 : span <= 180 ? 30 : 60;
    for (let s = 0; s <= span; s += tick) {
      const xx = left + pw - (s / span) * pw;
      const label = s === 0 ? 'now' : s % 60 ? `-${s}s` : `-${s / 60}m`;
      ctx.fillText(label, Math.min(Math.max(xx, left + 10), w - 14), top + ph + 5);
    }
    ctx.lineJoin = 'round';
    this.series.forEach((s, i) => {
      ctx.strokeStyle = s.color;
      ctx.lineWidth = 1.8;
      ctx.beginPath();
      let started = false;
      for (const p of pts) {
        const v = p[i + 1];
        if (!Number.isFinite(v) || p[0] < tStart) {
          started = false;
          continue;
        }
        if (started) ctx.lineTo(x(p[0]), y(v));
        else ctx.moveTo(x(p[0]), y(v));
        started = true;
      }
      ctx.stroke();
    });
  }
}
