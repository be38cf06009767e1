// Live map: aircraft from /ajax/aircraft once a second, trails, receiver and range rings,
// the selected-aircraft panel and the aircraft table.
//
// Flight paths are heavy (up to 999 points per aircraft), so they are fetched only where
// they are shown: the selected aircraft's when it is selected, everyone's once when "All
// trails" is turned on. After that the trails grow from the positions of the regular poll.
/* global L */
import {
  initPage, setStatus, getJSON, poll, altitudeColor, altitudeGradient, isNum, distanceNm,
  bearingDeg, cssVar, fmt, fmtUnit, unitOf, units, loadPref, savePref,
} from './common.js';
import { createMap } from './basemap.js';
import { AircraftTable } from './actable.js';
import { detailHtml } from './acdetail.js';

initPage('map');

// Range rings in round figures of each unit system's distance unit; metres per unit.
const RINGS = {
  aero: [[50, 100, 150, 200, 250], 1852],
  metric: [[100, 200, 300, 400], 1000],
  imperial: [[50, 100, 150, 200, 250, 300], 1609.344],
};
const TRAIL_MAX = 999; // as many points as the client keeps per aircraft
// A poll that comes this long after the one before (a hidden tab, the client away) leaves a
// hole in the trails grown from the polls: they are fetched again where they are shown.
const TRAIL_GAP_S = 30;
// Stacking of the markers: ground traffic under the receiver, the selected aircraft on top.
const Z_GROUND = -20000;
const Z_RECEIVER = -10000;
const Z_SELECTED = 30000;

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
// The map keeps its centre when its box changes size (window, phone rotation, panel).
new ResizeObserver(() => map.invalidateSize({ pan: true })).observe(mapEl);

const ringLayer = L.layerGroup().addTo(map);
const rangeLayer = L.layerGroup();
const trailLayer = L.layerGroup().addTo(map);
const selLayer = L.layerGroup().addTo(map);
const acLayer = L.layerGroup().addTo(map);

// Map options, kept in the browser.
const OPTIONS = { labels: true, trails: false, rings: true, range: false, follow: false };
const opts = { ...OPTIONS, ...loadPref('map', {}) };
for (const key of Object.keys(OPTIONS)) $(`opt-${key}`).checked = !!opts[key];
function setOpt(key, on) {
  opts[key] = on;
  savePref('map', opts);
}

const table = new AircraftTable($('ac-table'), { onSelect: select, chooser: $('columns-menu') });
$('filter').addEventListener('input', (e) => table.setFilter(e.target.value));
$('only-pos').addEventListener('change', (e) => table.setOnlyPositions(e.target.checked));
document.addEventListener('click', (e) => {
  const chooser = $('columns');
  if (chooser.open && !chooser.contains(e.target)) chooser.open = false;
});

function showLabels(on) {
  mapEl.classList.toggle('no-labels', !on);
  if (on) declutter();
}
function showTrails(on) {
  if (on) {
    trailLayer.addTo(map);
  } else {
    trailLayer.remove();
    trailLayer.clearLayers();
    for (const s of aircraft.values()) s.line = null;
  }
}
function showRings(on) {
  if (on) ringLayer.addTo(map);
  else ringLayer.remove();
}
function showRange(on) {
  if (on) {
    rangeLayer.addTo(map);
    rangePoll.start();
  } else {
    rangeLayer.remove();
    rangePoll.stop();
  }
}
$('opt-labels').addEventListener('change', (e) => {
  setOpt('labels', e.target.checked);
  showLabels(e.target.checked);
});
$('opt-trails').addEventListener('change', (e) => {
  setOpt('trails', e.target.checked);
  showTrails(e.target.checked);
  if (e.target.checked) {
    for (const s of aircraft.values()) updateTrail(s);
    pollAircraft.now(); // fetches the paths not loaded yet
  }
});
$('opt-rings').addEventListener('change', (e) => {
  setOpt('rings', e.target.checked);
  showRings(e.target.checked);
});
$('opt-range').addEventListener('change', (e) => {
  setOpt('range', e.target.checked);
  showRange(e.target.checked);
});
$('opt-follow').addEventListener('change', (e) => setOpt('follow', e.target.checked));
detailEl.addEventListener('click', (e) => {
  if (e.target.closest('.close')) select(null);
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') select(null);
});
map.on('click', () => select(null));
map.on('zoomend moveend', () => declutter());

// --- state ----------------------------------------------------------------------

// hex -> { a, marker, els, shape, size, drawn, trail: [[lat, lon, alt, t]], full, line, lineColor }
// `full`: the trail holds the client's whole flight path (fetched), not only what the polls
// brought since the page opened.
const aircraft = new Map();
let selected = null;
let receiver = null; // [lat, lon] when the location is valid
let receiverMarker = null;
let centred = false;
let now = 0;
let allPathsLoaded = false; // every aircraft's path was fetched (for "All trails")
let lastPoll = 0; // page time (s) of the last answered poll

function select(hex, fromTable) {
  const before = selected && aircraft.get(selected);
  selected = hex && aircraft.has(hex) ? hex : null;
  if (before && before.a.hex !== selected) styleSelected(before, false);
  history.replaceState(null, '', selected ? '#' + selected : location.pathname);
  selLayer.clearLayers();
  if (selected) {
    const s = aircraft.get(selected);
    styleSelected(s, true);
    if (s.line) {
      s.line.remove();
      s.line = null;
    }
    if (s.a.hasPos) {
      if (fromTable) map.panTo([s.a.lat, s.a.lon]);
      if (!s.full) loadFlightPath(selected);
    }
  }
  render();
  if (fromTable) table.scrollToSelected();
}

function zOffset(s) {
  if (s.a.hex === selected) return Z_SELECTED;
  return s.a.is_on_ground ? Z_GROUND : 0;
}

function styleSelected(s, on) {
  if (s.els) s.els.root.classList.toggle('sel', on);
  if (s.marker) s.marker.setZIndexOffset(on ? Z_SELECTED : zOffset(s));
  if (!on) updateTrail(s);
}

/**
 * Puts a fetched path ([lat, lon, alt, speed, utc] points) under the trail: the points the
 * polls brought after its last one stay.
 */
function mergePath(s, path) {
  const pts = path.filter((p) => Array.isArray(p) && isNum(p[0]) && isNum(p[1])).map((p) => [p[0], p[1], p[2], p[4]]);
  const last = pts.length ? pts[pts.length - 1][3] : -Infinity;
  const newer = s.trail.filter((p) => isNum(p[3]) && p[3] > last);
  s.trail = pts.concat(newer).slice(-TRAIL_MAX);
  s.full = true;
  if (s.line) s.line.setLatLngs(s.trail.map((p) => [p[0], p[1]]));
}

async function loadFlightPath(hex) {
  try {
    const path = await getJSON('/ajax/flightpath?adshex=' + encodeURIComponent(hex));
    const s = aircraft.get(hex);
    if (s && Array.isArray(path)) {
      mergePath(s, path);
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

// --- receiver, range rings, legend ---------------------------------------------------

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
    zIndexOffset: Z_RECEIVER,
  }).addTo(ringLayer);
  const [steps, metres] = RINGS[units()];
  const color = cssVar('--ring') || '#4d6378';
  for (const r of steps) {
    L.circle(receiver, {
      renderer,
      radius: r * metres,
      color,
      weight: 1,
      opacity: 0.6,
      dashArray: '5 5',
      fill: false,
      interactive: false,
    }).addTo(ringLayer);
    L.marker(destination(lat, lon, 0, (r * metres) / 1852), {
      icon: L.divIcon({ className: 'ring-label', html: `${r} ${unitOf('distance')}`, iconSize: [52, 14], iconAnchor: [26, 14] }),
      interactive: false,
      keyboard: false,
    }).addTo(ringLayer);
  }
  if (rangeLayer.getLayers().length === 0 && $('opt-range').checked) rangePoll.now();
}

function drawLegend() {
  // The scale runs from 0 to 40,000 ft, shown in the chosen unit.
  $('legend-lo').textContent = `0 ${unitOf('altitude')}`;
  const hi = units() === 'metric' ? fmt(12000) : fmt(40000);
  $('legend-hi').textContent = `${hi} ${unitOf('altitude')}`;
  $('legend-hi').parentElement.title = `Altitude (${units() === 'metric' ? '≈' : ''}${fmt(40000)} ft at the right end)`;
}
drawLegend();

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
    const color = cssVar('--accent') || '#1f6fd1';
    L.polygon(pts, {
      renderer, color, weight: 1.5, fillColor: color, fillOpacity: 0.07, interactive: false,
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
    s.marker = L.marker([a.lat, a.lon], {
      icon: makeIcon(shape, size), keyboard: false, riseOnHover: true, zIndexOffset: zOffset(s),
    });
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
  const d = s.drawn;
  const z = zOffset(s);
  if (d.z !== z) {
    s.marker.setZIndexOffset(z);
    d.z = z;
  }
  const color = altitudeColor(a.altitude, a.is_on_ground);
  const rot = isNum(a.heading) ? a.heading : 0;
  const label = a.callsign || a.hex;
  const emergency = ['7500', '7600', '7700'].includes(a.squawk);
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
  const alt = a.is_on_ground ? ' · ground' : isNum(a.altitude) ? ' · ' + fmtUnit('altitude', a.altitude) : '';
  const title = `${label}${alt}${mlat ? ' · MLAT' : ''}`;
  if (d.title !== title) s.els.root.title = d.title = title;
}

/** The thin trail of an aircraft under "All trails" (the selected one is drawn apart). */
function updateTrail(s) {
  const a = s.a;
  if (!opts.trails || a.hex === selected || !s.trail || s.trail.length < 2) return;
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

// --- labels --------------------------------------------------------------------------

const measure = document.createElement('canvas').getContext('2d');
measure.font = '600 11px system-ui, sans-serif';
const labelWidths = new Map();
function labelWidth(text) {
  let w = labelWidths.get(text);
  if (w === undefined) {
    w = Math.ceil(measure.measureText(text).width) + 8; // padding and a dashed MLAT border
    if (labelWidths.size > 5000) labelWidths.clear();
    labelWidths.set(text, w);
  }
  return w;
}

/**
 * Shows a label only where it covers no other label and no other aircraft: the selected
 * aircraft first, then emergencies, then airborne before ground traffic. The rest show
 * theirs when zoomed in far enough to part them.
 */
function declutter() {
  if (!opts.labels) return;
  const size = map.getSize();
  const items = [];
  for (const s of aircraft.values()) {
    if (!s.els || !s.marker) continue;
    const p = map.latLngToContainerPoint(s.marker.getLatLng());
    const half = s.size / 2;
    const onScreen = p.x > -200 && p.y > -50 && p.x < size.x + 50 && p.y < size.y + 50;
    const a = s.a;
    const rank = a.hex === selected ? 0 : ['7500', '7600', '7700'].includes(a.squawk) ? 1 : a.is_on_ground ? 3 : 2;
    // The plane shape fills about the middle two thirds of its box.
    const icon = [p.x - half * 0.7, p.y - half * 0.7, p.x + half * 0.7, p.y + half * 0.7];
    const lx = p.x + half + 2;
    const ly = p.y + s.size * 0.1;
    const label = [lx, ly, lx + labelWidth(s.drawn.label || ''), ly + 15];
    items.push({ s, rank, icon, label, onScreen });
  }
  items.sort((x, y) => x.rank - y.rank || (x.s.a.hex < y.s.a.hex ? -1 : 1));
  const hit = (r, q) => r[0] < q[2] && q[0] < r[2] && r[1] < q[3] && q[1] < r[3];
  const placed = [];
  for (const it of items) {
    let show = it.onScreen;
    if (show) {
      for (const q of placed) {
        if (hit(it.label, q)) {
          show = false;
          break;
        }
      }
    }
    if (show && it.rank > 0) {
      for (const o of items) {
        if (o !== it && o.onScreen && hit(it.label, o.icon)) {
          show = false;
          break;
        }
      }
    }
    if (show) placed.push(it.label);
    const off = !show;
    if (it.s.drawn.off !== off) {
      it.s.els.lbl.classList.toggle('off', off);
      it.s.drawn.off = off;
    }
  }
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

function apply(doc, withPaths) {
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
      // An aircraft that appears after every path was fetched is new: its trail starts here.
      s = { trail: [], full: allPathsLoaded };
      aircraft.set(hex, s);
    }
    const prev = s.a;
    s.a = merge(hex, d);
    if (withPaths && Array.isArray(d.flightpath)) {
      mergePath(s, d.flightpath);
    } else if (s.a.hasPos && (!prev || prev.lat !== s.a.lat || prev.lon !== s.a.lon)) {
      s.trail.push([s.a.lat, s.a.lon, s.a.altitude, s.a.pos_update_time]);
      if (s.trail.length > TRAIL_MAX) s.trail.shift();
      if (s.line) {
        if (s.trail.length === TRAIL_MAX) s.line.setLatLngs(s.trail.map((p) => [p[0], p[1]]));
        else s.line.addLatLng([s.a.lat, s.a.lon]);
      }
    }
    updateMarker(s);
    updateTrail(s);
  }
  if (withPaths) allPathsLoaded = true;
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
  declutter();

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
  if (opts.follow && s.a.hasPos) map.panTo([s.a.lat, s.a.lon], { animate: false });
}

/** After a hole in the polls the trails are incomplete: fetch them again where shown. */
function forgetPaths() {
  allPathsLoaded = false;
  for (const s of aircraft.values()) s.full = false;
  if (selected && aircraft.get(selected)?.a.hasPos) loadFlightPath(selected);
}

const pollAircraft = poll(async () => {
  const t = performance.now() / 1000;
  if (lastPoll && t - lastPoll > TRAIL_GAP_S) forgetPaths();
  const withPaths = opts.trails && !allPathsLoaded;
  let doc;
  try {
    doc = await getJSON(withPaths ? '/ajax/aircraft?flightpaths=1' : '/ajax/aircraft', withPaths ? 30000 : 8000);
  } catch (e) {
    setStatus(false, 'client not answering');
    throw e;
  }
  lastPoll = performance.now() / 1000;
  setStatus(true, 'live');
  apply(doc, withPaths);
}, 1000);

showLabels(opts.labels);
showTrails(opts.trails);
showRings(opts.rings);
showRange(opts.range);

window.addEventListener('unitschange', () => {
  drawLegend();
  if (receiver) placeReceiver(receiver[0], receiver[1]);
  table.build();
  shownDetail = '';
  render();
});
window.addEventListener('themechange', () => {
  if (receiver) placeReceiver(receiver[0], receiver[1]);
  if (opts.range) rangePoll.now();
});
