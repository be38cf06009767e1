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

// The canvas cleared, with its plot area inside the axis margins; null when it is too small
// to draw in.
function plotFrame(canvas) {
  const { ctx, w, h } = fitCanvas(canvas);
  ctx.clearRect(0, 0, w, h);
  const left = 46;
  const top = 8;
  const pw = w - left - 8;
  const ph = h - top - 20;
  if (pw < 20 || ph < 20) return null;
  return { ctx, w, left, top, pw, ph };
}

// Horizontal grid lines at each step up to yMax, labelled on the left.
function valueGrid(ctx, left, pw, yMax, step, y, format) {
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let v = 0; v <= yMax + step / 2; v += step) {
    const yy = Math.round(y(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(left, yy);
    ctx.lineTo(left + pw, yy);
    ctx.stroke();
    ctx.fillText(format(v), left - 5, yy);
  }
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
    const frame = plotFrame(this.canvas);
    if (!frame) return;
    const { ctx, w, left, top, pw, ph } = frame;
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
    valueGrid(ctx, left, pw, yMax, step, y, this.format);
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

// Colours of the page's theme (its CSS variables), read where the canvas is.
function themeColor(el, name, fallback) {
  const v = getComputedStyle(el).getPropertyValue(name).trim();
  return v || fallback;
}

// Tick steps for a clock axis, seconds.
const TIME_STEPS = [300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 604800];

function timeLabel(t, step) {
  const d = new Date(t * 1000);
  const two = (n) => String(n).padStart(2, '0');
  if (step < 86400) return `${two(d.getHours())}:${two(d.getMinutes())}`;
  return `${d.getDate()} ${d.toLocaleString('en-GB', { month: 'short' })}`;
}

/**
 * A chart of recorded samples on a clock axis (local time): the statistics history.
 * setData(times, columns, interval, from, to): times in UTC seconds, one column of values per
 * series (null where unknown); a line breaks where samples are missing (the client was not
 * running).
 */
export class HistoryChart {
  constructor(canvas, series, { format = shortNum } = {}) {
    this.canvas = canvas;
    this.series = series;
    this.format = format;
    this.times = [];
    this.columns = [];
    this.interval = 60;
    this.from = 0;
    this.to = 1;
    new ResizeObserver(() => this.draw()).observe(canvas);
  }

  setData(times, columns, interval, from, to) {
    this.times = times;
    this.columns = columns;
    this.interval = interval;
    this.from = from;
    this.to = to;
    this.draw();
  }

  draw() {
    const frame = plotFrame(this.canvas);
    if (!frame) return;
    const { ctx, w, left, top, pw, ph } = frame;
    const span = Math.max(1, this.to - this.from);
    let max = 0;
    for (const col of this.columns) for (const v of col) if (Number.isFinite(v) && v > max) max = v;
    const step = niceStep(max || 1, 4);
    const yMax = Math.max(step, Math.ceil((max || 1) / step) * step);
    const x = (t) => left + ((t - this.from) / span) * pw;
    const y = (v) => top + ph - (v / yMax) * ph;

    const muted = themeColor(this.canvas, '--muted', '#667587');
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = muted;
    ctx.strokeStyle = themeColor(this.canvas, '--line', '#e3e8ee');
    ctx.lineWidth = 1;
    valueGrid(ctx, left, pw, yMax, step, y, this.format);
    // Time ticks on local clock boundaries, about one per 90 px.
    const want = Math.max(2, Math.floor(pw / 90));
    const tStep = TIME_STEPS.find((s) => span / s <= want) || TIME_STEPS[TIME_STEPS.length - 1];
    const offset = new Date(this.from * 1000).getTimezoneOffset() * 60;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    for (let t = Math.ceil((this.from - offset) / tStep) * tStep + offset; t <= this.to; t += tStep) {
      const xx = Math.round(x(t)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(xx, top);
      ctx.lineTo(xx, top + ph);
      ctx.stroke();
      ctx.fillText(timeLabel(t, tStep), Math.min(Math.max(xx, left + 14), w - 18), top + ph + 5);
    }
    ctx.lineJoin = 'round';
    const gap = this.interval * 1.5;
    this.series.forEach((s, i) => {
      const col = this.columns[i] || [];
      ctx.strokeStyle = s.color;
      ctx.lineWidth = 1.6;
      ctx.fillStyle = s.color;
      ctx.beginPath();
      const lone = [];
      const shown = (k) => k < this.times.length && Number.isFinite(col[k]) && this.times[k] >= this.from;
      let prev = null;
      for (let k = 0; k < this.times.length; k++) {
        const t = this.times[k];
        const v = col[k];
        if (!shown(k)) {
          prev = null;
          continue;
        }
        if (prev !== null && t - prev <= gap) ctx.lineTo(x(t), y(v));
        else {
          ctx.moveTo(x(t), y(v));
          // A sample joined to neither neighbour is drawn as a dot.
          if (!shown(k + 1) || this.times[k + 1] - t > gap) lone.push([x(t), y(v)]);
        }
        prev = t;
      }
      ctx.stroke();
      for (const [px, py] of lone) {
        ctx.beginPath();
        ctx.arc(px, py, 2, 0, 2 * Math.PI);
        ctx.fill();
      }
    });
  }
}
