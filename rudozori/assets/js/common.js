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

// --- preferences kept in the browser ------------------------------------------------

const PREFIX = 'rudozori.';

/** A stored preference (JSON), or `fallback` when absent, unreadable or storage is off. */
export function loadPref(name, fallback) {
  try {
    const v = localStorage.getItem(PREFIX + name);
    return v === null ? fallback : JSON.parse(v);
  } catch {
    return fallback;
  }
}

export function savePref(name, value) {
  try {
    localStorage.setItem(PREFIX + name, JSON.stringify(value));
  } catch {
    /* private mode or storage full: the choice lasts for this page only */
  }
}

// --- theme ----------------------------------------------------------------------------

const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
let themeChoice = 'auto';

/** 'dark' or 'light': the saved choice, or the system's setting when the choice is 'auto'. */
export function theme() {
  if (themeChoice === 'dark' || themeChoice === 'light') return themeChoice;
  return darkQuery && darkQuery.matches ? 'dark' : 'light';
}

function applyTheme() {
  const t = theme();
  if (document.documentElement.dataset.theme !== t) {
    document.documentElement.dataset.theme = t;
    window.dispatchEvent(new CustomEvent('themechange', { detail: { theme: t } }));
  }
}

export function setTheme(choice) {
  themeChoice = ['light', 'dark'].includes(choice) ? choice : 'auto';
  savePref('theme', themeChoice);
  applyTheme();
}

/** The value of a CSS custom property of the current theme (for canvas drawing). */
export function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

themeChoice = loadPref('theme', 'auto');
applyTheme();
if (darkQuery) darkQuery.addEventListener('change', applyTheme);

// --- units --------------------------------------------------------------------------

// Values arrive in feet, knots, nautical miles, feet per minute, degrees Celsius and
// hectopascals; each system shows them in its own units: [unit, factor, decimals].
export const UNIT_SYSTEMS = {
  aero: {
    label: 'ft · kt · NM', title: 'Aeronautical: feet, knots, nautical miles',
    altitude: ['ft', 1, 0], speed: ['kt', 1, 0], distance: ['NM', 1, 1], vrate: ['ft/min', 1, 0],
    temperature: ['°C', null, 1], pressure: ['hPa', 1, 1],
  },
  metric: {
    label: 'm · km/h · km', title: 'Metric: metres, km/h, kilometres',
    altitude: ['m', 0.3048, 0], speed: ['km/h', 1.852, 0], distance: ['km', 1.852, 1],
    vrate: ['m/s', 0.3048 / 60, 1], temperature: ['°C', null, 1], pressure: ['hPa', 1, 1],
  },
  imperial: {
    label: 'ft · mph · mi', title: 'Imperial: feet, miles per hour, statute miles',
    altitude: ['ft', 1, 0], speed: ['mph', 1.150779, 0], distance: ['mi', 1.150779, 1],
    vrate: ['ft/min', 1, 0], temperature: ['°F', 'F', 0], pressure: ['inHg', 0.02953, 2],
  },
};

let unitSystem = loadPref('units', 'aero');
if (!UNIT_SYSTEMS[unitSystem]) unitSystem = 'aero';

export function units() {
  return unitSystem;
}

export function setUnits(name) {
  if (!UNIT_SYSTEMS[name] || name === unitSystem) return;
  unitSystem = name;
  savePref('units', name);
  const sel = document.getElementById('pref-units');
  if (sel) sel.value = name;
  window.dispatchEvent(new CustomEvent('unitschange', { detail: { units: name } }));
}

/** The unit text of a quantity ('altitude', 'speed', 'distance', 'vrate', ...). */
export function unitOf(kind) {
  return UNIT_SYSTEMS[unitSystem][kind][0];
}

/** A value of that quantity in the chosen units (NaN when absent). */
export function toUnit(kind, v) {
  if (!isNum(v)) return NaN;
  const [, k] = UNIT_SYSTEMS[unitSystem][kind];
  if (k === null) return v;
  if (k === 'F') return (v * 9) / 5 + 32;
  return v * k;
}

/** The number alone, in the chosen units and usual decimals ('' when absent). */
export function fmtIn(kind, v, digits) {
  const [, , d] = UNIT_SYSTEMS[unitSystem][kind];
  return fmt(toUnit(kind, v), digits ?? d);
}

/** The number with its unit ("12,000 ft"), or '' when absent. */
export function fmtUnit(kind, v, digits) {
  const t = fmtIn(kind, v, digits);
  return t === '' ? '' : `${t} ${unitOf(kind)}`;
}

// --- placeholders ---------------------------------------------------------------------

/** What stands in for a value not known: a dim dash that cannot be read as a number. */
export const NA = '<span class="na" title="not known">—</span>';

/** `html`, or the placeholder when it is empty. */
export function orNA(html) {
  return html === '' || html === undefined || html === null ? NA : html;
}

// --- header -------------------------------------------------------------------------

/** True on the setup form served in configuration mode (every path yields it). */
export function inConfigurationMode() {
  return ['config', 'zpradar'].includes(document.body.dataset.mode);
}

/**
 * Fills the page header (brand, navigation, connection status, units and theme). In
 * configuration mode there is nothing to navigate to: every page is the setup form.
 */
export function initPage(active) {
  const header = document.querySelector('header.top');
  if (!header) return;
  const links = NAV.map(([key, href, label]) =>
    `<a href="${href}"${key === active ? ' class="active" aria-current="page"' : ''}>${label}</a>`,
  ).join('');
  const unitOptions = Object.entries(UNIT_SYSTEMS)
    .map(([key, u]) =>
      `<option value="${key}" title="${esc(u.title)}"${key === unitSystem ? ' selected' : ''}>${esc(u.label)}</option>`)
    .join('');
  const themeOptions = [['auto', '◐ System'], ['light', '☀ Light'], ['dark', '☾ Dark']]
    .map(([key, label]) => `<option value="${key}"${key === themeChoice ? ' selected' : ''}>${label}</option>`)
    .join('');
  header.innerHTML =
    '<a class="brand" href="/"><img src="/assets/img/favicon.svg" alt="">rudozori</a>' +
    (inConfigurationMode() ? '' : `<nav>${links}</nav>`) +
    '<span class="status"><span class="dot" id="status-dot"></span><span id="status-text"></span></span>' +
    '<span class="prefs">' +
    `<select id="pref-units" aria-label="Units" title="Units">${unitOptions}</select>` +
    `<select id="pref-theme" aria-label="Theme" title="Theme: as the system, light or dark">${themeOptions}</select>` +
    '</span>';
  header.querySelector('#pref-units').addEventListener('change', (e) => setUnits(e.target.value));
  header.querySelector('#pref-theme').addEventListener('change', (e) => setTheme(e.target.value));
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
    '<div class="about-text"><b>About</b> <span id="about-version">rudozori</span> · licensed under the ' +
    '<a href="https://www.gnu.org/licenses/gpl-3.0.html" rel="noopener noreferrer">GPL-3.0-or-later</a> · ' +
    `includes ${parts}; map data from Natural Earth (public domain)</div>`;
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
