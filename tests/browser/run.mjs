// Browser tests of the web interface: the real client fed by the traffic simulator, driven
// in Debian's headless Chromium. Screenshots go to $ZP_BUILD_DIR/screenshots/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  clientOutput, getJSON, horizontalOverflow, launchBrowser, screenshotDir, startClient,
  startBoard, startSimulator, stop, stopAll, tempDir, waitFor, watchedPage,
} from './harness.mjs';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 900 };
const ASSETS = new URL('../../rudozori/assets/', import.meta.url);

const shots = screenshotDir();
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

/** Runs `fn`; on failure adds the end of the client's output to the error. */
async function withLog(client, fn) {
  try {
    await fn();
  } catch (e) {
    const tail = clientOutput(client).split('\n').slice(-25).join('\n');
    e.message += `\n--- client output (end) ---\n${tail}`;
    throw e;
  }
}

// The About line at the foot of every page: the client's version and licence, and the
// embedded third-party files with their licences.
const THIRD_PARTY = [
  ['Leaflet', 'BSD-2-Clause', /Copyright \(c\) 2010-2023, Volodymyr Agafonkin/],
  ['topojson-client', 'ISC', /Copyright 2012-2019 Michael Bostock/],
  ['world-atlas', 'ISC', /Copyright 2013-2019 Michael Bostock/],
];

async function checkAbout(page, version) {
  await page.waitForFunction((v) => document.getElementById('about-version')?.textContent === `rudozori ${v}`,
    version, { timeout: 10000 });
  const about = await page.textContent('#about');
  assert.match(about, /GPL-3\.0-or-later/);
  assert.match(about, /Natural Earth \(public domain\)/);
  for (const [name, licence] of THIRD_PARTY) assert.ok(about.includes(`${name} (${licence}`), `${name} ${licence}: ${about}`);
  assert.ok(await page.isVisible('#about'), 'the About line is not shown');
}

// The rows of the aircraft table by column (the user may choose other columns); a value
// not known shows as a dash, read here as ''.
const rowsOf = (page) =>
  page.$$eval('#ac-table tbody tr', (trs) =>
    trs.map((tr) => {
      const td = (key) => {
        const cell = tr.querySelector(`td[data-col="${key}"]`);
        return !cell || cell.querySelector('.na') ? '' : cell.textContent.trim();
      };
      return {
        hex: td('hex'), callsign: td('callsign'), squawk: td('squawk'), altitude: td('altitude'),
        pos: !tr.classList.contains('nopos'),
      };
    }),
  );

/** Bounding box of the first element matching `selector` (null when absent or not shown). */
const box = (page, selector) => page.locator(selector).first().boundingBox();
const overlap = (a, b) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (inner, outer) =>
  inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5 &&
  inner.x + inner.width <= outer.x + outer.width + 0.5 && inner.y + inner.height <= outer.y + outer.height + 0.5;

/** The receiver marker lies within the map pane and the viewport. */
async function receiverInView(page, what) {
  const viewport = page.viewportSize();
  const screen = { x: 0, y: 0, width: viewport.width, height: viewport.height };
  const map = await box(page, '#map');
  const rx = await box(page, '.receiver-icon');
  assert.ok(rx, `${what}: no receiver marker`);
  const centre = { x: rx.x + rx.width / 2, y: rx.y + rx.height / 2, width: 0, height: 0 };
  assert.ok(inside(centre, map) && inside(centre, screen),
    `${what}: the receiver (${JSON.stringify(centre)}) is outside the map ${JSON.stringify(map)} or the viewport`);
}

const ZP_STATUS = {
  receiver_mode: 7, survey_status: 100, gps_decoding_status: 0, time_to_watchdog: 250,
  watchdog_timeout: 300, temperature: 41.5, antenna_short: false, antenna_open: false,
  survey_in_progress: false, not_tracking_sats: false, has_utc_offset: true, hardware_major: 1,
  hardware_minor: 2, boot_major: 1, boot_minor: 0, boot_build: 3, app_major: 2, app_minor: 1,
  app_build: 7, gps_firmware_major: 1, gps_firmware_minor: 4, gps_firmware_build: 2,
  gps_firmware_build_year: 2019, gps_firmware_build_month: 5, gps_firmware_build_day: 3,
  gps_hardware_id: 'RES SMT 360', gps_status_led: 5, adsb_status_led: 1,
};

/** Makes the client look like a ZP Radar unit to `page` (settings view and board status). */
async function standInZpRadar(page) {
  await page.route('**/ajax/config', async (r) => {
    const res = await r.fetch();
    r.fulfill({ response: res, json: { ...(await res.json()), sharecode: 'demo', is_zp_radar: true } });
  });
  await page.route('**/ajax/zpradar/stats', (r) => r.fulfill({ json: ZP_STATUS }));
}

describe('web interface with live traffic', () => {
  let dir;
  let sim;
  let client;
  let browser;

  before(async () => {
    dir = tempDir('rudozori-browser-');
    sim = await startSimulator(dir, { aircraft: 30, seed: 1 });
    client = await startClient(dir, {
      tcp_address: '127.0.0.1',
      tcp_port: String(sim.port),
      data_format: '1',
      sharecode: 'demo',
      latitude: '51.47',
      longitude: '-0.45',
    });
    browser = await launchBrowser();
    await waitFor(async () => {
      const doc = await getJSON(`${client.base}/ajax/aircraft`);
      return Object.values(doc.aircraft).filter((a) => 'lat' in a).length >= 10;
    }, 60000, 'ten aircraft with positions');
  });

  after(async () => {
    if (browser) await browser.close();
    await stopAll();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  // path, page name, element that shows the page has its data, extra wait for the screenshot
  const PAGES = [
    ['/', 'map', '#ac-table tbody tr', 3000],
    ['/stats', 'stats', '#df [data-df]', 5000],
    ['/viz', 'viz', '#summary [data-field="max"]', 500],
    ['/gps', 'gps', '#sats tbody tr', 500],
    ['/logs', 'logs', '#info:not(:empty)', 500],
    ['/setup', 'setup_active', '#f-sharecode', 1500],
  ];

  let version;
  for (const [url, name, ready, settle] of PAGES) {
    it(`${name}: loads without errors, on a desktop and at 390 px`, () =>
      withLog(client, async () => {
        version = version || (await getJSON(`${client.base}/ajax/stats`)).client_version;
        for (const [view, suffix] of [[DESKTOP, ''], [PHONE, '-390']]) {
          const page = await watchedPage(browser.context, view);
          const hosts = new Set();
          page.on('request', (r) => hosts.add(new URL(r.url()).host));
          await page.goto(client.base + url);
          assert.equal(await page.getAttribute('body', 'data-page'), name);
          await page.waitForSelector(ready, { timeout: 20000 });
          await page.waitForTimeout(settle);
          assert.ok((await horizontalOverflow(page)) <= 0, `${name} overflows sideways at ${view.width} px`);
          await checkAbout(page, version);
          await shot(page, name + suffix);
          assert.deepEqual(page.problems(), []);
          // Offline by default: nothing but the client itself is asked for anything.
          assert.deepEqual([...hosts], [new URL(client.base).host]);
          await page.close();
        }
      }));
  }

  it('stats: the history charts switch between 1 h, 24 h and 30 d', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      const first = page.waitForResponse((r) => r.url().includes('/ajax/stats_history?range='));
      await page.goto(`${client.base}/stats`);
      assert.equal((await first).status(), 200);
      const ranges = await page.$$eval('#history button[data-range]', (bs) => bs.map((b) => b.dataset.range));
      assert.deepEqual(ranges, ['1h', '24h', '30d']);
      for (const range of ['30d', '1h']) {
        const answer = page.waitForResponse((r) => r.url().endsWith(`/ajax/stats_history?range=${range}`));
        await page.click(`#history button[data-range="${range}"]`);
        const doc = await (await answer).json();
        assert.equal(doc.range, range);
        assert.equal(await page.getAttribute(`#history button[data-range="${range}"]`, 'aria-pressed'), 'true');
      }
      assert.equal(await page.locator('#h-charts canvas.chart').count(), 6);
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('map: aircraft appear on the map and in the table with the values the receiver sent', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      // The About line's licence links lead to the licence texts, served by the client.
      await page.goto(`${client.base}/map`);
      const links = await page.$$eval('#about a[href^="/assets/"]', (as) => as.map((a) => a.getAttribute('href')));
      assert.equal(links.length, THIRD_PARTY.length);
      for (const [i, href] of links.entries()) {
        const res = await fetch(client.base + href);
        assert.equal(res.status, 200, href);
        assert.match(res.headers.get('content-type'), /^text\/plain/);
        assert.match(await res.text(), THIRD_PARTY[i][2]);
      }
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('#ac-table tbody tr');
      await page.waitForTimeout(2500);

      const counts = await page.evaluate(() => ({
        total: Number(document.getElementById('n-total').textContent),
        withPos: Number(document.getElementById('n-pos').textContent),
        markers: document.querySelectorAll('.leaflet-marker-pane .ac-icon').length,
        rows: document.querySelectorAll('#ac-table tbody tr').length,
      }));
      assert.ok(counts.withPos >= 10, `only ${counts.withPos} aircraft with positions`);
      assert.equal(counts.markers, counts.withPos, 'one marker per aircraft with a position');
      assert.equal(counts.rows, counts.total, 'one table row per aircraft');

      const rows = await rowsOf(page);
      const truth = JSON.parse(fs.readFileSync(sim.truthFile, 'utf8')).aircraft;
      let callsigns = 0;
      let squawks = 0;
      let altitudes = 0;
      for (const r of rows) {
        const t = truth[r.hex.toLowerCase()];
        assert.ok(t, `aircraft ${r.hex} is not in the simulation`);
        if (r.callsign) {
          assert.equal(r.callsign, t.callsign.trim(), `callsign of ${r.hex}`);
          callsigns++;
        }
        if (r.squawk) {
          assert.equal(r.squawk, t.squawk, `squawk of ${r.hex}`);
          squawks++;
        }
        if (r.altitude && r.altitude !== 'ground' && !t.on_ground && t.altitude !== null) {
          // The table and the truth file are up to a few seconds apart.
          const shown = Number(r.altitude.replace(/,/g, ''));
          const slack = 25 + (Math.abs(t.vertical_rate) * 4) / 60;
          assert.ok(Math.abs(shown - t.altitude) <= slack,
            `altitude of ${r.hex}: shown ${shown}, simulated ${t.altitude} (vertical rate ${t.vertical_rate})`);
          altitudes++;
        }
      }
      assert.ok(callsigns >= 5 && squawks >= 5 && altitudes >= 5,
        `compared ${callsigns} callsigns, ${squawks} squawks, ${altitudes} altitudes`);

      // The label on the map carries the callsign.
      const sample = rows.find((r) => r.callsign && r.pos);
      assert.equal(await page.locator('.ac-icon .lbl', { hasText: sample.callsign }).count(), 1);

      // Filter, then select: the panel shows that aircraft and its flight path is fetched.
      await page.fill('#filter', sample.callsign);
      await page.waitForFunction(() => document.querySelectorAll('#ac-table tbody tr').length === 1);
      const pathAnswer = page.waitForResponse((r) => r.url().includes(`/ajax/flightpath?adshex=${sample.hex}`));
      await page.click('#ac-table tbody tr');
      assert.equal((await pathAnswer).status(), 200);
      await page.waitForSelector('#detail [data-field="callsign"]');
      assert.equal(await page.textContent('#detail [data-field="hex"]'), sample.hex);
      assert.equal(await page.textContent('#detail [data-field="callsign"]'), sample.callsign);
      assert.equal(await page.locator('.ac-icon.sel').count(), 1);
      await page.fill('#filter', '');

      // Sorting by callsign orders the rows.
      await page.click('#ac-table th[data-key="callsign"]');
      const sorted = (await rowsOf(page)).map((r) => r.callsign).filter(Boolean);
      assert.deepEqual(sorted, [...sorted].sort((a, b) => a.localeCompare(b)));

      const polar = page.waitForResponse((r) => r.url().endsWith('/ajax/reporting_stats'));
      await page.check('#opt-range');
      assert.equal((await polar).status(), 200);
      await page.uncheck('#opt-range');
      await page.waitForTimeout(500);
      await shot(page, 'map-selected');
      assert.deepEqual(page.problems(), []);
      await page.evaluate(() => localStorage.clear()); // the sort and options chosen here
      await page.close();
    }));

  it('map: map and table fill the viewport in their own panes, in light and dark themes', () =>
    withLog(client, async () => {
      for (const [view, size] of [[DESKTOP, '1280x900'], [PHONE, '390x844']]) {
        for (const scheme of ['light', 'dark']) {
          const what = `${size} ${scheme}`;
          const page = await watchedPage(browser.context, view);
          await page.emulateMedia({ colorScheme: scheme });
          await page.goto(`${client.base}/map`);
          await page.waitForSelector('#ac-table tbody tr');
          await page.waitForSelector('.receiver-icon');
          // The theme follows the system's setting until one is chosen.
          assert.equal(await page.getAttribute('html', 'data-theme'), scheme, what);
          const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          const [r, g, b] = bg.match(/\d+/g).map(Number);
          assert.ok(scheme === 'dark' ? r + g + b < 150 : r + g + b > 600, `${what}: page background ${bg}`);
          // The options box open, as far as it goes on a phone.
          await page.evaluate(() => { document.querySelector('.map-tools').open = true; });
          await page.waitForTimeout(1500);
          const { scrollHeight, innerHeight, scrollWidth, innerWidth } = await page.evaluate(() => ({
            scrollHeight: document.scrollingElement.scrollHeight, innerHeight: window.innerHeight,
            scrollWidth: document.scrollingElement.scrollWidth, innerWidth: window.innerWidth,
          }));
          assert.equal(scrollHeight, innerHeight, `${what}: the page is taller than the viewport`);
          assert.equal(scrollWidth, innerWidth, `${what}: the page is wider than the viewport`);
          const screen = { x: 0, y: 0, width: view.width, height: view.height };
          const legend = await box(page, '.legend');
          const options = await box(page, '.map-tools');
          const map = await box(page, '#map');
          const list = await box(page, '.table-box');
          assert.ok(await page.isVisible('.legend'), `${what}: legend hidden`);
          assert.ok(inside(legend, map) && inside(legend, screen), `${what}: the legend is off the map or the screen`);
          assert.ok(inside(options, map), `${what}: the options box is off the map`);
          assert.ok(!overlap(legend, options), `${what}: the legend ${JSON.stringify(legend)} and the options ` +
            `${JSON.stringify(options)} overlap`);
          assert.ok(inside(list, screen) && list.height >= 150, `${what}: the table pane ${JSON.stringify(list)}`);
          assert.ok(!overlap(map, list), `${what}: the map and the table overlap`);
          // A wheel over the table scrolls the table, never the page.
          const tableScrolls = await page.$eval('.table-box', (el) => el.scrollHeight > el.clientHeight);
          await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
          await page.mouse.wheel(0, 600);
          await page.waitForTimeout(300);
          const after = await page.evaluate(() => ({
            page: document.scrollingElement.scrollTop, table: document.querySelector('.table-box').scrollTop,
          }));
          assert.equal(after.page, 0, `${what}: the page scrolled`);
          if (tableScrolls) assert.ok(after.table > 0, `${what}: the table did not scroll`);
          await receiverInView(page, what);
          await shot(page, `map-${size}-${scheme}`);
          assert.deepEqual(page.problems(), [], what);
          await page.close();
        }
      }
    }));

  it('map: a resize keeps the receiver in view', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('.receiver-icon');
      await page.waitForTimeout(1000);
      await receiverInView(page, 'at first');
      // The map opens centred on the receiver and keeps its centre through every resize.
      const offCentre = async () => {
        const map = await box(page, '#map');
        const rx = await box(page, '.receiver-icon');
        return Math.hypot(rx.x + rx.width / 2 - (map.x + map.width / 2), rx.y + rx.height / 2 - (map.y + map.height / 2));
      };
      assert.ok((await offCentre()) < 3, `the receiver is ${await offCentre()} px off the map's centre`);
      for (const view of [{ width: 900, height: 600 }, PHONE, { width: 1600, height: 1000 }, DESKTOP]) {
        await page.setViewportSize(view);
        await page.waitForTimeout(700);
        const what = `after a resize to ${view.width}x${view.height}`;
        await receiverInView(page, what);
        assert.ok((await offCentre()) < 3, `${what}: the receiver is ${await offCentre()} px off the map's centre`);
      }
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('map: labels do not overlap; the receiver is drawn above ground traffic', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('.leaflet-marker-pane .ac-icon');
      await page.waitForTimeout(2500);
      for (const zoom of ['as opened', 'zoomed out']) {
        if (zoom === 'zoomed out') {
          await page.click('.leaflet-control-zoom-out');
          await page.click('.leaflet-control-zoom-out');
          await page.waitForTimeout(1500);
          // Out there, the labels that would cover others are hidden.
          assert.ok(await page.locator('.ac-icon .lbl.off').count() > 0, 'zoomed out, no label was hidden');
        }
        const labels = await page.$$eval('.ac-icon .lbl', (els) => els
          .filter((el) => getComputedStyle(el).display !== 'none')
          .map((el) => {
            const r = el.getBoundingClientRect();
            return { text: el.textContent, x: r.x, y: r.y, width: r.width, height: r.height };
          }));
        assert.ok(labels.length >= 3, `${zoom}: only ${labels.length} labels shown`);
        for (let i = 0; i < labels.length; i++) {
          for (let j = i + 1; j < labels.length; j++) {
            assert.ok(!overlap(labels[i], labels[j]),
              `${zoom}: labels ${labels[i].text} and ${labels[j].text} overlap`);
          }
        }
      }
      const z = await page.evaluate(() => {
        const zi = (el) => Number(el.style.zIndex);
        return {
          receiver: zi(document.querySelector('.receiver-icon')),
          ground: [...document.querySelectorAll('.ac-icon')].filter((el) => / · ground/.test(el.title)).map(zi),
        };
      });
      assert.ok(z.ground.length > 0, 'no ground traffic to compare with');
      for (const g of z.ground) assert.ok(z.receiver > g, `receiver z-index ${z.receiver}, ground aircraft ${g}`);
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('map: flight paths are fetched only where they are shown', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      const asked = [];
      page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/ajax/aircraft') || u.pathname.startsWith('/ajax/flightpath')) {
          asked.push(u.pathname + u.search);
        }
      });
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('.leaflet-marker-pane .ac-icon');
      await page.waitForTimeout(3000);
      assert.ok(asked.filter((u) => u === '/ajax/aircraft').length >= 2, asked.join(' '));
      assert.deepEqual(asked.filter((u) => u !== '/ajax/aircraft'), [], 'paths asked for with nothing selected');

      // Selecting fetches that aircraft's path once; the polls then extend it.
      const hex = await page.$eval('#ac-table tbody tr:not(.nopos)', (tr) => tr.dataset.hex);
      await page.click(`#ac-table tbody tr[data-hex="${hex}"]`);
      await page.waitForTimeout(3000);
      assert.deepEqual(asked.filter((u) => u !== '/ajax/aircraft'), [`/ajax/flightpath?adshex=${hex}`]);

      // All trails: every path once, then only the regular polls.
      asked.length = 0;
      await page.check('#opt-trails');
      await page.waitForTimeout(3500);
      assert.deepEqual(asked.filter((u) => u !== '/ajax/aircraft'), ['/ajax/aircraft?flightpaths=1']);
      assert.ok(asked.slice(asked.indexOf('/ajax/aircraft?flightpaths=1') + 1).length >= 2, asked.join(' '));
      await shot(page, 'map-all-trails');
      // The option is kept: a reload fetches the paths again, once.
      asked.length = 0;
      await page.reload();
      await page.waitForSelector('.leaflet-marker-pane .ac-icon');
      await page.waitForTimeout(2500);
      assert.equal(await page.isChecked('#opt-trails'), true);
      assert.deepEqual(asked.filter((u) => u !== '/ajax/aircraft'), ['/ajax/aircraft?flightpaths=1']);
      await page.uncheck('#opt-trails');
      assert.deepEqual(page.problems(), []);
      await page.evaluate(() => localStorage.clear());
      await page.close();
    }));

  it('map: the units choice applies to the table, the panel and the map, and is kept', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('#ac-table tbody tr');
      await page.waitForTimeout(1500);
      const unit = () => page.textContent('#ac-table th[data-key="altitude"] .unit');
      assert.equal(await unit(), 'ft');
      const hex = await page.$eval('#ac-table tbody tr:not(.nopos) td[data-col="altitude"]:not(:has(.na))',
        (td) => td.closest('tr').dataset.hex);
      await page.click(`#ac-table tbody tr[data-hex="${hex}"]`);
      await page.waitForSelector('#detail [data-field="distance"]');
      const ft = await page.textContent('#detail [data-field="altitude"]');
      assert.match(ft, /^[\d,]+ ft$|^ground$/);
      assert.match(await page.textContent('#detail [data-field="speed"]'), / kt$/);
      assert.match(await page.textContent('#detail [data-field="distance"]'), / NM$/);
      assert.match(await page.textContent('#legend-hi'), / ft$/);

      await page.selectOption('#pref-units', 'metric');
      await page.waitForTimeout(1200);
      assert.equal(await unit(), 'm');
      assert.equal(await page.textContent('#ac-table th[data-key="speed"] .unit'), 'km/h');
      const m = await page.textContent('#detail [data-field="altitude"]');
      if (ft !== 'ground') {
        assert.match(m, /^[\d,]+ m$/);
        // The same aircraft a second or so later: within what it climbs meanwhile.
        const metres = Number(m.replace(/[ ,m]/g, ''));
        const feet = Number(ft.replace(/[ ,ft]/g, ''));
        assert.ok(Math.abs(metres - feet * 0.3048) < 150, `${feet} ft shown as ${metres} m`);
      }
      assert.match(await page.textContent('#detail [data-field="speed"]'), / km\/h$/);
      assert.match(await page.textContent('#detail [data-field="distance"]'), / km$/);
      assert.match(await page.textContent('#legend-hi'), / m$/);
      assert.ok(await page.locator('.ring-label', { hasText: /^100 km$/ }).count() === 1, 'range ring in km');

      // Kept across a reload, and on the other pages.
      await page.reload();
      await page.waitForSelector('#ac-table tbody tr');
      assert.equal(await page.inputValue('#pref-units'), 'metric');
      assert.equal(await unit(), 'm');
      await page.goto(`${client.base}/viz`);
      await page.waitForSelector('#summary [data-field="max"]');
      assert.match(await page.textContent('#summary [data-field="max"]'), / km$/);
      await page.selectOption('#pref-units', 'imperial');
      await page.waitForFunction(() => / mi$/.test(document.querySelector('#summary [data-field="max"]').textContent));
      await page.selectOption('#pref-units', 'aero');
      assert.deepEqual(page.problems(), []);
      await page.evaluate(() => localStorage.clear());
      await page.close();
    }));

  it('map: the chosen columns and the theme are kept; the sort stays on a shown column', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.emulateMedia({ colorScheme: 'light' });
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('#ac-table tbody tr');
      const headers = () => page.$$eval('#ac-table thead th', (ths) => ths.map((th) => th.dataset.key));
      const before = await headers();
      assert.ok(before.includes('squawk') && !before.includes('reg'), before.join());
      assert.equal(await page.getAttribute('#ac-table th.sorted', 'data-key'), 'distance');
      // A value not known is a dim dash, never an empty cell or a zero.
      const empty = await page.$$eval('#ac-table tbody td:not([data-col="is_mlat"])',
        (tds) => tds.filter((td) => td.textContent.trim() === '').length);
      assert.equal(empty, 0, 'empty table cells');

      await page.click('#columns summary');
      await page.uncheck('#columns-menu input[data-col="squawk"]');
      await page.check('#columns-menu input[data-col="reg"]');
      // Hiding the column sorted on moves the sort to a shown one.
      await page.uncheck('#columns-menu input[data-col="distance"]');
      const chosen = await headers();
      assert.ok(!chosen.includes('squawk') && chosen.includes('reg') && !chosen.includes('distance'), chosen.join());
      const sortedOn = await page.getAttribute('#ac-table th.sorted', 'data-key');
      assert.ok(chosen.includes(sortedOn), `sorted on ${sortedOn}`);
      await page.selectOption('#pref-theme', 'dark');
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');

      await page.reload();
      await page.waitForSelector('#ac-table tbody tr');
      assert.deepEqual(await headers(), chosen);
      assert.equal(await page.getAttribute('#ac-table th.sorted', 'data-key'), sortedOn);
      assert.equal(await page.isChecked('#columns-menu input[data-col="reg"]'), true);
      assert.equal(await page.getAttribute('html', 'data-theme'), 'dark', 'the theme chosen is kept');
      assert.equal(await page.inputValue('#pref-theme'), 'dark');
      await shot(page, 'map-columns-dark');
      assert.deepEqual(page.problems(), []);
      await page.evaluate(() => localStorage.clear());
      await page.close();
    }));

  it('map: aircraft placed by multilateration are drawn apart on the map and in the table', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      // The MLAT server is not part of this run: one aircraft with a position is shown as
      // the client shows an MLAT track ("is_mlat" true with lat/lon).
      let mlatHex = null;
      await page.route('**/ajax/aircraft*', async (r) => {
        const res = await r.fetch();
        const doc = await res.json();
        const list = Object.entries(doc.aircraft);
        mlatHex = mlatHex || list.find(([, a]) => 'lat' in a && a.callsign)?.[0];
        for (const [hex, a] of list) a.is_mlat = hex === mlatHex;
        r.fulfill({ response: res, json: doc });
      });
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('.leaflet-marker-pane .ac-icon.mlat');
      await page.waitForTimeout(1500);
      assert.ok(mlatHex);
      assert.equal(await page.locator('.leaflet-marker-pane .ac-icon.mlat').count(), 1);
      assert.match(await page.getAttribute('.ac-icon.mlat', 'title'), /MLAT$/);
      const marked = await page.$$eval('#ac-table tbody tr.mlat', (trs) =>
        trs.map((tr) => [tr.dataset.hex, tr.querySelector('.mlat-tag')?.textContent]));
      assert.deepEqual(marked, [[mlatHex, 'MLAT']]);
      assert.equal(await page.locator('#ac-table tbody tr:not(.mlat) .mlat-tag').count(), 0);
      assert.equal(await page.textContent('#n-mlat'), '1');
      await shot(page, 'map-mlat');
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('map: the online layer is asked for only when picked, and falls back when unreachable', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.goto(`${client.base}/map`);
      await page.waitForSelector('.leaflet-marker-pane .ac-icon');
      await page.click('#opt-online');
      // Without internet the tiles fail and the built-in map comes back; with it they load.
      await page.waitForFunction(() =>
        document.querySelector('.leaflet-tile-loaded') ||
        !document.getElementById('tile-warn').classList.contains('hidden'), null, { timeout: 30000 });
      if (await page.locator('.leaflet-tile-loaded').count()) {
        await page.uncheck('#opt-online');
      } else {
        assert.equal(await page.isChecked('#opt-online'), false);
      }
      // Failed tile loads are expected here (Chromium logs each one); nothing else may fail.
      const others = page.problems().filter((p) =>
        !p.includes('tile.openstreetmap.org') && !/^console error: Failed to load resource: net::/.test(p));
      assert.deepEqual(others, []);
      await page.close();
    }));

  it('setup_active: a change needs the stored share code, is saved and restarts the client', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.goto(`${client.base}/setup`);
      await page.waitForSelector('#f-sharecode');
      assert.equal(await page.inputValue('#f-tcp_port'), String(sim.port), 'the form shows the settings');
      await page.click('details.card summary');
      await page.fill('#f-aircraft_timeout', '40');

      await page.click('#save');
      await page.waitForSelector('#result.bad');
      assert.match(await page.textContent('#f-sharecode-error'), /fill in/);

      await page.fill('#f-sharecode', 'wrong');
      await page.click('#save');
      await page.waitForSelector('#result.bad >> text=refused');
      assert.equal(JSON.parse(fs.readFileSync(client.configFile, 'utf8')).aircraft_timeout, undefined);

      await page.fill('#f-sharecode', 'demo');
      await page.click('#save');
      await page.waitForSelector('#result:is(.good, .warn) >> text=restarted', { timeout: 30000 });
      assert.equal(JSON.parse(fs.readFileSync(client.configFile, 'utf8')).aircraft_timeout, '40');
      assert.match(clientOutput(client), /Restarting due to configuration change/);
      // The refusal is the one expected error: the client answers 400.
      assert.deepEqual(page.problems().filter((p) => !/\b400\b/.test(p)), []);
      assert.equal(page.problems().length, 2, page.problems().join('\n')); // the answer and its console line
      await page.close();
    }));

  it('gps: shows the ZP Radar status on a unit (unit simulated in the browser)', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await standInZpRadar(page);
      await page.goto(`${client.base}/gps`);
      await page.waitForSelector('#zp-card:not(.hidden) #zp dl');
      assert.match(await page.textContent('#zp'), /All OK/);
      assert.match(await page.textContent('#zp'), /RES SMT 360/);
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('setup_zpradar: the ZP Radar form and its commands (unit simulated in the browser)', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, PHONE);
      const html = fs.readFileSync(new URL('pages/setup_zpradar.html', ASSETS));
      // Only a ZP Radar unit serves this page: stand in for one in the browser.
      await page.route('**/zp-preview', (r) => r.fulfill({ contentType: 'text/html', body: html }));
      await standInZpRadar(page);
      await page.goto(`${client.base}/zp-preview`);
      await page.waitForSelector('#zp-status dl');
      assert.match(await page.textContent('#zp-status'), /All OK/);
      assert.equal(await page.inputValue('#f-sharecode'), 'demo');
      assert.equal(await page.locator('#f-tcp_address').count(), 0, 'the receiver of a unit is fixed');
      const survey = page.waitForResponse((r) => r.url().includes('/client/zpradar/restart_gps_survey?sharecode=demo'));
      await page.click('button[data-cmd="zp-survey"]');
      assert.equal((await survey).status(), 200);
      await page.waitForSelector('#result.good');
      assert.ok((await horizontalOverflow(page)) <= 0);
      await shot(page, 'setup_zpradar-390');
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));
});

describe('setup in configuration mode', () => {
  let dir;
  let sim;
  let client;
  let browser;

  before(async () => {
    dir = tempDir('rudozori-setup-');
    sim = await startSimulator(dir, { aircraft: 20, seed: 2 });
    client = await startClient(dir, null); // no configuration: configuration mode
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    await stop(client?.child);
    await stopAll();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('the form validates, writes the configuration file and the client restarts into normal mode', () =>
    withLog(client, async () => {
      const phone = await watchedPage(browser.context, PHONE);
      await phone.goto(`${client.base}/stats`);
      assert.equal(await phone.getAttribute('body', 'data-page'), 'setup', 'every page path yields the setup page');
      // Every page is the setup form here: no navigation to other pages.
      await phone.waitForSelector('header.top .status');
      assert.equal(await phone.locator('header.top nav, header.top a[href="/map"]').count(), 0,
        'navigation shown in configuration mode');
      await phone.waitForSelector('#pickmap canvas');
      assert.ok((await horizontalOverflow(phone)) <= 0, 'setup overflows sideways at 390 px');
      await checkAbout(phone, (await getJSON(`${client.base}/ajax/stats`)).client_version);
      await shot(phone, 'setup-390');
      assert.deepEqual(phone.problems(), []);
      await phone.close();

      const page = await watchedPage(browser.context, DESKTOP);
      const configures = [];
      page.on('request', (r) => {
        if (r.url().includes('/client/configure')) configures.push(r.url());
      });
      await page.goto(`${client.base}/`);
      assert.equal(await page.getAttribute('body', 'data-page'), 'setup');
      await page.waitForSelector('#f-tcp_address');
      await page.selectOption('#f-data_format', '1');
      await page.selectOption('#f-connection_type', '1');
      await page.fill('#f-tcp_address', '127.0.0.1');
      await page.fill('#f-tcp_port', '99999');
      await page.fill('#f-sharecode', 'browser-test');
      await page.fill('#f-latitude', '51.47');
      await page.fill('#f-longitude', '200');
      await page.click('#save');
      await page.waitForSelector('#result.bad');
      assert.match(await page.textContent('#f-tcp_port-error'), /65535/);
      assert.match(await page.textContent('#f-longitude-error'), /180/);
      assert.equal(configures.length, 0, 'nothing is sent while the form is invalid');
      assert.equal(fs.existsSync(client.configFile), false);

      await page.fill('#f-tcp_port', String(sim.port));
      // The map pick sets the location.
      await page.click('#pickmap', { position: { x: 200, y: 140 } });
      assert.notEqual(await page.inputValue('#f-longitude'), '200');
      await page.fill('#f-latitude', '51.47');
      await page.fill('#f-longitude', '-0.4543');
      await page.click('details.card summary');
      await page.fill('#f-aircraft_timeout', '45');
      await shot(page, 'setup');
      await page.click('#save');
      await page.waitForSelector('#result.good', { timeout: 10000 });
      assert.equal(configures.length, 1);
      // The page follows the client out of configuration mode onto the map.
      await page.waitForSelector('body[data-page="map"]', { timeout: 60000 });
      await page.waitForSelector('#ac-table tbody tr', { timeout: 30000 });
      assert.equal(await page.locator('header.top nav a').count(), 6, 'the navigation is back');

      const saved = JSON.parse(fs.readFileSync(client.configFile, 'utf8'));
      assert.equal(saved.tcp_address, '127.0.0.1');
      assert.equal(saved.tcp_port, String(sim.port));
      assert.equal(saved.data_format, '1');
      assert.equal(saved.connection_type, '1');
      assert.equal(saved.sharecode, 'browser-test');
      assert.equal(saved.aircraft_timeout, '45');
      assert.ok(Math.abs(parseFloat(saved.latitude) - 51.47) < 1e-6);
      assert.ok(Math.abs(parseFloat(saved.longitude) + 0.4543) < 1e-6);
      for (const v of Object.values(saved)) assert.equal(typeof v, 'string');

      const config = await getJSON(`${client.base}/ajax/config`);
      assert.equal('sharecode' in config, false, 'the share code is hidden outside configuration mode');
      assert.match(clientOutput(client), /Restarting due to configuration change/);
      assert.match(clientOutput(client), new RegExp(`TCP connection established: 127\\.0\\.0\\.1:${sim.port}`));
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));
});

describe('a ZP Radar board (the board simulator on a serial line)', () => {
  let dir;
  let board;
  let client;
  let browser;

  const boardState = () => getJSON(`http://${board.info.control}/state`);

  before(async () => {
    dir = tempDir('rudozori-zpradar-');
    board = await startBoard(dir, ['--pty', path.join(dir, 'board.tty'), '--aircraft', '20', '--rate', '200']);
    client = await startClient(dir, {
      connection_type: '2',
      serial_address: board.info.pty,
      data_format: '8',
      sharecode: 'demo',
      latitude: '51.47',
      longitude: '-0.45',
      select_timeout: '3',
    });
    browser = await launchBrowser();
    await waitFor(async () => (await getJSON(`${client.base}/ajax/config`)).gps_valid === '1', 30000,
      'a valid GPS fix from the board');
  });

  after(async () => {
    if (browser) await browser.close();
    await stopAll();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('gps: satellites, sky plot, GPS fix and board status from the board', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, DESKTOP);
      await page.goto(`${client.base}/gps`);
      // The first view asks the board for its satellites; the page shows them with its next poll.
      await page.waitForFunction(() => document.querySelectorAll('#sats tbody tr td.num:first-child').length === 6,
        null, { timeout: 20000 });
      const prns = await page.$$eval('#sats tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent.trim()));
      assert.deepEqual(prns, ['3', '7', '11', '14', '22', '30']);
      assert.match(await page.textContent('#summary'), /GPS fix\s*valid/);
      await page.waitForSelector('#zp-card:not(.hidden) #zp dl');
      const zp = await page.textContent('#zp');
      assert.match(zp, /All OK/);
      assert.match(zp, /ResolutionSMT 360/);
      assert.match(zp, /Firmware\s*1\.5\.2/);
      assert.match(zp, /Over-determined clock/);
      // The sky plot draws the satellites used for the position in their colour.
      const used = await page.$eval('#sky', (c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] === 0x1c && d[i + 1] === 0x8a && d[i + 2] === 0x4a) n += 1;
        return n;
      });
      assert.ok(used > 100, `sky plot pixels of used satellites: ${used}`);
      await shot(page, 'gps-zpradar');
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('setup: the ZP Radar section shows the board and its commands reach it', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, PHONE);
      await page.goto(`${client.base}/setup`);
      await page.waitForSelector('#zp-section:not(.hidden) #zp-status dl');
      assert.match(await page.textContent('#zp-status'), /All OK/);
      assert.equal(await page.locator('#f-watchdog_timeout').count(), 1, 'the board watchdog setting');
      await page.fill('#f-sharecode', 'demo');
      await page.click('button[data-cmd="zp-survey"]');
      await page.waitForSelector('#result.good');
      await waitFor(async () => (await boardState()).gps.survey_progress < 100, 10000, 'the board surveying');
      await page.click('button[data-cmd="zp-restart"]');
      await waitFor(async () => (await boardState()).events.some((e) => e.event === 'restart'), 10000,
        'the board restarted');
      await waitFor(async () => (await boardState()).mode === 'app', 20000, 'the board booted again');
      await shot(page, 'setup_active-zpradar-390');
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));

  it('setup_zpradar: the form of a unit shows this board and sends its commands', () =>
    withLog(client, async () => {
      const page = await watchedPage(browser.context, PHONE);
      // Only a unit in configuration mode serves this page; the status and the commands are the
      // client's own, answered by the board simulator.
      const html = fs.readFileSync(new URL('pages/setup_zpradar.html', ASSETS));
      await page.route('**/zp-preview', (r) => r.fulfill({ contentType: 'text/html', body: html }));
      await page.goto(`${client.base}/zp-preview`);
      await page.waitForSelector('#zp-status dl');
      await waitFor(async () => /All OK/.test(await page.textContent('#zp-status')), 10000, 'board status');
      assert.match(await page.textContent('#zp-status'), /ResolutionSMT 360/);
      await page.fill('#f-sharecode', 'demo');
      const since = Date.now() / 1000;
      await page.click('button[data-cmd="zp-survey"]');
      await page.waitForSelector('#result.good');
      await waitFor(async () => (await getJSON(`http://${board.info.control}/commands?since=${since}`))
        .some((c) => c.hex === '8ea600'), 10000, 'the self-survey command at the board');
      assert.deepEqual(page.problems(), []);
      await page.close();
    }));
});
