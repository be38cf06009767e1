// Statistics: live message and byte rates, totals, downlink formats, CRC counters, uptime.
import { initPage, setStatus, getJSON, poll, fmt, fmtBytes, fmtDuration, fmtUtc, esc, isNum } from './common.js';
import { LineChart, HistoryChart, shortNum } from './chart.js';

initPage('stats');

const $ = (id) => document.getElementById(id);

const DF_NAMES = {
  0: 'short air-air surveillance',
  4: 'surveillance, altitude',
  5: 'surveillance, identity',
  11: 'all-call reply',
  16: 'long air-air surveillance',
  17: 'extended squitter',
  18: 'extended squitter, non-transponder',
  19: 'military extended squitter',
  20: 'Comm-B, altitude',
  21: 'Comm-B, identity',
  24: 'Comm-D',
};

const MSG_SERIES = [
  { label: 'Mode S', color: '#1f6fd1' },
  { label: 'Mode A/C', color: '#e07b00' },
];
const BYTE_SERIES = [
  { label: 'receiver in', color: '#1f6fd1' },
  { label: 'service out', color: '#1c8a4a' },
  { label: 'MLAT out', color: '#9b3fc4' },
  { label: 'web server out', color: '#e07b00' },
];
const CHANNELS = [
  ['Receiver', 'receiver_bytes_in', 'receiver_bytes_out'],
  ['Service', 'master_server_bytes_in', 'master_server_bytes_out'],
  ['MLAT', 'mlat_bytes_in', 'mlat_bytes_out'],
  ['Web server', 'local_server_bytes_in', 'local_server_bytes_out'],
];

function legend(el, series) {
  el.innerHTML = series
    .map((s) => `<span><span class="swatch" style="background:${s.color}"></span>${esc(s.label)}</span>`)
    .join('');
}
legend($('lg-msg'), MSG_SERIES);
legend($('lg-bytes'), BYTE_SERIES);
const msgChart = new LineChart($('c-msg'), MSG_SERIES);
const byteChart = new LineChart($('c-bytes'), BYTE_SERIES, { format: (v) => shortNum(v) + 'B' });

let last = null; // previous document and its arrival time, for rates of the totals

function rate(doc, key, t) {
  if (!last || !isNum(doc[key]) || !isNum(last.doc[key])) return NaN;
  const dt = t - last.t;
  const d = doc[key] - last.doc[key];
  return dt > 0.2 && d >= 0 ? d / dt : NaN; // a daily roll-over restarts the totals
}

function kv(el, rows) {
  el.innerHTML = rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${v}</dd>`).join('');
}

function render(doc, t) {
  $('k-modes-ps').textContent = fmt(doc.total_modes_packets_ps);
  $('k-modeac-ps').textContent = fmt(doc.total_modeac_packets_ps);
  $('k-rx-ps').textContent = fmtBytes(doc.receiver_bytes_in_ps);
  const up = Date.now() / 1000 - doc.executable_start_time;
  $('k-uptime').textContent = isNum(doc.executable_start_time) ? fmtDuration(up) : '–';
  $('k-version').textContent = `version ${doc.client_version || '?'} · since ${fmtUtc(doc.executable_start_time)}`;

  const rates = {};
  for (const [, inKey, outKey] of CHANNELS) {
    rates[inKey] = rate(doc, inKey, t);
    rates[outKey] = rate(doc, outKey, t);
  }
  rates.receiver_bytes_in = doc.receiver_bytes_in_ps;
  rates.receiver_bytes_out = doc.receiver_bytes_out_ps;
  msgChart.push(t, [doc.total_modes_packets_ps, doc.total_modeac_packets_ps]);
  byteChart.push(t, [
    doc.receiver_bytes_in_ps,
    rates.master_server_bytes_out,
    rates.mlat_bytes_out,
    rates.local_server_bytes_out,
  ]);

  const types = Object.entries(doc.total_modes_types || {})
    .map(([df, n]) => [Number(df), n])
    .sort((a, b) => a[0] - b[0]);
  const total = types.reduce((s, [, n]) => s + n, 0);
  const maxN = types.reduce((m, [, n]) => Math.max(m, n), 0);
  $('df-empty').classList.toggle('hidden', types.length > 0);
  $('df').innerHTML = types
    .map(
      ([df, n]) =>
        `<span title="${esc(DF_NAMES[df] || '')}">DF ${df}</span>` +
        `<span class="bar-track"><span class="bar-fill" style="display:block;width:${((n / maxN) * 100).toFixed(1)}%"></span></span>` +
        `<span class="mono" data-df="${df}">${fmt(n)} <span class="muted">${((n / total) * 100).toFixed(1)}%</span></span>`,
    )
    .join('');

  const bad = doc.total_modes_crc_bad;
  const all = (doc.total_modes_packets || 0) + (bad || 0);
  kv($('t-msg'), [
    ['Mode S today', `<span data-field="total_modes_packets">${fmt(doc.total_modes_packets)}</span>`],
    ['Mode S previous day', fmt(doc.prev_total_modes_packets)],
    ['Mode A/C today', fmt(doc.total_modeac_packets)],
    ['Mode A/C previous day', fmt(doc.prev_total_modeac_packets)],
    ['Uploaded previous day', fmtBytes(doc.prev_master_server_bytes_out)],
  ]);
  kv($('t-crc'), [
    ['Bad CRC', `<span data-field="total_modes_crc_bad">${fmt(bad)}</span>${all ? ` <span class="muted">(${((bad / all) * 100).toFixed(2)}%)</span>` : ''}`],
    ['Corrected', fmt(doc.total_modes_crc_corrected)],
  ]);
  $('t-bytes').innerHTML =
    '<thead><tr><th></th><th class="num">in</th><th class="num">out</th><th class="num">in/s</th><th class="num">out/s</th></tr></thead><tbody>' +
    CHANNELS.map(
      ([name, inKey, outKey]) =>
        `<tr><td>${name}</td><td class="num">${fmtBytes(doc[inKey])}</td><td class="num">${fmtBytes(doc[outKey])}</td>` +
        `<td class="num">${fmtBytes(rates[inKey])}</td><td class="num">${fmtBytes(rates[outKey])}</td></tr>`,
    ).join('') +
    '</tbody>';
}

poll(async () => {
  let doc;
  try {
    doc = await getJSON('/ajax/stats');
  } catch (e) {
    setStatus(false, 'client not answering');
    throw e;
  }
  const t = performance.now() / 1000;
  setStatus(true, 'live');
  render(doc, t);
  last = { doc, t };
}, 1000);

// --- history: samples kept by the client (a minute each for 24 h, an hour each for 30 days) ---

const HISTORY_SPAN = { '1h': 60, '24h': 1440, '30d': 720 }; // samples of the range's interval
const bytesAxis = (v) => shortNum(v) + 'B';
const HISTORY_CHARTS = [
  ['h-msg', 'lg-h-msg', shortNum, [
    { label: 'Mode S', color: '#1f6fd1', col: (d) => d.modes },
    { label: 'Mode A/C', color: '#e07b00', col: (d) => d.modeac },
    { label: 'bad CRC', color: '#c62d2d', col: (d) => d.crc_bad },
  ]],
  ['h-ac', 'lg-h-ac', shortNum, [
    { label: 'in view', color: '#1f6fd1', col: (d) => d.aircraft },
    { label: 'with a position', color: '#1c8a4a', col: (d) => d.positions },
  ]],
  ['h-range', 'lg-h-range', (v) => `${shortNum(v)} NM`, [
    { label: 'farthest position', color: '#9b3fc4', col: (d) => d.range_nm },
  ]],
  ['h-bytes', 'lg-h-bytes', bytesAxis, [
    { label: 'receiver in', color: '#1f6fd1', col: (d) => d.bytes_in.receiver },
    { label: 'service out', color: '#1c8a4a', col: (d) => d.bytes_out.service },
    { label: 'MLAT out', color: '#9b3fc4', col: (d) => d.bytes_out.mlat },
    { label: 'web server out', color: '#e07b00', col: (d) => d.bytes_out.web },
  ]],
  ['h-cpu', 'lg-h-cpu', (v) => `${+v.toFixed(2)}%`, [
    { label: 'process CPU', color: '#b86e00', col: (d) => d.cpu_percent },
  ]],
  ['h-mem', 'lg-h-mem', bytesAxis, [
    { label: 'resident memory', color: '#1c8a4a', col: (d) => d.rss_kib.map((k) => (isNum(k) ? k * 1024 : null)) },
  ]],
].map(([canvas, legendId, format, series]) => {
  legend($(legendId), series);
  return { chart: new HistoryChart($(canvas), series, { format }), series };
});

const RANGE_KEY = 'rudozori.stats.historyRange';
let historyRange = null;
try {
  historyRange = localStorage.getItem(RANGE_KEY);
} catch (e) {
  console.debug(e); // storage disabled: the default range
}
if (!HISTORY_SPAN[historyRange]) historyRange = '24h';
const rangeButtons = [...document.querySelectorAll('#history button[data-range]')];

function showRange() {
  for (const b of rangeButtons) {
    const on = b.dataset.range === historyRange;
    b.classList.toggle('primary', on);
    b.setAttribute('aria-pressed', String(on));
  }
}

function renderHistory(doc) {
  const to = doc.now;
  const from = to - HISTORY_SPAN[doc.range] * doc.interval;
  for (const { chart, series } of HISTORY_CHARTS)
    chart.setData(doc.time, series.map((s) => s.col(doc)), doc.interval, from, to);
  const n = doc.time.length;
  $('h-note').textContent = n
    ? `${fmt(n)} samples since ${new Date(doc.time[0] * 1000).toLocaleString('en-GB')}`
    : 'no samples yet: the first comes a minute after the client starts';
}

// A new sample comes once a minute; the longer ranges, whose answers are larger and whose charts
// a minute hardly changes, are asked for less often. A range chosen while a request runs is
// asked for at once.
const HISTORY_REFRESH_MS = { '1h': 60000, '24h': 300000, '30d': 900000 };
const historyPoll = poll(async () => {
  let range;
  let doc;
  do {
    range = historyRange;
    doc = await getJSON(`/ajax/stats_history?range=${range}`);
  } while (range !== historyRange);
  historyPoll.setInterval(HISTORY_REFRESH_MS[range]);
  renderHistory(doc);
}, 60000);

for (const b of rangeButtons) {
  b.addEventListener('click', () => {
    historyRange = b.dataset.range;
    try {
      localStorage.setItem(RANGE_KEY, historyRange);
    } catch (e) {
      console.debug(e);
    }
    showRange();
    historyPoll.now();
  });
}
showRange();
