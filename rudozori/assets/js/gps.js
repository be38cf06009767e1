// GPS: satellite table and sky plot from /ajax/satellite; ZP Radar status when there is one.
import { initPage, setStatus, getJSON, getText, getConfig, poll, fitCanvas, fmt, esc, cssVar } from './common.js';
import { hasZpRadarStatus, zpStatusHtml } from './zpstatus.js';

initPage('gps');

const $ = (id) => document.getElementById(id);
const sky = $('sky');
let sats = [];

// The GPS reports angles in radians; accept degrees too (any value beyond 2π).
function toDegrees(list) {
  const radians = list.every((s) => Math.abs(s.elevation_angle) <= 6.3 && Math.abs(s.azimuth_angle) <= 6.3);
  const k = radians ? 180 / Math.PI : 1;
  return list.map((s) => ({ ...s, el: s.elevation_angle * k, az: (((s.azimuth_angle * k) % 360) + 360) % 360 }));
}

function colour(s) {
  if (s.used_position) return '#1c8a4a';
  if (s.used_timing) return '#1f6fd1';
  return '#9aa6b2';
}

function drawSky() {
  const { ctx, w, h } = fitCanvas(sky);
  ctx.clearRect(0, 0, w, h);
  const cx = w / 2;
  const cy = h / 2;
  const R = Math.min(w, h) / 2 - 18;
  ctx.fillStyle = cssVar('--plot-bg');
  ctx.beginPath();
  ctx.arc(cx, cy, R, 0, 2 * Math.PI);
  ctx.fill();
  ctx.strokeStyle = cssVar('--plot-line');
  ctx.fillStyle = cssVar('--muted');
  ctx.font = '11px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (const el of [0, 30, 60]) {
    ctx.beginPath();
    ctx.arc(cx, cy, R * (1 - el / 90), 0, 2 * Math.PI);
    ctx.stroke();
    if (el) ctx.fillText(`${el}°`, cx + 12, cy - R * (1 - el / 90) + 8);
  }
  ctx.beginPath();
  ctx.moveTo(cx - R, cy);
  ctx.lineTo(cx + R, cy);
  ctx.moveTo(cx, cy - R);
  ctx.lineTo(cx, cy + R);
  ctx.stroke();
  ctx.fillStyle = cssVar('--plot-ink');
  ctx.font = '600 12px system-ui, sans-serif';
  ctx.fillText('N', cx, cy - R - 9);
  ctx.fillText('S', cx, cy + R + 9);
  ctx.fillText('E', cx + R + 9, cy);
  ctx.fillText('W', cx - R - 9, cy);
  const maxSig = Math.max(1, ...sats.map((s) => s.signal_level || 0));
  for (const s of sats) {
    if (!(s.el >= 0) || (s.el === 0 && s.az === 0)) continue; // not placed yet
    const r = R * (1 - s.el / 90);
    const a = ((s.az - 90) * Math.PI) / 180;
    const x = cx + Math.cos(a) * r;
    const y = cy + Math.sin(a) * r;
    const size = 7 + 6 * Math.max(0, (s.signal_level || 0) / maxSig);
    ctx.fillStyle = colour(s);
    ctx.beginPath();
    ctx.arc(x, y, size, 0, 2 * Math.PI);
    ctx.fill();
    ctx.fillStyle = '#fff';
    ctx.font = '600 10px system-ui, sans-serif';
    ctx.fillText(String(s.sv_prn), x, y);
  }
}
new ResizeObserver(drawSky).observe(sky);
window.addEventListener('themechange', drawSky);

const YN = (v) => (v ? 'yes' : '');

function renderTable() {
  $('sats').innerHTML =
    '<thead><tr><th class="num">PRN</th><th class="num">Ch</th><th class="num">Signal</th>' +
    '<th class="num">Elev °</th><th class="num">Azim °</th><th>Position</th><th>Timing</th>' +
    '<th class="num">Acq</th><th class="num">Eph</th><th>Old</th><th>Bad</th><th>Collecting</th>' +
    '<th class="num">Flags</th><th class="num">Type</th></tr></thead><tbody>' +
    sats.map((s) =>
      `<tr><td class="num"><span class="swatch" style="background:${colour(s)}"></span>${esc(s.sv_prn)}</td>` +
      `<td class="num">${esc(s.channel_no)}</td><td class="num">${fmt(s.signal_level, 1)}</td>` +
      `<td class="num">${fmt(s.el, 1)}</td><td class="num">${fmt(s.az, 1)}</td>` +
      `<td>${YN(s.used_position)}</td><td>${YN(s.used_timing)}</td>` +
      `<td class="num">${esc(s.acquistion_flag)}</td><td class="num">${esc(s.ephemeris_flag)}</td>` +
      `<td>${YN(s.old_measurement_flag)}</td><td>${YN(s.bad_data_flag)}</td><td>${YN(s.data_collection_flag)}</td>` +
      `<td class="num">${esc(s.used_flags)}</td><td class="num">${esc(s.sv_type)}</td></tr>`).join('') +
    (sats.length ? '' : '<tr><td colspan="14" class="muted">No satellite tracked.</td></tr>') +
    '</tbody>';
}

let config = {};
function renderSummary() {
  const used = sats.filter((s) => s.used_position || s.used_timing).length;
  const rows = [
    ['Satellites tracked', `<span data-field="tracked">${sats.length}</span>`],
    ['Used', String(used)],
  ];
  if ('gps_valid' in config) rows.push(['GPS fix', config.gps_valid === '1' ? 'valid' : 'not valid']);
  if ('mlat_enabled' in config) rows.push(['MLAT', config.mlat_enabled === '1' ? 'enabled' : 'not enabled']);
  rows.push(['Location', `${esc(config.latitude || '')}, ${esc(config.longitude || '')}`]);
  if (config.user_altitude) rows.push(['Altitude', esc(config.user_altitude)]);
  $('summary').innerHTML = rows.map(([k, v]) => `<dt>${k}</dt><dd>${v}</dd>`).join('');
  $('no-gps').classList.toggle('hidden', sats.length > 0 || 'gps_valid' in config);
}

let zpPoll = null;
async function loadZp() {
  $('zp').innerHTML = zpStatusHtml(await getJSON('/ajax/zpradar/stats'));
}

poll(async () => {
  try {
    const doc = await getJSON('/ajax/satellite');
    sats = toDegrees(doc.satellites || []).sort((a, b) => a.sv_prn - b.sv_prn);
    config = await getConfig();
  } catch (e) {
    setStatus(false, 'client not answering');
    throw e;
  }
  setStatus(true, 'live');
  renderTable();
  renderSummary();
  drawSky();
  if (!zpPoll && hasZpRadarStatus(config)) {
    $('zp-card').classList.remove('hidden');
    zpPoll = poll(loadZp, 5000);
  }
}, 5000);

$('zp-card').addEventListener('click', async (e) => {
  const b = e.target.closest('button[data-ac]');
  if (!b) return;
  try {
    await getText(`/ajax/zpradar/ac?status=${b.dataset.ac}`);
    $('ac-result').textContent = 'requested; the board applies it with its next status report';
  } catch {
    $('ac-result').textContent = 'request failed';
  }
});
