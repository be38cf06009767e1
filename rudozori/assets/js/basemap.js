// Leaflet map with a built-in vector basemap (land, coasts and borders from the embedded
// Natural Earth TopoJSON, no tile server needed) and an optional online tile layer.
/* global L, topojson */
import { cssVar } from './common.js';

const ATLAS_URL = '/assets/vendor/countries-50m.json';
const TILE_URL = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
const STORE_KEY = 'rudozori.basemap';

let atlasPromise = null;

function loadAtlas() {
  if (!atlasPromise) {
    atlasPromise = fetch(ATLAS_URL)
      .then((r) => {
        if (!r.ok) throw new Error(`basemap: HTTP ${r.status}`);
        return r.json();
      })
      .then((topo) => {
        const obj = topo.objects.countries;
        return {
          land: topojson.feature(topo, obj),
          coast: topojson.mesh(topo, obj, (a, b) => a === b),
          borders: topojson.mesh(topo, obj, (a, b) => a !== b),
        };
      });
  }
  return atlasPromise;
}

function storedChoice() {
  try {
    return localStorage.getItem(STORE_KEY) === 'online';
  } catch {
    return false;
  }
}

function storeChoice(online) {
  try {
    localStorage.setItem(STORE_KEY, online ? 'online' : 'offline');
  } catch {
    /* private mode: the choice is not kept */
  }
}

/**
 * Creates the map in `el`. Returns { map, renderer, setOnline(bool), isOnline(), ready }.
 * `onTileTrouble(message)` is called when the online layer fails and the map falls back.
 */
export function createMap(el, { center = [51.47, -0.45], zoom = 7, onTileTrouble } = {}) {
  const renderer = L.canvas({ padding: 0.3 });
  const map = L.map(el, {
    center,
    zoom,
    minZoom: 2,
    maxZoom: 17,
    worldCopyJump: true,
    preferCanvas: true,
    renderer,
    zoomSnap: 0.5,
  });
  map.attributionControl.setPrefix(false);
  map.attributionControl.addAttribution('Natural Earth');

  const offline = L.layerGroup();
  // Colours of the built-in map from the page's theme (canvas layers take no CSS).
  const colours = () => ({
    land: cssVar('--land') || '#f2efe6',
    coast: cssVar('--coast') || '#7f9bb3',
    border: cssVar('--border') || '#a9998a',
  });
  let land = null;
  let coast = null;
  let borders = null;
  const ready = loadAtlas()
    .then((atlas) => {
      const c = colours();
      land = L.geoJSON(atlas.land, {
        renderer,
        interactive: false,
        style: { stroke: false, fill: true, fillColor: c.land, fillOpacity: 1 },
      }).addTo(offline);
      coast = L.geoJSON(atlas.coast, {
        renderer,
        interactive: false,
        style: { color: c.coast, weight: 1, opacity: 1 },
      }).addTo(offline);
      borders = L.geoJSON(atlas.borders, {
        renderer,
        interactive: false,
        style: { color: c.border, weight: 1, opacity: 0.9, dashArray: '4 3' },
      }).addTo(offline);
    })
    .catch((e) => console.warn(e));
  window.addEventListener('themechange', () => {
    if (!land) return;
    const c = colours();
    land.setStyle({ fillColor: c.land });
    coast.setStyle({ color: c.coast });
    borders.setStyle({ color: c.border });
  });

  let tiles = null;
  let online = false;
  let loaded = 0;
  let failed = 0;

  function setOnline(want) {
    want = Boolean(want);
    if (want === online) return;
    online = want;
    storeChoice(want);
    if (want) {
      loaded = 0;
      failed = 0;
      tiles = L.tileLayer(TILE_URL, {
        maxZoom: 19,
        attribution: '&copy; OpenStreetMap contributors',
        crossOrigin: false,
      });
      tiles.on('tileload', () => loaded++);
      tiles.on('tileerror', () => {
        failed++;
        // No internet (or the tile server refuses us): go back to the built-in map.
        if (failed >= 4 && loaded === 0) {
          setOnline(false);
          if (onTileTrouble) onTileTrouble('Online map unavailable; showing the built-in map.');
        }
      });
      tiles.addTo(map);
      offline.remove();
    } else {
      if (tiles) tiles.remove();
      tiles = null;
      offline.addTo(map);
    }
    el.dispatchEvent(new CustomEvent('basemapchange', { detail: { online } }));
  }

  offline.addTo(map);
  if (storedChoice()) setOnline(true);

  return { map, renderer, setOnline, isOnline: () => online, ready };
}
