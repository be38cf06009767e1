// ZP Radar board and GPS module status (/ajax/zpradar/stats), shown on the GPS and setup pages.
import { esc, fmt } from './common.js';

const GPS_LED = {
  0: 'Module fault',
  1: 'Antenna fault',
  2: 'Acquiring satellites',
  3: 'Acquiring time',
  4: 'Stabilising time',
  5: 'All OK',
  255: 'Not yet known',
};
const RECEIVER_MODE = {
  0: 'Automatic (2D/3D)',
  1: 'Single satellite (time)',
  3: 'Horizontal (2D)',
  4: 'Full position (3D)',
  7: 'Over-determined clock',
};
const DECODING = {
  0: 'Doing fixes',
  1: 'No GPS time',
  3: 'PDOP too high',
  8: 'No usable satellites',
  9: 'Only 1 usable satellite',
  10: 'Only 2 usable satellites',
  11: 'Only 3 usable satellites',
  12: 'Chosen satellite unusable',
  16: 'TRAIM rejected the fix',
};

/**
 * Whether to ask for the status document: only on a ZP Radar unit or with a ZP Radar board as
 * the receiver (data format 8). Elsewhere the client answers 400, which the browser reports as
 * a console error.
 */
export function hasZpRadarStatus(config) {
  return Boolean(config) && (config.is_zp_radar === true || config.data_format === '8');
}

function named(table, v) {
  return v in table ? `${esc(table[v])} <span class="muted">(${esc(v)})</span>` : esc(v);
}

function flag(v, bad) {
  if (v === undefined) return '';
  return v ? `<span style="color:var(--${bad ? 'bad' : 'good'})">yes</span>` : 'no';
}

export function zpStatusHtml(s) {
  const ver = (a, b, c) => [s[a], s[b], s[c]].filter((x) => x !== undefined).join('.');
  const rows = [
    ['GPS state', named(GPS_LED, s.gps_status_led)],
    ['ADS-B state', esc(s.adsb_status_led)],
    ['Receiver mode', named(RECEIVER_MODE, s.receiver_mode)],
    ['Decoding', named(DECODING, s.gps_decoding_status)],
    ['Self-survey', `${s.survey_in_progress ? 'in progress, ' : ''}${esc(s.survey_status)}%`],
    ['Temperature', `${fmt(s.temperature, 1)} °C`],
    ['Antenna open', flag(s.antenna_open, true)],
    ['Antenna short', flag(s.antenna_short, true)],
    ['Not tracking satellites', flag(s.not_tracking_sats, true)],
    ['UTC offset known', s.has_utc_offset ? 'yes' : 'no'],
    ['Watchdog', `${fmt(s.time_to_watchdog)} s left of ${fmt(s.watchdog_timeout)} s`],
    ['Hardware', ver('hardware_major', 'hardware_minor')],
    ['Boot loader', ver('boot_major', 'boot_minor', 'boot_build')],
    ['Firmware', ver('app_major', 'app_minor', 'app_build') + (s.performing_update ? ' <b>(updating)</b>' : '')],
    ['GPS firmware', `${ver('gps_firmware_major', 'gps_firmware_minor', 'gps_firmware_build')}` +
      (s.gps_firmware_build_year ? ` (${s.gps_firmware_build_year}-${String(s.gps_firmware_build_month).padStart(2, '0')}-${String(s.gps_firmware_build_day).padStart(2, '0')})` : '')],
    ['GPS module', esc(s.gps_hardware_id || '')],
  ];
  return `<dl class="kv">${rows.map(([k, v]) => `<dt>${k}</dt><dd>${v}</dd>`).join('')}</dl>`;
}
