// Range plot: the farthest reception by bearing, per altitude band, from /ajax/reporting_stats.
import {
  initPage, setStatus, getJSON, poll, altitudeColor, fitCanvas, esc, cssVar, fmtIn, fmtUnit, unitOf, toUnit,
} from './common.js';

initPage('viz');

const $ = (id) => document.getElementById(id);
const canvas = $('polar');

// Altitude bands of 1000 ft are grouped by 5000 ft; the top group takes everything above.
const GROUPS = [];
for (let lo = 0; lo < 45; lo += 5) {
  const hi = lo === 40 ? 64 : lo + 5;
  GROUPS.push({
    lo,
    hi,
    ft: [lo * 1000, hi * 1000],
    color: altitudeColor(lo * 1000 + 2500, false),
    on: true,
  });
}

let groupMax = []; // per group: 360 distances
let overall = new Array(360).fill(0);

function compute(polar) {
  groupMax = GROUPS.map((g) => {
    const out = new Array(360).fill(0);
    for (let b = g.lo; b < g.hi && b < polar.length; b++) {
      const row = polar[b] || [];
      for (let d = 0; d < 360; d++) if (row[d] > out[d]) out[d] = row[d];
    }
    return out;
  });
  overall = new Array(360).fill(0);
  for (const g of groupMax) for (let d = 0; d < 360; d++) if (g[d] > overall[d]) overall[d] = g[d];
}

// The band's altitudes in the chosen unit (the bands themselves are 1000 ft each).
function bandLabel(g) {
  const [lo, hi] = g.ft;
  if (g.lo === 40) return `${fmtIn('altitude', lo)} ${unitOf('altitude')} +`;
  return `${fmtIn('altitude', lo)}–${fmtIn('altitude', hi - 1)} ${unitOf('altitude')}`;
}

// Distances are NM in the data; rings fall on round figures of the chosen unit.
function ringStep(max) {
  if (max <= 40) return 10;
  if (max <= 100) return 25;
  if (max <= 300) return 50;
  return 100;
}

function draw() {
  const { ctx, w, h } = fitCanvas(canvas);
  ctx.clearRect(0, 0, w, h);
  const cx = w / 2;
  const cy = h / 2;
  const radius = Math.min(w, h) / 2 - 22;
  // Drawn in the chosen distance unit; `pt` takes distances in NM as the data has them.
  const k = toUnit('distance', 1);
  const maxD = Math.max(...overall, 1) * k;
  const step = ringStep(maxD);
  const outer = Math.ceil(maxD / step) * step;
  const scale = radius / outer;
  const pt = (brg, d) => {
    const a = ((brg - 90) * Math.PI) / 180;
    return [cx + Math.cos(a) * d * k * scale, cy + Math.sin(a) * d * k * scale];
  };
  const ptU = (brg, d) => pt(brg, d / k);

  ctx.fillStyle = cssVar('--plot-bg');
  ctx.beginPath();
  ctx.arc(cx, cy, radius, 0, 2 * Math.PI);
  ctx.fill();
  ctx.strokeStyle = cssVar('--plot-line');
  ctx.lineWidth = 1;
  ctx.font = '11px system-ui, sans-serif';
  ctx.fillStyle = cssVar('--muted');
  for (let r = step; r <= outer; r += step) {
    ctx.beginPath();
    ctx.arc(cx, cy, r * scale, 0, 2 * Math.PI);
    ctx.stroke();
  }
  for (let b = 0; b < 360; b += 30) {
    const [x, y] = ptU(b, outer);
    ctx.beginPath();
    ctx.moveTo(cx, cy);
    ctx.lineTo(x, y);
    ctx.stroke();
  }
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillStyle = cssVar('--plot-ink');
  ctx.font = '600 12px system-ui, sans-serif';
  for (const [b, t] of [[0, 'N'], [90, 'E'], [180, 'S'], [270, 'W']]) {
    const [x, y] = ptU(b, outer + 11 / scale);
    ctx.fillText(t, x, y);
  }

  // skipEmpty: join the bearings that have a distance instead of dropping to the centre.
  const shape = (dist, skipEmpty) => {
    ctx.beginPath();
    let started = false;
    for (let b = 0; b < 360; b++) {
      if (skipEmpty && !(dist[b] > 0)) continue;
      const [x, y] = pt(b, dist[b]);
      if (started) ctx.lineTo(x, y);
      else ctx.moveTo(x, y);
      started = true;
    }
    ctx.closePath();
  };
  // Highest band first: the lower ones, usually shorter, stay visible on top.
  for (let i = GROUPS.length - 1; i >= 0; i--) {
    if (!GROUPS[i].on || !groupMax[i] || !groupMax[i].some((d) => d > 0)) continue;
    shape(groupMax[i]);
    ctx.globalAlpha = 0.28;
    ctx.fillStyle = GROUPS[i].color;
    ctx.fill();
    ctx.globalAlpha = 0.9;
    ctx.strokeStyle = GROUPS[i].color;
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.globalAlpha = 1;
  }
  if ($('opt-outline').checked && overall.some((d) => d > 0)) {
    shape(overall, true);
    ctx.strokeStyle = cssVar('--plot-ink');
    ctx.lineWidth = 2;
    ctx.stroke();
  }
  ctx.fillStyle = '#c62d2d';
  ctx.beginPath();
  ctx.arc(cx, cy, 3.5, 0, 2 * Math.PI);
  ctx.fill();
  // Ring distances along the south-east spoke, over everything, with a light halo.
  ctx.font = '11px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.lineWidth = 3;
  ctx.strokeStyle = cssVar('--plot-halo');
  ctx.fillStyle = cssVar('--ring-label');
  const unit = unitOf('distance');
  for (let r = step; r <= outer; r += step) {
    const [x, y] = ptU(150, r);
    ctx.strokeText(`${r} ${unit}`, x, y);
    ctx.fillText(`${r} ${unit}`, x, y);
  }
}

function renderLegend() {
  $('bands').innerHTML = GROUPS.map((g, i) => {
    const max = groupMax[i] ? Math.max(...groupMax[i]) : 0;
    return (
      `<label class="check"><input type="checkbox" data-i="${i}"${g.on ? ' checked' : ''}>` +
      `<span><span class="swatch" style="background:${g.color}"></span>${esc(bandLabel(g))}` +
      ` <span class="muted">${max > 0 ? fmtUnit('distance', max) : '<span class="na">—</span>'}</span></span></label>`
    );
  }).join('');
  let best = 0;
  let bestB = 0;
  overall.forEach((d, b) => {
    if (d > best) {
      best = d;
      bestB = b;
    }
  });
  const covered = overall.filter((d) => d > 0).length;
  $('summary').innerHTML = best > 0
    ? `Farthest reception <b data-field="max">${fmtUnit('distance', best)}</b> at ${bestB}°; ` +
      `positions received on ${covered} of 360 bearings.`
    : 'No positions recorded yet (the receiver location must be set for the range to be measured).';
}

$('bands').addEventListener('change', (e) => {
  const i = e.target.dataset.i;
  if (i === undefined) return;
  GROUPS[i].on = e.target.checked;
  draw();
});
$('opt-outline').addEventListener('change', draw);
new ResizeObserver(draw).observe(canvas);
window.addEventListener('themechange', draw);
window.addEventListener('unitschange', () => {
  renderLegend();
  draw();
});

canvas.addEventListener('mousemove', (e) => {
  const r = canvas.getBoundingClientRect();
  const x = e.clientX - r.left - r.width / 2;
  const y = e.clientY - r.top - r.height / 2;
  const b = Math.round((Math.atan2(y, x) * 180) / Math.PI + 90 + 360) % 360;
  $('hover').textContent = overall[b] > 0
    ? `${b}°: farthest ${fmtUnit('distance', overall[b])}`
    : `${b}°: no position received`;
});

poll(async () => {
  let doc;
  try {
    doc = await getJSON('/ajax/reporting_stats');
  } catch (e) {
    setStatus(false, 'client not answering');
    throw e;
  }
  setStatus(true, 'live');
  compute(doc.polar_data || []);
  renderLegend();
  draw();
}, 15000);
