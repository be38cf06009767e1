// What the map page costs on the wire: the real client fed by the traffic simulator, the
// map opened in Debian's headless Chromium, and the encoded bytes of every answer counted
// as the browser received them (the DevTools protocol's Network.loadingFinished
// encodedDataLength: headers and body as they came, compressed where they were). Three figures:
//   first load  an empty cache, from navigation until the map has been idle for --idle s;
//   reload      the same browser, the page reloaded, counted the same way;
//   polling     then bytes per second over --poll s while the page stays open.
//
//   node bench/web_transfer.mjs [--build DIR] [--aircraft 150] [--warmup 60] [--idle 5]
//                               [--poll 30] [--top 8]
//
// --warmup lets the flight paths grow before the page is opened (their length drives what
// the map asks for). The binaries come from the build folder (default build/).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: path.join(ROOT, 'build') },
    aircraft: { type: 'string', default: '150' },
    warmup: { type: 'string', default: '60' },
    idle: { type: 'string', default: '5' },
    poll: { type: 'string', default: '30' },
    top: { type: 'string', default: '8' },
  },
});
// The harness finds the binaries through these, as under ctest.
process.env.RUDOZORI_BIN ??= path.resolve(opt.build, 'rudozori');
process.env.RUDOZORI_SIM ??= path.resolve(opt.build, 'tools', 'sim', 'rudozori-sim');

const { getJSON, launchBrowser, sleep, startClient, startSimulator, stopAll, tempDir, waitFor } =
  await import('../tests/browser/harness.mjs');

const say = (text) => console.log(text);
const kb = (bytes) => `${(bytes / 1000).toFixed(1)} KB`;

/** Counts the encoded bytes of every finished request of `page`, by URL. */
async function meter(context, page) {
  const cdp = await context.newCDPSession(page);
  const urls = new Map();
  let bytes = 0;
  let requests = 0;
  let byUrl = new Map();
  cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => {
    bytes += e.encodedDataLength;
    requests += 1;
    const url = (urls.get(e.requestId) || '?').replace(/^https?:\/\/[^/]+/, '');
    const key = url.split('?')[0] + (url.includes('flightpaths=1') ? '?flightpaths=1' : '');
    byUrl.set(key, (byUrl.get(key) || 0) + e.encodedDataLength);
    urls.delete(e.requestId);
  });
  await cdp.send('Network.enable');
  return {
    reset() {
      const taken = { bytes, requests, byUrl };
      bytes = 0;
      requests = 0;
      byUrl = new Map();
      return taken;
    },
  };
}

function breakdown(taken, top) {
  return [...taken.byUrl.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, top)
    .map(([url, n]) => `    ${kb(n).padStart(10)}  ${url}`)
    .join('\n');
}

const dir = tempDir('rudozori-transfer-');
let browser;
try {
  const aircraft = Number(opt.aircraft);
  // Every aircraft heard, so that the map shows all of them.
  const sim = await startSimulator(dir, { aircraft, seed: 1, horizon: false });
  const client = await startClient(dir, {
    tcp_address: '127.0.0.1',
    tcp_port: String(sim.port),
    data_format: '1',
    sharecode: 'demo',
    latitude: '51.47',
    longitude: '-0.45',
  });
  say(`client ${client.base}, simulator with ${aircraft} aircraft; waiting for them`);
  await waitFor(async () => {
    const doc = await getJSON(`${client.base}/ajax/aircraft`);
    return Object.values(doc.aircraft).filter((a) => 'lat' in a).length >= aircraft * 0.8;
  }, 120000, 'the aircraft with positions');
  await sleep(Number(opt.warmup) * 1000);
  const view = await getJSON(`${client.base}/ajax/aircraft?flightpaths=1`);
  const points = Object.values(view.aircraft).reduce((n, a) => n + (a.flightpath?.length || 0), 0);
  say(`${Object.keys(view.aircraft).length} aircraft, ${points} flight path points`);

  browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  const counter = await meter(browser.context, page);
  const idleMs = Number(opt.idle) * 1000;
  const top = Number(opt.top);

  await page.goto(`${client.base}/map`, { waitUntil: 'load' });
  await sleep(idleMs);
  const first = counter.reset();
  say(`first load: ${kb(first.bytes)} in ${first.requests} requests (load + ${opt.idle} s)`);
  say(breakdown(first, top));

  await page.reload({ waitUntil: 'load' });
  await sleep(idleMs);
  const reload = counter.reset();
  say(`reload: ${kb(reload.bytes)} in ${reload.requests} requests (load + ${opt.idle} s)`);
  say(breakdown(reload, top));

  const pollMs = Number(opt.poll) * 1000;
  await sleep(pollMs);
  const polling = counter.reset();
  say(`polling: ${kb(polling.bytes / (pollMs / 1000))}/s over ${opt.poll} s (${polling.requests} requests)`);
  say(breakdown(polling, top));

  say('');
  say(`first load ${kb(first.bytes)} (goal 1500 KB)`);
  say(`reload ${kb(reload.bytes)} (goal 150 KB)`);
  say(`polling ${kb(polling.bytes / (pollMs / 1000))}/s (goal 30 KB/s)`);
} finally {
  if (browser) await browser.close();
  await stopAll();
}
