// Live map: aircraft from /ajax/aircraft once a second, trails, receiver and range rings,
// the selected-aircraft panel and the aircraft table.
/* global L */
import {
  initPage, setStatus, getJSON, poll, altitudeColor, altitudeGradient, isNum, distanceNm,
  bearingDeg,
} from './common.js';
import { createMap } from './basemap.js';
import { AircraftTable } from './actable.js';
import { detailHtml } from './acdetail.js';

initPage('map');

const RING_NM = [50, 100, 150, 200, 250];
const TRAIL_MAX = 999;
const NM = 1852;

// Shapes drawn in a 32 x 32 box, nose up (north); the icon is rotated by the track.
const SHAPES = {
  plane:
    'M16 2c1.2 0 1.6 1.5 1.6 3v7L29 18.5V21l-11.4-3.4-.2 7.4 3.6 2.8v1.8L16 28.3l-5 1.3v-1.8' +
    'l3.6-2.8-.2-7.4L3 21v-2.5L14.4 12V5c0-1.5.4-3 1.6-3z',
  heli:
    'M16 7a4 4 0 0 1 4 4v6a4 4 0 0 1-3 3.9V27h3v2h-8v-2h3v-6.1A4 4 0 0 1 12 17v-6a4 4 0 0 1 ' +
    '4-4zM3 11h26v1.6H3z',
  vehicle: 'M11.5 8h9a1.5 1.5 0 0 1 1.5 1.5v13a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 10 22.5v-13' +
    'A1.5 1.5 0 0 1 11.5 8z',
};

function shapeOf(cat) {
  if (cat === 'A7') return 'heli';
  if (/^C[1-3]$/.test(cat || '')) return 'vehicle';
  return 'plane';
}

function sizeOf(cat, shape) {
  if (shape === 'vehicle') return 16;
  if (cat === 'A5') return 32;
  if (cat === 'A3' || cat === 'A4' || cat === 'A6') return 27;
  if (cat === 'A1' || (cat || '').startsWith('B')) return 20;
  return 24;
}

/** Point at `distNm` and `brg` degrees from lat/lon. */
function destination(lat, lon, brg, distNm) {
  const r = Math.PI / 180;
  const d = distNm / 3440.065;
  const la1 = lat * r;
  const lo1 = lon * r;
  const b = brg * r;
  const la2 = Math.asin(Math.sin(la1) * Math.cos(d) + Math.cos(la1) * Math.sin(d) * Math.cos(b));
  const lo2 =
    lo1 + Math.atan2(Math.sin(b) * Math.sin(d) * Math.cos(la1), Math.cos(d) - Math.sin(la1) * Math.sin(la2));
  return [la2 / r, lo2 / r];
}

// --- page elements -----------------------------------------------------------------

const $ = (id) => document.getElementById(id);
const mapEl = $('map');
const detailEl = $('detail');
const detailBody = $('detail-body');
let shownDetail = ''; // the panel is rewritten only when its text changes
const tileWarn = $('tile-warn');
const tools = document.querySelector('.map-tools');
if (window.innerWidth < 820 && tools) tools.open = false;
document.querySelector('.legend .scale').style.background = altitudeGradient();

const { map, renderer, setOnline } = createMap(mapEl, {
  onTileTrouble(msg) {
    tileWarn.textContent = msg;
    tileWarn.classList.remove('hidden');
    $('opt-online').checked = false;
  },
});
$('opt-online').checked = false;
mapEl.addEventListener('basemapchange', (e) => {
  $('opt-online').checked = e.detail.online;
});
$('opt-online').addEventListener('change', (e) => {
  tileWarn.classList.add('hidden');
  setOnline(e.target.checked);
});

const ringLayer = L.layerGroup().addTo(map);
const rangeLayer = L.layerGroup();
const trailLayer = L.layerGroup().addTo(map);
const selLayer = L.layerGroup().addTo(map);
const acLayer = L.layerGroup().addTo(map);

const table = new AircraftTable($('ac-table'), { onSelect: select });
$('filter').addEventListener('input', (e) => table.setFilter(e.target.value));
$('only-pos').addEventListener('change', (e) => table.setOnlyPositions(e.target.checked));
$('opt-labels').addEventListener('change', (e) => mapEl.classList.toggle('no-labels', !e.target.checked));
$('opt-trails').addEventListener('change', (e) => {
  if (e.target.checked) trailLayer.addTo(map);
  else trailLayer.remove();
});
$('opt-rings').addEventListener('change', (e) => {
  if (e.target.checked) ringLayer.addTo(map);
  else ringLayer.remove();
});
$('opt-range').addEventListener('change', (e) => {
  if (e.target.checked) {
    rangeLayer.addTo(map);
    rangePoll.start();
  } else {
    rangeLayer.remove();
    rangePoll.stop();
  }
});
detailEl.addEventListener('click', (e) => {
  if (e.target.closest('.close')) select(null);
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') select(null);
});
map.on('click', () => select(null));

// --- state ----------------------------------------------------------------------

const aircraft = new Map(); // hex -> { a, marker, els, shape, size, trail, line }
let selected = null;
let receiver = null; // [lat, lon] when the location is valid
let receiverMarker = null;
let centred = false;
let now = 0;

function select(hex, fromTable) {
  if (selected && aircraft.has(selected)) styleSelected(aircraft.get(selected), false);
  selected = hex && aircraft.has(hex) ? hex : null;
  history.replaceState(null, '', selected ? '#' + selected : location.pathname);
  selLayer.clearLayers();
  if (selected) {
    const s = aircraft.get(selected);
    styleSelected(s, true);
    if (s.a.hasPos) {
      if (fromTable) map.panTo([s.a.lat, s.a.lon]);
      loadFlightPath(selected);
    }
  }
  render();
  if (fromTable) table.scrollToSelected();
}

function styleSelected(s, on) {
  if (s.els) s.els.root.classList.toggle('sel', on);
  if (s.marker) s.marker.setZIndexOffset(on ? 10000 : 0);
}

async function loadFlightPath(hex) {
  try {
    const path = await getJSON('/ajax/flightpath?adshex=' + encodeURIComponent(hex));
    const s = aircraft.get(hex);
    if (s && Array.isArray(path) && path.length) {
      s.trail = path.map((p) => [p[0], p[1], p[2]]).slice(-TRAIL_MAX);
      if (s.line) s.line.setLatLngs(s.trail.map((p) => [p[0], p[1]]));
      if (hex === selected) drawSelectedPath(s);
    }
  } catch (e) {
    console.debug(e);
  }
}

/** The selected aircraft's trail, coloured by altitude along the way. */
function drawSelectedPath(s) {
  selLayer.clearLayers();
  const t = s.trail;
  if (!t || t.length < 2) return;
  let seg = [[t[0][0], t[0][1]]];
  let color = altitudeColor(t[0][2], s.a.is_on_ground && t[0][2] === 0);
  const flush = () => {
    if (seg.length > 1) {
      L.polyline(seg, { renderer, color, weight: 3, opacity: 0.95, interactive: false }).addTo(selLayer);
    }
  };
  for (let i = 1; i < t.length; i++) {
    const c = altitudeColor(Math.round(t[i][2] / 500) * 500, false);
    seg.push([t[i][0], t[i][1]]);
    if (c !== color) {
      flush();
      seg = [[t[i][0], t[i][1]]];
      color = c;
    }
  }
  flush();
}

// --- receiver and range rings ----------------------------------------------------

function placeReceiver(lat, lon) {
  receiver = [lat, lon];
  ringLayer.clearLayers();
  receiverMarker = L.marker(receiver, {
    icon: L.divIcon({
      className: 'receiver-icon',
      iconSize: [18, 18],
      iconAnchor: [9, 9],
      html:
        '<svg viewBox="0 0 18 18" width="18" height="18"><circle cx="9" cy="9" r="7" fill="#fff" ' +
        'stroke="#c62d2d" stroke-width="2"/><circle cx="9" cy="9" r="3" fill="#c62d2d"/></svg>',
    }),
    title: 'Receiver',
    keyboard: false,
  }).addTo(ringLayer);
  for (const nm of RING_NM) {
    L.circle(receiver, {
      renderer,
      radius: nm * NM,
      color: '#4d6378',
      weight: 1,
      opacity: 0.6,
      dashArray: '5 5',
      fill: false,
      interactive: false,
    }).addTo(ringLayer);
    L.marker(destination(lat, lon, 0, nm), {
      icon: L.divIcon({ className: 'ring-label', html: `${nm} NM`, iconSize: [44, 14], iconAnchor: [22, 14] }),
      interactive: false,
      keyboard: false,
    }).addTo(ringLayer);
  }
  if (rangeLayer.getLayers().length === 0 && $('opt-range').checked) rangePoll.now();
}

// Outline of the farthest reception, all altitude bands together.
const rangePoll = (() => {
  let p = null;
  async function load() {
    if (!receiver) return;
    const doc = await getJSON('/ajax/reporting_stats');
    const bands = doc.polar_data || [];
    const pts = [];
    for (let b = 0; b < 360; b++) {
      let max = 0;
      for (const band of bands) if (band[b] > max) max = band[b];
      // Bearings without any position yet are left out: the outline joins the known ones.
      if (max > 0) pts.push(destination(receiver[0], receiver[1], b, max));
    }
    if (pts.length < 3) return;
    rangeLayer.clearLayers();
    L.polygon(pts, {
      renderer, color: '#1f6fd1', weight: 1.5, fillColor: '#1f6fd1', fillOpacity: 0.07, interactive: false,
    }).addTo(rangeLayer);
  }
  return {
    start() {
      if (!p) p = poll(load, 60000);
    },
    stop() {
      if (p) p.stop();
      p = null;
    },
    now() {
      if (p) p.now();
    },
  };
})();

// --- aircraft markers --------------------------------------------------------------

function makeIcon(shape, size) {
  return L.divIcon({
    className: 'ac-icon',
    iconSize: [size, size],
    iconAnchor: [size / 2, size / 2],
    html:
      `<svg viewBox="0 0 32 32"><path d="${SHAPES[shape]}" stroke="#101820" stroke-width="1" ` +
      'stroke-linejoin="round"/></svg><span class="lbl"></span>',
  });
}

function bindElements(s) {
  const root = s.marker.getElement();
  s.els = root ? { root, svg: root.querySelector('svg'), lbl: root.querySelector('.lbl') } : null;
  s.drawn = {};
  if (s.els && s.a.hex === selected) s.els.root.classList.add('sel');
}

function updateMarker(s) {
  const a = s.a;
  if (!a.hasPos) {
    if (s.marker) {
      s.marker.remove();
      s.marker = null;
      s.els = null;
    }
    return;
  }
  const shape = shapeOf(a.category);
  const size = sizeOf(a.category, shape);
  if (!s.marker) {
    s.shape = shape;
    s.size = size;
    s.marker = L.marker([a.lat, a.lon], { icon: makeIcon(shape, size), keyboard: false, riseOnHover: true });
    s.marker.on('click', () => select(a.hex === selected ? null : a.hex));
    s.marker.addTo(acLayer);
    bindElements(s);
  } else {
    if (shape !== s.shape || size !== s.size) {
      s.shape = shape;
      s.size = size;
      s.marker.setIcon(makeIcon(shape, size));
      bindElements(s);
    }
    const ll = s.marker.getLatLng();
    if (ll.lat !== a.lat || ll.lng !== a.lon) s.marker.setLatLng([a.lat, a.lon]);
  }
  if (!s.els) return;
  const color = altitudeColor(a.altitude, a.is_on_ground);
  const rot = isNum(a.heading) ? a.heading : 0;
  const label = a.callsign || a.hex;
  const emergency = ['7500', '7600', '7700'].includes(a.squawk);
  const d = s.drawn;
  if (d.color !== color) s.els.svg.style.fill = d.color = color;
  if (d.rot !== rot) {
    s.els.svg.style.transform = `rotate(${rot}deg)`;
    d.rot = rot;
  }
  if (d.label !== label) s.els.lbl.textContent = d.label = label;
  if (d.emergency !== emergency) {
    s.els.lbl.style.background = emergency ? '#c62d2d' : '';
    s.els.lbl.style.color = emergency ? '#fff' : '';
    d.emergency = emergency;
  }
  // A position computed by multilateration is drawn apart from one the aircraft sent.
  const mlat = !!a.is_mlat;
  if (d.mlat !== mlat) {
    s.els.root.classList.toggle('mlat', mlat);
    d.mlat = mlat;
  }
  const title = `${label}${isNum(a.altitude) ? ' · ' + a.altitude + ' ft' : ''}${mlat ? ' · MLAT' : ''}`;
  if (d.title !== title) s.els.root.title = d.title = title;
}

function updateTrail(s) {
  const a = s.a;
  if (!s.trail || s.trail.length < 2) return;
  const color = altitudeColor(a.altitude, a.is_on_ground);
  if (!s.line) {
    s.line = L.polyline(
      s.trail.map((p) => [p[0], p[1]]),
      { renderer, color, weight: 1.5, opacity: 0.75, interactive: false },
    ).addTo(trailLayer);
    s.lineColor = color;
  } else if (s.lineColor !== color) {
    s.line.setStyle({ color });
    s.lineColor = color;
  }
}

function removeAircraft(hex) {
  const s = aircraft.get(hex);
  if (s.marker) s.marker.remove();
  if (s.line) s.line.remove();
  aircraft.delete(hex);
  if (hex === selected) select(null);
}

// --- one poll ----------------------------------------------------------------------

function merge(hex, d) {
  const a = { ...d, hex };
  a.hasPos = isNum(d.lat) && isNum(d.lon) && !(d.lat === 0 && d.lon === 0);
  if (isNum(d.polar_distance) && d.polar_distance > 0) {
    a.distance = d.polar_distance;
    a.bearing = d.polar_bearing;
  } else if (a.hasPos && receiver) {
    a.distance = distanceNm(receiver[0], receiver[1], a.lat, a.lon);
    a.bearing = bearingDeg(receiver[0], receiver[1], a.lat, a.lon);
  }
  return a;
}

function apply(doc) {
  const user = doc.user || {};
  const ulat = parseFloat(user.user_lat);
  const ulon = parseFloat(user.user_lon);
  const valid = Number.isFinite(ulat) && Number.isFinite(ulon) && ulat !== 0 && ulon !== 0;
  if (valid && (!receiver || receiver[0] !== ulat || receiver[1] !== ulon)) {
    placeReceiver(ulat, ulon);
    if (!centred) map.setView(receiver, window.innerWidth < 600 ? 6 : 7);
    centred = true;
  }
  now = isNum(user.user_time) ? user.user_time : Date.now() / 1000;

  const seen = new Set();
  for (const [hex, d] of Object.entries(doc.aircraft || {})) {
    seen.add(hex);
    let s = aircraft.get(hex);
    if (!s) {
      s = { trail: [] };
      aircraft.set(hex, s);
    }
    const prev = s.a;
    s.a = merge(hex, d);
    if (Array.isArray(d.flightpath)) {
      s.trail = d.flightpath.map((p) => [p[0], p[1], p[2]]).slice(-TRAIL_MAX);
      if (s.line) s.line.setLatLngs(s.trail.map((p) => [p[0], p[1]]));
    } else if (s.a.hasPos && (!prev || prev.lat !== s.a.lat || prev.lon !== s.a.lon)) {
      s.trail.push([s.a.lat, s.a.lon, s.a.altitude]);
      if (s.trail.length > TRAIL_MAX) s.trail.shift();
      if (s.line) {
        s.line.addLatLng([s.a.lat, s.a.lon]);
        if (s.trail.length === TRAIL_MAX) s.line.setLatLngs(s.trail.map((p) => [p[0], p[1]]));
      }
    }
    updateMarker(s);
    updateTrail(s);
  }
  for (const hex of [...aircraft.keys()]) if (!seen.has(hex)) removeAircraft(hex);

  if (!centred) {
    const pts = [...aircraft.values()].filter((s) => s.a.hasPos).map((s) => [s.a.lat, s.a.lon]);
    if (pts.length) {
      map.fitBounds(L.latLngBounds(pts), { padding: [30, 30], maxZoom: 9 });
      centred = true;
    }
  }
  if (!selected && /^#[0-9A-Fa-f]{6}$/.test(location.hash) && aircraft.has(location.hash.slice(1).toUpperCase())) {
    select(location.hash.slice(1).toUpperCase());
    return;
  }
  render();
}

function render() {
  const list = [...aircraft.values()].map((s) => s.a);
  const withPos = list.filter((a) => a.hasPos).length;
  $('n-total').textContent = list.length;
  $('n-pos').textContent = withPos;
  $('n-mlat').textContent = list.filter((a) => a.is_mlat).length;
  document.title = `rudozori · ${list.length} aircraft`;
  table.update(list, selected);

  const s = selected ? aircraft.get(selected) : null;
  if (!s) {
    detailEl.classList.add('hidden');
    detailBody.innerHTML = '';
    shownDetail = '';
    return;
  }
  detailEl.classList.remove('hidden');
  const html = detailHtml(s.a, now);
  if (shownDetail !== html) {
    detailBody.innerHTML = html;
    shownDetail = html;
  }
  drawSelectedPath(s);
  if ($('opt-follow').checked && s.a.hasPos) map.panTo([s.a.lat, s.a.lon], { animate: false });
}

let seeded = false;
poll(async () => {
  let doc;
  try {
    // The first request brings the flight paths so that trails start complete.
    doc = await getJSON(seeded ? '/ajax/aircraft' : '/ajax/aircraft?flightpaths=1');
  } catch (e) {
    setStatus(false, 'client not answering');
    throw e;
  }
  seeded = true;
  setStatus(true, 'live');
  apply(doc);
}, 1000);
