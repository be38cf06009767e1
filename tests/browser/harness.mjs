// Processes and browser for the browser tests: the traffic simulator, the real client in a
// temporary folder, and Debian's Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

export function requireEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the test through ctest)`);
  return v;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` until it returns a truthy value; throws `what` after `ms`. */
export async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(250);
  }
  throw new Error(`timed out waiting for ${what}${last ? ` (last error: ${last.message})` : ''}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const children = new Set();

function track(child, name, logFile) {
  const out = fs.createWriteStream(logFile);
  child.stdout.pipe(out);
  child.stderr.pipe(out);
  child.name = name;
  child.logFile = logFile;
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

/** Stops one child: SIGTERM, then SIGKILL after a grace period. */
export async function stop(child, graceMs = 8000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(t);
}

export async function stopAll() {
  await Promise.all([...children].map((c) => stop(c)));
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/**
 * Starts the simulator on a free port; resolves with { child, port, truthFile }. With
 * `horizon` false every aircraft is heard, however far and low.
 */
export async function startSimulator(dir, { aircraft = 30, seed = 1, horizon = true } = {}) {
  const sim = requireEnv('RUDOZORI_SIM');
  const truthFile = path.join(dir, 'truth.json');
  const child = spawn(sim, [
    '--format', 'beast', '--port', '0', '--aircraft', String(aircraft), '--seed', String(seed),
    '--truth', truthFile, '--quiet', ...(horizon ? [] : ['--no-horizon']),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`simulator did not start: ${text}`)), 15000);
    child.stdout.on('data', (d) => {
      text += d;
      const m = /serving beast on 127\.0\.0\.1:(\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`simulator exited (${code}): ${text}`)));
  });
  track(child, 'simulator', path.join(dir, 'sim.out'));
  return { child, port, truthFile };
}

/**
 * Starts the ZP Radar board simulator (tools/board) with `args`, its traffic from the traffic
 * simulator; resolves with { child, info } once it is ready (info: pty, tcp, control, ...).
 */
export async function startBoard(dir, args) {
  const sim = requireEnv('RUDOZORI_SIM');
  const script = new URL('../../tools/board/zpradar_board.py', import.meta.url).pathname;
  const child = spawn('/usr/bin/python3', [script, '--control', '127.0.0.1:0', '--sim', sim, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`board simulator did not start: ${text}`)), 15000);
    child.stdout.on('data', (d) => {
      text += d;
      if (/^board: ready$/m.test(text)) {
        clearTimeout(timer);
        resolve(Object.fromEntries([...text.matchAll(/^board: (\w+) (\S+)$/gm)].map((m) => [m[1], m[2]])));
      }
    });
    child.once('exit', (code) => reject(new Error(`board simulator exited (${code}): ${text}`)));
  });
  track(child, 'board', path.join(dir, 'board.out'));
  return { child, info };
}

/**
 * Starts the client in `dir` with `config` written as its configuration file (all values
 * strings). Resolves with { child, base, configFile, dir } once the web server answers.
 */
export async function startClient(dir, config) {
  const bin = requireEnv('RUDOZORI_BIN');
  const configFile = path.join(dir, 'rudozori-config.json');
  // Loopback ports where nothing answers, unless the test names its own: a test never asks
  // the public NTP pool or the real upload host.
  if (config) {
    fs.writeFileSync(configFile, JSON.stringify({
      ntp_servers: `127.0.0.1:${await freePort()}`,
      upload_host: `127.0.0.1:${await freePort()}`,
      ...config,
    }));
  }
  const webPort = await freePort();
  const echoPort = await freePort();
  const child = spawn(bin, [
    `--web_port=${webPort}`, `--echo_port=${echoPort}`, `--log_path=${dir}`, `--config_path=${configFile}`,
  ], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  track(child, 'client', path.join(dir, 'client.out'));
  const base = `http://127.0.0.1:${webPort}`;
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`client exited with ${child.exitCode}`);
    const r = await fetch(`${base}/ajax/stats`);
    return r.ok;
  }, 20000, 'the client web server');
  return { child, base, configFile, dir };
}

export function clientOutput(client) {
  try {
    return fs.readFileSync(client.child.logFile, 'utf8');
  } catch {
    return '';
  }
}

export async function getJSON(url) {
  const r = await fetch(url);
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
  return r.json();
}

/** Chromium with a fresh profile; never downloads a browser of its own. */
export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} missing: run scripts/setup.sh`);
  const profile = tempDir('rudozori-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A page that records every console error, uncaught exception, failed request and HTTP
 * error answer; `problems()` lists them.
 */
export async function watchedPage(context, { width = 1280, height = 800 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  const seen = [];
  // Navigations the test started (goto, reload) or the page made: a request
  // started before one is aborted by it, which is no failure of the page.
  // The browser can report such an abort just before the navigation that caused it
  // (the old document's last poll): an abort is judged once the next moment has passed.
  const navigatedAt = [];  // when each navigation began; their count dates a request
  const navigated = () => navigatedAt.push(Date.now());
  const startedAt = new WeakMap();
  for (const name of ['goto', 'reload']) {
    const original = page[name].bind(page);
    page[name] = (...args) => {
      navigated();
      return original(...args);
    };
  }
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigated();
  });
  page.on('request', (r) => startedAt.set(r, navigatedAt.length));
  const aborts = [];  // { text, at }: aborted with no navigation seen yet
  page.on('console', (m) => {
    if (m.type() === 'error') seen.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => seen.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const aborted = r.failure()?.errorText === 'net::ERR_ABORTED';
    if (aborted && (page.isClosed() || startedAt.get(r) !== navigatedAt.length)) return;
    const text = `request failed: ${r.url()} ${r.failure()?.errorText}`;
    if (aborted) aborts.push({ text, at: Date.now() });
    else seen.push(text);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) seen.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  // An abort followed within two seconds by a navigation was that navigation's doing.
  const unexplained = () => aborts.filter((a) => !navigatedAt.some((t) => t >= a.at && t - a.at <= 2000))
    .map((a) => a.text);
  page.problems = () => [...seen, ...unexplained()];
  page.clearProblems = () => {
    seen.splice(0, seen.length);
    aborts.splice(0, aborts.length);
  };
  return page;
}

/** Width of the document beyond the viewport (0 when nothing overflows sideways). */
export function horizontalOverflow(page) {
  return page.evaluate(() => Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - window.innerWidth);
}

export function screenshotDir() {
  const dir = path.join(process.env.ZP_BUILD_DIR || tempDir('rudozori-shots-'), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
