// Setup form for every configuration key. One module for the three setup pages:
//   data-mode="config"  - configuration mode (the form sets everything, share code included)
//   data-mode="active"  - a running client (the stored share code authorises the change)
//   data-mode="zpradar" - configuration mode on a ZP Radar unit (receiver fixed by the unit)
/* global L */
import { initPage, setStatus, getJSON, getText, getConfig, esc, DATA_FORMATS } from './common.js';
import { createMap } from './basemap.js';
import { hasZpRadarStatus, zpStatusHtml } from './zpstatus.js';

const MODE = document.body.dataset.mode || 'config';
const ACTIVE = MODE === 'active';
initPage('setup');

const $ = (id) => document.getElementById(id);
const form = $('setup');
const result = $('result');

// --- validation helpers --------------------------------------------------------

const HOST_RE = /^(\[[0-9A-Fa-f:.]+\]|[0-9A-Fa-f:]*:[0-9A-Fa-f:.]+|[A-Za-z0-9]([A-Za-z0-9_-]{0,62})(\.[A-Za-z0-9_-]{1,63})*\.?)$/;
// A host with an optional port: "name", "name:123", "192.0.2.1:123", "[2001:db8::1]:123",
// or a bare IPv6 address (more than one colon, no port).
function hostWithPort(h) {
  const bracketed = /^\[[0-9A-Fa-f:.]+\](?::(\d{1,5}))?$/.exec(h);
  if (bracketed) return bracketed[1] === undefined || (+bracketed[1] >= 1 && +bracketed[1] <= 65535);
  const parts = h.split(':');
  if (parts.length !== 2) return HOST_RE.test(h);
  return HOST_RE.test(parts[0]) && /^\d{1,5}$/.test(parts[1]) && +parts[1] >= 1 && +parts[1] <= 65535;
}

function intIn(lo, hi) {
  return (v) => (/^\d+$/.test(v) && +v >= lo && +v <= hi ? '' : `a whole number from ${lo} to ${hi}`);
}
function required(v) {
  return v === '' ? 'required' : '';
}
function coordinate(limit) {
  return (v) => {
    if (!/^[-+]?\d+(\.\d+)?$/.test(v)) return 'a number in degrees, e.g. 51.4700';
    const x = +v;
    if (!(x > -limit && x < limit)) return `between -${limit} and ${limit}`;
    if (x === 0) return 'exactly 0 is not accepted as a location';
    return '';
  };
}

const FORMAT_HINTS = {
  1: 'Beast binary: dump1090, readsb or a Mode-S Beast; usually TCP port 30005 (or the Beast on a serial port at 3000000 baud).',
  7: 'Radarcape in Beast mode, usually TCP port 10003; its GPS on port 10685 is read too.',
  4: 'AVR text (raw frames), usually TCP port 30002.',
  2: 'Kinetic SBS-3 binary, usually TCP port 10001.',
  3: 'SBS "30003" text (BaseStation), usually TCP port 30003. This format will soon be retired: prefer a raw format.',
  6: 'RadarBox in 30003 text, usually TCP port 30003. This format will soon be retired: prefer a raw format.',
  9: 'JAERO in 30003 text.',
  8: 'ZP Radar receiver board (with GPS).',
};
const FORMAT_ORDER = [1, 7, 4, 2, 3, 6, 9, 8];

const isTcp = (v) => v.connection_type === '1';
const isSerial = (v) => v.connection_type === '2';
const receiverShown = () => MODE !== 'zpradar';

// key, label, kind, section, validate(value, values) -> message, show(values) -> bool, extra
const FIELDS = [
  { key: 'data_format', label: 'Receiver format', kind: 'select', section: 'receiver', show: receiverShown,
    options: FORMAT_ORDER.map((f) => [String(f), DATA_FORMATS[f]]) },
  { key: 'connection_type', label: 'Connection', kind: 'select', section: 'receiver', show: receiverShown,
    options: [['1', 'Network (TCP)'], ['2', 'Serial port']] },
  { key: 'tcp_address', label: 'Receiver address', kind: 'text', section: 'receiver', placeholder: '127.0.0.1',
    hint: 'Host name or IP address of the receiver or of the decoder that serves its data.',
    show: (v) => receiverShown() && isTcp(v),
    validate: (x) => required(x) || (HOST_RE.test(x) && x.length <= 253 ? '' : 'a host name or IP address') },
  { key: 'tcp_port', label: 'Receiver port', kind: 'text', section: 'receiver', placeholder: '30005', inputmode: 'numeric',
    show: (v) => receiverShown() && isTcp(v), validate: (x) => required(x) || intIn(1, 65535)(x) },
  { key: 'serial_address', label: 'Serial device', kind: 'text', section: 'receiver', placeholder: '/dev/ttyUSB0',
    show: (v) => receiverShown() && isSerial(v),
    validate: (x) => required(x) || (/^(\/dev\/\S+|COM\d+)$/.test(x) ? '' : 'a device such as /dev/ttyUSB0') },
  { key: 'serial_baudrate', label: 'Baud rate', kind: 'text', section: 'receiver', placeholder: '3000000', inputmode: 'numeric',
    list: ['3000000', '1000000', '921600', '460800', '230400', '115200'],
    show: (v) => receiverShown() && isSerial(v), validate: (x) => required(x) || intIn(300, 12000000)(x) },

  { key: 'sharecode', label: ACTIVE ? 'Share code (authorises the change)' : 'Share code', kind: 'text',
    section: 'feeder', autocomplete: 'off',
    hint: ACTIVE
      ? 'The share code this client runs with. To change it, restart into configuration mode below.'
      : 'The share code that identifies this feeder to the service.',
    validate: (x) => required(x) || (/^\S{1,64}$/.test(x) ? '' : 'no spaces, at most 64 characters') },

  { key: 'latitude', label: 'Latitude', kind: 'text', section: 'location', placeholder: '51.47000', inputmode: 'decimal',
    validate: (x) => (MODE === 'zpradar' && x === '' ? '' : required(x) || coordinate(90)(x)) },
  { key: 'longitude', label: 'Longitude', kind: 'text', section: 'location', placeholder: '-0.45430', inputmode: 'decimal',
    validate: (x) => (MODE === 'zpradar' && x === '' ? '' : required(x) || coordinate(180)(x)) },

  { key: 'select_timeout', label: 'Receiver silence time-out (s)', kind: 'text', section: 'advanced', placeholder: '10',
    inputmode: 'numeric', hint: 'Reconnect after this many seconds without data.',
    validate: (x) => (x === '' ? '' : intIn(1, 3600)(x)) },
  { key: 'aircraft_timeout', label: 'Aircraft time-out (s)', kind: 'text', section: 'advanced', placeholder: '30',
    inputmode: 'numeric', hint: 'Drop an aircraft not heard for this long (twice as long on the ground).',
    validate: (x) => (x === '' ? '' : intIn(5, 3600)(x)) },
  { key: 'web_server_port', label: 'Web interface port', kind: 'text', section: 'advanced', inputmode: 'numeric',
    hint: 'Takes effect when the program is started again.', show: () => MODE !== 'zpradar',
    validate: (x) => (x === '' ? '' : intIn(1, 65535)(x)) },
  { key: 'watchdog_timeout', label: 'Board watchdog (minutes)', kind: 'text', section: 'advanced', placeholder: '5',
    inputmode: 'numeric', show: (v) => MODE === 'zpradar' || v.data_format === '8',
    validate: (x) => (x === '' ? '' : intIn(1, 1092)(x)) },
  { key: 'ntp_servers', label: 'NTP servers', kind: 'text', section: 'advanced',
    placeholder: '0.rudozori.pool.ntp.org,1.rudozori.pool.ntp.org',
    hint: '1 to 8 host names, separated by commas; host:port for another port than 123.',
    validate: (x) => {
      if (x === '') return '';
      const hosts = x.split(',').map((h) => h.trim());
      return hosts.length <= 8 && hosts.every(hostWithPort) ? '' : '1 to 8 host names (host or host:port) separated by commas';
    } },
  { key: 'tls_ca_file', label: 'Extra TLS trust anchor (PEM file)', kind: 'text', section: 'advanced',
    placeholder: '/etc/ssl/certs/extra.pem', validate: (x) => (x === '' || /^\S.*$/.test(x) ? '' : 'a file path') },
  { key: 'ignore_range_30003', label: 'Accept 30003 positions at any range', kind: 'flag', section: 'flags' },
  { key: 'log_raw_data', label: 'Log every received frame (raw data log)', kind: 'flag', section: 'flags' },
  { key: 'update_allowed', label: 'Automatic updates', kind: 'select', section: 'flags',
    options: [['', 'keep as it is'], ['1', 'allowed'], ['0', 'disabled (not recommended)']] },
  { key: 'lock_config', label: 'Lock the configuration (no further change through this page)', kind: 'flag',
    section: 'flags', hint: 'Once locked, only editing the configuration file unlocks it.' },
];

// --- rendering -----------------------------------------------------------------

function fieldHtml(f) {
  const id = `f-${f.key}`;
  if (f.kind === 'flag') {
    return `<div class="field" data-for="${f.key}"><label class="check"><input type="checkbox" id="${id}" name="${f.key}">` +
      `<span>${esc(f.label)}${f.hint ? `<small>${esc(f.hint)}</small>` : ''}</span></label></div>`;
  }
  let input;
  if (f.kind === 'select') {
    input = `<select id="${id}" name="${f.key}">${f.options
      .map(([v, t]) => `<option value="${esc(v)}">${esc(t)}</option>`).join('')}</select>`;
  } else {
    input = `<input type="text" id="${id}" name="${f.key}" autocomplete="off" spellcheck="false"` +
      `${f.placeholder ? ` placeholder="${esc(f.placeholder)}"` : ''}` +
      `${f.inputmode ? ` inputmode="${f.inputmode}"` : ''}${f.list ? ` list="${id}-list"` : ''}>` +
      (f.list ? `<datalist id="${id}-list">${f.list.map((o) => `<option value="${o}">`).join('')}</datalist>` : '');
  }
  return `<div class="field" data-for="${f.key}"><label for="${id}"><span>${esc(f.label)}</span></label>${input}` +
    `<small class="hint">${esc(f.hint || '')}</small><div class="error" id="${id}-error"></div></div>`;
}

for (const f of FIELDS) {
  const box = form.querySelector(`[data-section="${f.section}"]`);
  if (box) box.insertAdjacentHTML('beforeend', fieldHtml(f));
}
const input = (key) => form.elements.namedItem(key);

function values() {
  const v = {};
  for (const f of FIELDS) {
    const el = input(f.key);
    if (!el) continue;
    v[f.key] = f.kind === 'flag' ? (el.checked ? '1' : '0') : el.value.trim();
  }
  return v;
}

function refresh() {
  const v = values();
  for (const f of FIELDS) {
    const box = form.querySelector(`[data-for="${f.key}"]`);
    if (box) box.classList.toggle('hidden', f.show ? !f.show(v) : false);
  }
  const hint = form.querySelector('[data-for="data_format"] .hint');
  if (hint) hint.textContent = FORMAT_HINTS[v.data_format] || '';
}
form.addEventListener('change', refresh);

function validate() {
  const v = values();
  let first = null;
  for (const f of FIELDS) {
    const el = input(f.key);
    if (!el || !f.validate) continue;
    const shown = f.show ? f.show(v) : true;
    const msg = shown ? f.validate(v[f.key], v) : '';
    el.classList.toggle('invalid', Boolean(msg));
    el.setAttribute('aria-invalid', msg ? 'true' : 'false');
    const err = $(`f-${f.key}-error`);
    if (err) err.textContent = msg ? `Please enter ${msg}.`.replace('enter required', 'fill in this field') : '';
    if (msg && !first) first = el;
  }
  return first;
}
form.addEventListener('input', (e) => {
  if (e.target.classList.contains('invalid')) validate();
});

// --- location picker -----------------------------------------------------------

let pick = null;
let pickMarker = null;
function placePick(lat, lon, pan) {
  if (!pick) return;
  const ll = [lat, lon];
  if (!pickMarker) {
    pickMarker = L.marker(ll, {
      draggable: true,
      keyboard: false,
      icon: L.divIcon({
        className: 'receiver-icon', iconSize: [22, 22], iconAnchor: [11, 11],
        html: '<svg viewBox="0 0 18 18" width="22" height="22"><circle cx="9" cy="9" r="7" fill="#fff" stroke="#c62d2d" stroke-width="2"/><circle cx="9" cy="9" r="3" fill="#c62d2d"/></svg>',
      }),
    }).addTo(pick.map);
    pickMarker.on('dragend', () => {
      const p = pickMarker.getLatLng();
      setLocation(p.lat, p.lng, false);
    });
  } else pickMarker.setLatLng(ll);
  if (pan) pick.map.setView(ll, Math.max(pick.map.getZoom(), 6));
}
function setLocation(lat, lon, pan) {
  const wrap = ((((lon + 180) % 360) + 360) % 360) - 180;
  input('latitude').value = lat.toFixed(5);
  input('longitude').value = wrap.toFixed(5);
  placePick(lat, wrap, pan);
  validate();
}
function initPicker(lat, lon) {
  const el = $('pickmap');
  if (!el || typeof L === 'undefined') return;
  const known = Number.isFinite(lat) && Number.isFinite(lon) && lat !== 0 && lon !== 0;
  pick = createMap(el, { center: known ? [lat, lon] : [30, 0], zoom: known ? 6 : 2 });
  pick.map.on('click', (e) => setLocation(e.latlng.lat, e.latlng.lng, false));
  if (known) placePick(lat, lon, false);
  for (const key of ['latitude', 'longitude']) {
    input(key).addEventListener('change', () => {
      const la = parseFloat(input('latitude').value);
      const lo = parseFloat(input('longitude').value);
      if (Number.isFinite(la) && Number.isFinite(lo) && Math.abs(la) < 90 && Math.abs(lo) < 180) placePick(la, lo, true);
    });
  }
}

// --- load the current settings -----------------------------------------------------

let config = {};
const webPortDefault = location.port || (location.protocol === 'https:' ? '443' : '80');

function fill(c) {
  for (const f of FIELDS) {
    const el = input(f.key);
    if (!el) continue;
    const raw = c[f.key];
    if (f.kind === 'flag') el.checked = raw === '1';
    else if (f.key === 'latitude' || f.key === 'longitude') el.value = raw && parseFloat(raw) !== 0 ? String(parseFloat(raw)) : '';
    else if (f.key === 'web_server_port') el.value = webPortDefault;
    else if (raw !== undefined && raw !== null) el.value = String(raw);
    else if (f.kind === 'select') el.value = f.options[0][0];
    else if (f.key !== 'sharecode') el.value = '';
  }
  if (!c.connection_type || !['1', '2'].includes(String(c.connection_type))) input('connection_type').value = '1';
  if (c.data_format && !FORMAT_ORDER.includes(+c.data_format)) {
    // Playback (or an unknown format) cannot be chosen here: offer Beast instead.
    input('data_format').value = '1';
  }
  refresh();
}

function query(v) {
  const q = new URLSearchParams();
  const add = (k) => {
    if (v[k] !== undefined && v[k] !== '') q.append(k, v[k]);
  };
  if (ACTIVE) add('sharecode'); // authorises the request; first, so it is seen whatever follows
  if (receiverShown()) {
    add('data_format');
    add('connection_type');
    if (isTcp(v)) ['tcp_address', 'tcp_port'].forEach(add);
    if (isSerial(v)) ['serial_address', 'serial_baudrate'].forEach(add);
  }
  if (!ACTIVE) add('sharecode');
  ['latitude', 'longitude', 'select_timeout', 'aircraft_timeout', 'ntp_servers', 'tls_ca_file'].forEach(add);
  if (v.web_server_port && v.web_server_port !== webPortDefault && MODE !== 'zpradar') add('web_server_port');
  if (MODE === 'zpradar' || v.data_format === '8') add('watchdog_timeout');
  ['ignore_range_30003', 'log_raw_data', 'lock_config', 'update_allowed'].forEach(add);
  return q;
}

function show(kind, html) {
  result.className = `notice ${kind}`;
  result.innerHTML = html;
  result.classList.remove('hidden');
  result.scrollIntoView({ block: 'nearest' });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// After a save the client thread restarts; the web server keeps answering. A page path
// yields the map again once the client has left configuration mode.
async function waitForClient() {
  const deadline = Date.now() + 60000;
  await sleep(1000);
  while (Date.now() < deadline) {
    try {
      if (ACTIVE) {
        await getJSON('/ajax/stats', 3000);
        return true;
      }
      const page = await getText('/map', 3000);
      if (page.includes('data-page="map"')) return true;
    } catch {
      /* not yet */
    }
    await sleep(1000);
  }
  return false;
}

async function receiving() {
  try {
    const a = await getJSON('/ajax/stats');
    await sleep(2500);
    const b = await getJSON('/ajax/stats');
    return b.receiver_bytes_in > a.receiver_bytes_in || b.receiver_bytes_in_ps > 0;
  } catch {
    return false;
  }
}

form.addEventListener('submit', async (e) => {
  e.preventDefault();
  const bad = validate();
  if (bad) {
    show('bad', 'Please correct the marked fields.');
    bad.focus();
    return;
  }
  const v = values();
  if (v.lock_config === '1' && config.lock_config !== '1' &&
      !window.confirm('Lock the configuration? After this, no change is accepted through this page.')) {
    return;
  }
  const q = query(v);
  const button = $('save');
  button.disabled = true;
  show('', 'Saving the configuration…');
  try {
    const res = await fetch(`/client/configure?${q}`, { cache: 'no-store' });
    await res.text(); // read to the end: an unread answer counts as an aborted request
    if (!res.ok) {
      show('bad', ACTIVE
        ? 'The client refused the change: the share code is wrong, or the configuration is locked.'
        : 'The client could not save the configuration (it may be locked, or its file is not writable). See the logs.');
      button.disabled = false;
      return;
    }
  } catch {
    show('bad', 'The client did not answer. Is it still running?');
    button.disabled = false;
    return;
  }
  show('good', 'Saved. The client is restarting with the new settings…');
  const back = await waitForClient();
  if (!back) {
    show('bad', 'Saved, but the client has not come back within a minute. Reload this page to check.');
    button.disabled = false;
    return;
  }
  const rx = receiverShown() ? await receiving() : true;
  const rxText = rx ? 'Data is arriving from the receiver.'
    : 'No data from the receiver yet: check the receiver address, port and format (the logs tell more).';
  if (ACTIVE) {
    show(rx ? 'good' : 'warn', `Saved; the client restarted with the new settings. ${rxText}`);
    config = await getConfig().catch(() => config);
    const code = input('sharecode').value;
    fill(config);
    input('sharecode').value = code;
    button.disabled = false;
    return;
  }
  show(rx ? 'good' : 'warn', `Configuration saved; the client is running. ${rxText} ` +
    '<a href="/" id="go-map">Open the map</a> (opening in a few seconds).');
  setTimeout(() => location.assign('/'), rx ? 2500 : 8000);
});

// --- commands: restart, configuration mode, ZP Radar --------------------------------

async function command(path, label) {
  const code = input('sharecode').value.trim();
  if (!code) {
    validate();
    show('bad', 'Enter the share code first: it authorises the request.');
    input('sharecode').focus();
    return;
  }
  try {
    const res = await fetch(`${path}${path.includes('?') ? '&' : '?'}sharecode=${encodeURIComponent(code)}`,
      { cache: 'no-store' });
    await res.text();
    if (!res.ok) throw new Error('refused');
    show('good', `${label}: requested.`);
    return true;
  } catch {
    show('bad', `${label}: refused (wrong share code, or the configuration is locked).`);
    return false;
  }
}

document.addEventListener('click', async (e) => {
  const b = e.target.closest('button[data-cmd]');
  if (!b) return;
  const cmd = b.dataset.cmd;
  if (cmd === 'restart') {
    if (await command('/client/restart', 'Client restart')) {
      if (await waitForClient()) show('good', 'The client restarted.');
    }
  } else if (cmd === 'config-mode') {
    if (await command('/client/restart?config_mode=1', 'Restart into configuration mode')) {
      await sleep(1500);
      location.assign('/setup');
    }
  } else if (cmd === 'zp-restart') {
    await command('/client/zpradar/restart', 'ZP Radar restart');
  } else if (cmd === 'zp-survey') {
    await command('/client/zpradar/restart_gps_survey', 'GPS self-survey');
  }
});

// --- start -----------------------------------------------------------------------

(async () => {
  try {
    config = await getConfig();
    setStatus(true, MODE === 'active' ? 'running' : 'configuration mode');
  } catch {
    setStatus(false, 'client not answering');
  }
  fill(config);
  initPicker(parseFloat(config.latitude), parseFloat(config.longitude));
  const zp = $('zp-section');
  if (zp && (MODE === 'zpradar' || hasZpRadarStatus(config))) {
    zp.classList.remove('hidden');
    $('zp-buttons').classList.remove('hidden');
    if (hasZpRadarStatus(config)) {
      try {
        $('zp-status').innerHTML = zpStatusHtml(await getJSON('/ajax/zpradar/stats'));
      } catch {
        $('zp-status').textContent = 'Status not available yet.';
      }
    }
  }
})();
