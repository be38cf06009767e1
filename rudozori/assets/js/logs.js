// The client log, refreshed every few seconds, newest line at the bottom, with a pause.
import { initPage, setStatus, getText, poll, esc } from './common.js';

initPage('logs');

const $ = (id) => document.getElementById(id);
const pre = $('log');
const MAX_LINES = 3000; // the browser keeps the tail only: a day of log can be large

let text = '';
let paused = false;
let shown = '';

function render() {
  const level = $('level').value;
  const filter = $('filter').value.trim().toLowerCase();
  let lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const total = lines.length;
  lines = lines.filter((l) => {
    if (level === 'severe' && !l.includes('[!]')) return false;
    if (level === 'noverbose' && l.includes('[V]')) return false;
    return !filter || l.toLowerCase().includes(filter);
  });
  const tail = lines.slice(-MAX_LINES);
  const html = tail
    .map((l) => {
      const cls = l.includes('[!]') ? 'sev' : l.includes('[V]') ? 'verb' : '';
      return cls ? `<span class="${cls}">${esc(l)}</span>` : esc(l);
    })
    .join('\n');
  if (html === shown) return;
  // Follow the end unless the reader scrolled up to read something.
  const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 40;
  pre.innerHTML = html || '<span class="verb">(no matching line)</span>';
  shown = html;
  if (atBottom || !pre.dataset.scrolled) pre.scrollTop = pre.scrollHeight;
  pre.dataset.scrolled = '1';
  $('info').textContent =
    `${total} lines` + (tail.length < lines.length ? `, last ${tail.length} shown` : '') +
    (lines.length !== total ? `, ${lines.length} match` : '');
}

const loop = poll(async () => {
  try {
    // The served log ends with the terminating NUL of the C string.
    text = (await getText('/ajax/logs')).replace(/\0+$/, '');
  } catch (e) {
    setStatus(false, 'log not available');
    throw e;
  }
  setStatus(true, paused ? 'paused' : 'live');
  render();
}, 2000);

$('pause').addEventListener('click', () => {
  paused = !paused;
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('pause').classList.toggle('primary', !paused);
  if (paused) {
    loop.stop();
    setStatus(true, 'paused');
  } else loop.start();
});
$('every').addEventListener('change', (e) => loop.setInterval(Number(e.target.value)));
$('level').addEventListener('change', render);
$('filter').addEventListener('input', render);
$('save').addEventListener('click', () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  a.download = 'rudozori-log.txt';
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
});
