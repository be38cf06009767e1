// The selected-aircraft panel: every value the aircraft view gives for one aircraft.
import { esc, fmt, fmtUtc, fmtUnit, isNum } from './common.js';

function n(v, digits = 0, unit = '') {
  return isNum(v) ? `${fmt(v, digits)}${unit ? ' ' + unit : ''}` : '';
}

function ago(now, t) {
  return isNum(t) && t > 0 && isNum(now) ? `${fmt(Math.max(0, now - t))} s ago` : '';
}

function row(label, value, id) {
  if (value === '' || value === undefined || value === null) return '';
  return `<dt>${label}</dt><dd${id ? ` data-field="${id}"` : ''}>${value}</dd>`;
}

/** HTML of the panel for aircraft `a` (the merged view) at UTC time `now`. */
export function detailHtml(a, now) {
  const title = esc(a.callsign || a.hex);
  const chips = [
    a.is_mlat ? '<span class="notice" style="padding:0 5px;margin:0">MLAT</span>' : '',
    a.is_on_ground ? '<span class="notice" style="padding:0 5px;margin:0">ground</span>' : '',
  ].join('');
  const sq = a.squawk
    ? ['7500', '7600', '7700'].includes(a.squawk)
      ? `<span class="emergency">${esc(a.squawk)}</span>`
      : esc(a.squawk)
    : '';
  const pos = a.hasPos ? `${a.lat.toFixed(5)}, ${a.lon.toFixed(5)}` : '';
  const wind =
    isNum(a.wind_speed) && isNum(a.wind_direction)
      ? `${fmt(a.wind_direction)}° / ${fmtUnit('speed', a.wind_speed)}`
      : '';
  const fields = [
    row('Hex', `<span class="mono">${esc(a.hex)}</span>`, 'hex'),
    row('Callsign', esc(a.callsign), 'callsign'),
    row('Flight', esc(a.flightno), 'flightno'),
    row('Registration', esc(a.reg), 'reg'),
    row('Type', esc(a.type), 'type'),
    row('Route', esc(a.route), 'route'),
    row('Category', a.category && a.category !== '0' ? esc(a.category) : '', 'category'),
    row('Squawk', sq, 'squawk'),
    row('Altitude', a.is_on_ground ? 'ground' : fmtUnit('altitude', a.altitude), 'altitude'),
    row('Vertical rate', fmtUnit('vrate', a.vert_rate), 'vert_rate'),
    row('Speed', fmtUnit('speed', a.speed), 'speed'),
    row('Track', n(a.heading, 0, '°'), 'heading'),
    row('Position', pos, 'position'),
    row('Distance', fmtUnit('distance', a.distance), 'distance'),
    row('Bearing', n(a.bearing, 0, '°'), 'bearing'),
    row('MLAT', a.is_mlat ? 'yes' : 'no', 'is_mlat'),
    row('On ground', a.is_on_ground ? 'yes' : 'no', 'is_on_ground'),
    row('Last seen', isNum(a.age) ? `${fmt(a.age)} s ago` : '', 'age'),
    row('Position age', ago(now, a.pos_update_time), 'pos_update_time'),
    row('Selected alt.', fmtUnit('altitude', a.selected_altitude), 'selected_altitude'),
    row('Baro setting', fmtUnit('pressure', a.barometer), 'barometer'),
    row('Roll', n(a.roll_angle, 1, '°'), 'roll_angle'),
    row('Track angle', n(a.track_angle, 1, '°'), 'track_angle'),
    row('Ground speed', fmtUnit('speed', a.ground_speed), 'ground_speed'),
    row('TAS', fmtUnit('speed', a.true_air_speed), 'true_air_speed'),
    row('Mag. heading', n(a.magnetic_heading, 1, '°'), 'magnetic_heading'),
    row('IAS', fmtUnit('speed', a.indicated_air_speed), 'indicated_air_speed'),
    row('Mach', n(a.mach, 3), 'mach'),
    row('Target heading', n(a.target_heading, 1, '°'), 'target_heading'),
    row('OAT', fmtUnit('temperature', a.oat), 'oat'),
    row('Wind', wind, 'wind'),
    row('BDS 4,0', ago(now, a.bds40_seen_time), 'bds40_seen_time'),
    row('BDS 5,0', ago(now, a.bds50_seen_time), 'bds50_seen_time'),
    row('BDS 6,0', ago(now, a.bds60_seen_time), 'bds60_seen_time'),
    row('BDS 6,2', ago(now, a.bds62_seen_time), 'bds62_seen_time'),
    row('Last message', fmtUtc(a.last_seen_time), 'last_seen_time'),
  ].join('');
  return (
    `<h2><span data-field="title">${title}</span>${chips}</h2>` +
    `<dl class="kv">${fields}</dl>`
  );
}
