// Shared by every page: header and navigation, requests, polling, formatting.

const NAV = [
  ['map', '/map', 'Map'],
  ['stats', '/stats', 'Statistics'],
  ['viz', '/viz', 'Range'],
  ['gps', '/gps', 'GPS'],
  ['logs', '/logs', 'Logs'],
  ['setup', '/setup', 'Setup'],
];

let statusDot = null;
let statusText = null;

/** Fills the page header (brand, navigation, connection status). */
export function initPage(active) {
  const header = document.querySelector('header.top');
  if (!header) return;
  const links = NAV.map(([key, href, label]) =>
    `<a href="${href}"${key === active ? ' class="active" aria-current="page"' : ''}>${label}</a>`,
  ).join('');
  header.innerHTML =
    '<a class="brand" href="/"><img src="/assets/img/favicon.svg" alt="">rudozori</a>' +
    `<nav>${links}</nav>` +
    '<span class="status"><span class="dot" id="status-dot"></span><span id="status-text"></span></span>';
  statusDot = header.querySelector('#status-dot');
  statusText = header.querySelector('#status-text');
  addAbout();
}

// The third-party files the pages are built from: name, licence, copyright, licence text.
const THIRD_PARTY = [
  ['Leaflet', 'BSD-2-Clause', '© 2010–2023 Volodymyr Agafonkin, © 2010–2011 CloudMade',
    '/assets/vendor/leaflet.LICENSE.txt'],
  ['topojson-client', 'ISC', '© 2012–2019 Michael Bostock', '/assets/vendor/topojson-client.LICENSE.txt'],
  ['world-atlas', 'ISC', '© 2013–2019 Michael Bostock', '/assets/vendor/world-atlas.LICENSE.txt'],
];

/** The About line at the foot of the page: version, licence, third-party licences. */
function addAbout() {
  if (document.getElementById('about')) return;
  const footer = document.createElement('footer');
  footer.id = 'about';
  footer.className = 'about';
  const parts = THIRD_PARTY.map(([name, licence, holders, href]) =>
    `${name} (<a href="${href}">${licence}</a>, ${holders})`).join(', ');
  footer.innerHTML =
    '<b>About</b> <span id="about-version">rudozori</span> · licensed under the ' +
    '<a href="https://www.gnu.org/licenses/gpl-3.0.html" rel="noopener noreferrer">GPL-3.0-or-later</a> · ' +
    `includes ${parts}; map data from Natural Earth (public domain)`;
  document.body.appendChild(footer);
  getJSON('/ajax/stats')
    .then((doc) => {
      if (doc.client_version) footer.querySelector('#about-version').textContent = `rudozori ${doc.client_version}`;
    })
    .catch((e) => console.debug(e));
}

/** Shows whether the client answers (the dot in the header) and a short text. */
export function setStatus(ok, text) {
  if (statusDot) statusDot.className = 'dot ' + (ok ? 'ok' : 'bad');
  if (statusText && text !== undefined) statusText.textContent = text;
}

class HttpError extends Error {
  constructor(status, url) {
    super(`${url}: HTTP ${status}`);
    this.status = status;
  }
}

async function request(url, timeoutMs) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(url, { cache: 'no-store', signal: ctl.signal });
    if (!res.ok) throw new HttpError(res.status, url);
    return res;
  } finally {
    clearTimeout(timer);
  }
}

/** GET a JSON document; throws on network errors, time-outs and non-2xx answers. */
export async function getJSON(url, timeoutMs = 8000) {
  const res = await request(url, timeoutMs);
  return res.json();
}

/** GET a text document. */
export async function getText(url, timeoutMs = 8000) {
  const res = await request(url, timeoutMs);
  return res.text();
}

/**
 * Calls `fn` now and then every `intervalMs` after the previous call finished. Stops while
 * the page is hidden (no point loading a Raspberry Pi for a background tab).
 */
export function poll(fn, intervalMs) {
  let timer = null;
  let running = false;
  let stopped = false;
  let interval = intervalMs;
  const run = async () => {
    timer = null;
    if (stopped || document.hidden) return;
    running = true;
    try {
      await fn();
    } catch (e) {
      console.debug(e);
    }
    running = false;
    if (!stopped && !document.hidden) timer = setTimeout(run, interval);
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !timer && !running && !stopped) run();
  });
  run();
  return {
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
    },
    start() {
      if (!stopped) return;
      stopped = false;
      if (!running) run();
    },
    now() {
      if (timer) clearTimeout(timer);
      if (!running) run();
    },
    setInterval(ms) {
      interval = ms;
    },
  };
}

/** The settings view (share code only in configuration mode). */
export function getConfig() {
  return getJSON('/ajax/config');
}

// --- formatting -------------------------------------------------------------------

export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c],
  );
}

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

/** Number with a fixed count of decimals and thousands separators; '' when absent. */
export function fmt(v, digits = 0) {
  if (!isNum(v)) return '';
  return v.toLocaleString('en-GB', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

export function fmtBytes(n) {
  if (!isNum(n)) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${fmt(n, i === 0 ? 0 : n < 10 ? 2 : 1)} ${units[i]}`;
}

export function fmtDuration(sec) {
  if (!isNum(sec)) return '';
  sec = Math.max(0, Math.floor(sec));
  const d = Math.floor(sec / 86400);
  const h = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  if (d) return `${d}d ${h}h ${m}m`;
  if (h) return `${h}h ${m}m ${s}s`;
  if (m) return `${m}m ${s}s`;
  return `${s}s`;
}

export function fmtUtc(sec) {
  if (!isNum(sec) || sec <= 0) return '';
  return new Date(sec * 1000).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
}

const ALT_STOPS = [
  [0, 20],
  [4000, 55],
  [10000, 120],
  [20000, 180],
  [30000, 235],
  [40000, 300],
];

/** Colour of an altitude in feet: orange low, green, cyan, blue, magenta high; grey on the ground. */
export function altitudeColor(alt, onGround) {
  if (onGround) return '#7d7d7d';
  if (!isNum(alt)) return '#4a4a4a';
  let hue = ALT_STOPS[ALT_STOPS.length - 1][1];
  if (alt <= 0) hue = ALT_STOPS[0][1];
  for (let i = 1; i < ALT_STOPS.length; i++) {
    const [a1, h1] = ALT_STOPS[i];
    const [a0, h0] = ALT_STOPS[i - 1];
    if (alt <= a1) {
      hue = h0 + ((h1 - h0) * (Math.max(alt, 0) - a0)) / (a1 - a0);
      break;
    }
  }
  return `hsl(${Math.round(hue)},85%,${hue > 200 && hue < 260 ? 55 : 45}%)`;
}

/** CSS gradient of the altitude scale, for legends. */
export function altitudeGradient() {
  const stops = ALT_STOPS.map(([a]) => `${altitudeColor(a, false)} ${(a / 40000) * 100}%`);
  return `linear-gradient(to right, ${stops.join(',')})`;
}

export const DATA_FORMATS = {
  1: 'Beast',
  2: 'Kinetic',
  3: 'SBS 30003',
  4: 'AVR',
  5: 'Playback file',
  6: 'RadarBox',
  7: 'Radarcape',
  8: 'ZP Radar',
  9: 'JAERO',
};

/** Great-circle distance in nautical miles. */
export function distanceNm(lat1, lon1, lat2, lon2) {
  const r = Math.PI / 180;
  const dLat = (lat2 - lat1) * r;
  const dLon = (lon2 - lon1) * r;
  const a =
    Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * r) * Math.cos(lat2 * r) * Math.sin(dLon / 2) ** 2;
  return 2 * 3440.065 * Math.asin(Math.min(1, Math.sqrt(a)));
}

/** Initial bearing from point 1 to point 2, degrees 0-360. */
export function bearingDeg(lat1, lon1, lat2, lon2) {
  const r = Math.PI / 180;
  const y = Math.sin((lon2 - lon1) * r) * Math.cos(lat2 * r);
  const x =
    Math.cos(lat1 * r) * Math.sin(lat2 * r) -
    Math.sin(lat1 * r) * Math.cos(lat2 * r) * Math.cos((lon2 - lon1) * r);
  return ((Math.atan2(y, x) / r) + 360) % 360;
}

/** Size a canvas's backing store to its CSS size and the device pixel ratio. */
export function fitCanvas(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { ctx, w: canvas.clientWidth, h: canvas.clientHeight };
}
