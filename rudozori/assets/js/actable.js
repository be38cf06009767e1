// The sortable, filterable aircraft table beside the map.
import { esc, fmt, isNum } from './common.js';

const EMERGENCY = new Set(['7500', '7600', '7700']);

// [key, header, numeric, cell(ac)]
const COLUMNS = [
  ['hex', 'Hex', false, (a) => `<span class="mono">${esc(a.hex)}</span>`],
  ['callsign', 'Callsign', false, (a) => esc(a.callsign)],
  ['reg', 'Reg', false, (a) => esc(a.reg)],
  ['type', 'Type', false, (a) => esc(a.type)],
  ['squawk', 'Squawk', false, (a) =>
    EMERGENCY.has(a.squawk) ? `<span class="emergency">${esc(a.squawk)}</span>` : esc(a.squawk)],
  ['altitude', 'Alt ft', true, (a) => (a.is_on_ground ? 'ground' : fmt(a.altitude))],
  ['speed', 'Spd kt', true, (a) => fmt(a.speed)],
  ['heading', 'Trk °', true, (a) => fmt(a.heading)],
  ['vert_rate', 'V/S', true, (a) => fmt(a.vert_rate)],
  ['distance', 'Dist NM', true, (a) => fmt(a.distance, 1)],
  ['age', 'Age s', true, (a) => fmt(a.age)],
  ['is_mlat', 'MLAT', false, (a) => (a.is_mlat ? '<span class="mlat-tag">MLAT</span>' : '')],
  ['route', 'Route', false, (a) => esc(a.route)],
];

function sortValue(a, key) {
  if (key === 'altitude' && a.is_on_ground) return 0;
  const v = a[key];
  if (typeof v === 'boolean') return v ? 1 : 0;
  return v;
}

export class AircraftTable {
  constructor(table, { onSelect }) {
    this.table = table;
    this.onSelect = onSelect;
    this.sortKey = 'distance';
    this.sortDesc = false;
    this.filter = '';
    this.onlyPositions = false;
    this.rows = [];
    this.selected = null;
    this.trs = new Map(); // hex -> row element
    this.known = new Set(); // hexes of the aircraft in the last update
    table.innerHTML =
      '<thead><tr>' +
      COLUMNS.map(
        ([key, label, num]) =>
          `<th data-key="${key}"${num ? ' class="num"' : ''}>${label}</th>`,
      ).join('') +
      '</tr></thead><tbody></tbody>';
    this.tbody = table.querySelector('tbody');
    table.querySelector('thead').addEventListener('click', (e) => {
      const th = e.target.closest('th[data-key]');
      if (!th) return;
      const key = th.dataset.key;
      if (key === this.sortKey) this.sortDesc = !this.sortDesc;
      else {
        this.sortKey = key;
        this.sortDesc = ['altitude', 'speed', 'vert_rate', 'age'].includes(key);
      }
      this.render();
    });
    this.tbody.addEventListener('click', (e) => {
      const tr = e.target.closest('tr[data-hex]');
      if (tr) this.onSelect(tr.dataset.hex, true);
    });
  }

  setFilter(text) {
    this.filter = text.trim().toLowerCase();
    this.render();
  }

  setOnlyPositions(on) {
    this.onlyPositions = on;
    this.render();
  }

  update(list, selected) {
    this.rows = list;
    this.known = new Set(list.map((a) => a.hex));
    this.selected = selected;
    this.render();
  }

  matches(a) {
    if (this.onlyPositions && !a.hasPos) return false;
    if (!this.filter) return true;
    const f = this.filter;
    return [a.hex, a.callsign, a.reg, a.type, a.squawk, a.route, a.flightno, a.category].some(
      (v) => v && String(v).toLowerCase().includes(f),
    );
  }

  render() {
    const key = this.sortKey;
    const dir = this.sortDesc ? -1 : 1;
    const rows = this.rows.filter((a) => this.matches(a));
    rows.sort((x, y) => {
      const a = sortValue(x, key);
      const b = sortValue(y, key);
      const ea = a === undefined || a === '' || a === null;
      const eb = b === undefined || b === '' || b === null;
      if (ea || eb) return ea === eb ? x.hex.localeCompare(y.hex) : ea ? 1 : -1;
      const c = isNum(a) && isNum(b) ? a - b : String(a).localeCompare(String(b));
      return c * dir || x.hex.localeCompare(y.hex);
    });
    // Rows are kept and updated in place (not rebuilt): a click that spans a refresh still
    // lands on the same row element.
    const keep = new Set();
    rows.forEach((a, i) => {
      keep.add(a.hex);
      let tr = this.trs.get(a.hex);
      if (!tr) {
        tr = document.createElement('tr');
        tr.dataset.hex = a.hex;
        tr.innerHTML = COLUMNS.map(([, , num]) => `<td${num ? ' class="num"' : ''}></td>`).join('');
        tr.shown = [];
        this.trs.set(a.hex, tr);
      }
      COLUMNS.forEach(([, , , cell], c) => {
        const html = cell(a);
        if (tr.shown[c] !== html) {
          tr.cells[c].innerHTML = html;
          tr.shown[c] = html;
        }
      });
      const cls = [a.hex === this.selected ? 'selected' : '', a.hasPos ? '' : 'nopos', a.is_mlat ? 'mlat' : '']
        .filter(Boolean)
        .join(' ');
      if (tr.className !== cls) tr.className = cls;
      if (this.tbody.children[i] !== tr) this.tbody.insertBefore(tr, this.tbody.children[i] || null);
    });
    for (const [hex, tr] of this.trs) {
      if (keep.has(hex)) continue;
      tr.remove();
      if (!this.known.has(hex)) this.trs.delete(hex);
    }
    for (const th of this.table.querySelectorAll('th[data-key]')) {
      th.classList.toggle('sorted', th.dataset.key === key);
      th.classList.toggle('desc', th.dataset.key === key && this.sortDesc);
    }
    return rows.length;
  }

  scrollToSelected() {
    const tr = this.tbody.querySelector('tr.selected');
    if (tr) tr.scrollIntoView({ block: 'nearest' });
  }
}
