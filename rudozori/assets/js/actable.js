// The sortable, filterable aircraft table beside the map. The user picks its columns; the
// choice and the sort are kept in the browser.
import { esc, fmt, fmtIn, isNum, unitOf, loadPref, savePref, NA } from './common.js';

const EMERGENCY = new Set(['7500', '7600', '7700']);

// key, header, quantity whose unit the header shows (or a fixed unit), numeric, cell(ac).
// A cell that gives '' shows the placeholder.
const COLUMNS = [
  { key: 'hex', label: 'Hex', cell: (a) => `<span class="mono">${esc(a.hex)}</span>` },
  { key: 'callsign', label: 'Callsign', cell: (a) => esc(a.callsign) },
  { key: 'flightno', label: 'Flight', cell: (a) => esc(a.flightno) },
  { key: 'reg', label: 'Reg', cell: (a) => esc(a.reg) },
  { key: 'type', label: 'Type', cell: (a) => esc(a.type) },
  { key: 'category', label: 'Cat', cell: (a) => (a.category && a.category !== '0' ? esc(a.category) : '') },
  { key: 'squawk', label: 'Squawk', cell: (a) =>
    EMERGENCY.has(a.squawk) ? `<span class="emergency">${esc(a.squawk)}</span>` : esc(a.squawk) },
  { key: 'altitude', label: 'Alt', kind: 'altitude', num: true,
    cell: (a) => (a.is_on_ground ? 'ground' : fmtIn('altitude', a.altitude)) },
  { key: 'speed', label: 'Spd', kind: 'speed', num: true, cell: (a) => fmtIn('speed', a.speed) },
  { key: 'heading', label: 'Trk', unit: '°', num: true, cell: (a) => fmt(a.heading) },
  { key: 'vert_rate', label: 'V/S', kind: 'vrate', num: true, cell: (a) => fmtIn('vrate', a.vert_rate) },
  { key: 'distance', label: 'Dist', kind: 'distance', num: true, cell: (a) => fmtIn('distance', a.distance) },
  { key: 'bearing', label: 'Brg', unit: '°', num: true, cell: (a) => fmt(a.bearing) },
  { key: 'age', label: 'Age', unit: 's', num: true, cell: (a) => fmt(a.age) },
  // A flag: blank is "no", not a value missing.
  { key: 'is_mlat', label: 'MLAT', flag: true, cell: (a) => (a.is_mlat ? '<span class="mlat-tag">MLAT</span>' : '') },
  { key: 'route', label: 'Route', cell: (a) => esc(a.route) },
];
const BY_KEY = new Map(COLUMNS.map((c) => [c.key, c]));
export const DEFAULT_COLUMNS = ['hex', 'callsign', 'squawk', 'altitude', 'speed', 'distance', 'age', 'is_mlat'];
const DEFAULT_SORT = 'distance';
// Columns that sort largest first on their first click.
const DESC_FIRST = new Set(['altitude', 'speed', 'vert_rate', 'age']);

function sortValue(a, key) {
  if (key === 'altitude' && a.is_on_ground) return 0;
  if (key === 'category' && a.category === '0') return '';
  const v = a[key];
  if (typeof v === 'boolean') return v ? 1 : 0;
  return v;
}

function storedColumns() {
  const saved = loadPref('columns', null);
  if (!Array.isArray(saved)) return [...DEFAULT_COLUMNS];
  const keys = COLUMNS.map((c) => c.key).filter((k) => saved.includes(k));
  return keys.length ? keys : [...DEFAULT_COLUMNS];
}

export class AircraftTable {
  constructor(table, { onSelect, chooser }) {
    this.table = table;
    this.onSelect = onSelect;
    this.chooser = chooser;
    this.filter = '';
    this.onlyPositions = false;
    this.rows = [];
    this.selected = null;
    this.trs = new Map(); // hex -> row element
    this.known = new Set(); // hexes of the aircraft in the last update
    this.columns = storedColumns();
    const sort = loadPref('sort', null);
    this.sortKey = sort && BY_KEY.has(sort.key) ? sort.key : DEFAULT_SORT;
    this.sortDesc = sort && BY_KEY.has(sort.key) ? !!sort.desc : false;
    this.fixSort();
    this.build();
    table.addEventListener('click', (e) => {
      const th = e.target.closest('thead th[data-key]');
      if (th) {
        const key = th.dataset.key;
        if (key === this.sortKey) this.sortDesc = !this.sortDesc;
        else {
          this.sortKey = key;
          this.sortDesc = DESC_FIRST.has(key);
        }
        savePref('sort', { key: this.sortKey, desc: this.sortDesc });
        this.render();
        return;
      }
      const tr = e.target.closest('tbody tr[data-hex]');
      if (tr) this.onSelect(tr.dataset.hex, true);
    });
    if (chooser) {
      chooser.innerHTML = COLUMNS.map((c) =>
        `<label><input type="checkbox" data-col="${c.key}"${this.columns.includes(c.key) ? ' checked' : ''}> ` +
        `${esc(c.label)}</label>`).join('');
      chooser.addEventListener('change', (e) => {
        const key = e.target.dataset.col;
        if (!key) return;
        const on = new Set(this.columns);
        if (e.target.checked) on.add(key);
        else on.delete(key);
        if (on.size === 0) {
          // An empty table shows nothing to click: keep the last column.
          e.target.checked = true;
          return;
        }
        this.setColumns(COLUMNS.map((c) => c.key).filter((k) => on.has(k)));
      });
    }
  }

  /** The sort follows a shown column: the default one, else the first shown. */
  fixSort() {
    if (this.columns.includes(this.sortKey)) return;
    this.sortKey = this.columns.includes(DEFAULT_SORT) ? DEFAULT_SORT : this.columns[0];
    this.sortDesc = DESC_FIRST.has(this.sortKey);
  }

  setColumns(keys) {
    this.columns = keys;
    savePref('columns', keys);
    this.fixSort();
    this.build();
    this.render();
  }

  header(c) {
    const unit = c.kind ? unitOf(c.kind) : c.unit;
    return `${esc(c.label)}${unit ? ` <span class="unit">${esc(unit)}</span>` : ''}`;
  }

  /** (Re)makes the header and forgets the rows: after a change of columns or units. */
  build() {
    this.cols = this.columns.map((k) => BY_KEY.get(k));
    this.table.innerHTML =
      '<thead><tr>' +
      this.cols.map((c) => `<th data-key="${c.key}"${c.num ? ' class="num"' : ''}>${this.header(c)}</th>`).join('') +
      '</tr></thead><tbody></tbody>';
    this.tbody = this.table.querySelector('tbody');
    this.trs.clear();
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
        tr.innerHTML = this.cols.map((c) => `<td data-col="${c.key}"${c.num ? ' class="num"' : ''}></td>`).join('');
        tr.shown = [];
        this.trs.set(a.hex, tr);
      }
      this.cols.forEach((c, i2) => {
        const html = c.cell(a) || (c.flag ? '' : NA);
        if (tr.shown[i2] !== html) {
          tr.cells[i2].innerHTML = html;
          tr.shown[i2] = html;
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
