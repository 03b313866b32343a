// Typing in the real tovrin-desktop window beside its floor, a bare WebKitGTK window with one text area
// (plain_window.cpp --text-area), in one run under a private Xvfb + D-Bus session. Keys go in through the X test
// extension and the paints come back through the X damage extension (key_paint.c), so both sides are timed from the
// key leaving the "keyboard" to the window's pixels changing, with the same tools.
//   node bench/desktop/typing.mjs [--sizes 10,2000,50000] [--keys 40]
// For each note size (one note of that many paragraphs, made through the stand-in server before the program starts)
// the person types into the note's first paragraph:
//   key to painted: keys 150 ms apart; for each key the first paint of the line's band after it (p50, p95);
//   Enter to the new line: Enter at the end of the paragraph, 700 ms apart; the first paint after each;
//   backlog at 25 keys a second: 100 keys 40 ms apart; the time from the last key to the last paint of the band.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession, freshUser, runDesktop, until, sleep, screenshot, pixel, spaceWithNote } from '../../tests/desktop/session.mjs';
import { screenReader } from '../../tests/desktop/a11y.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({ options: { sizes: { type: 'string', default: '10,2000,50000' }, keys: { type: 'string', default: '40' } } });
const SIZES = opts.sizes.split(',').map(Number);
const KEYS = Number(opts.keys);

const floorBin = join(tmpdir(), 'tovrin-bench-plain-window');
const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
execFileSync('g++', ['-O2', '-std=c++20', join(here, 'plain_window.cpp'), '-o', floorBin, ...flags]);
const keyPaint = join(tmpdir(), 'tovrin-bench-key-paint');
execFileSync('gcc', ['-O2', join(here, 'key_paint.c'), '-o', keyPaint, '-lX11', '-lXtst', '-lXdamage']);

const session = await startSession();
const xenv = { ...process.env, ...session.env };

// A user whose caret does not blink (a blink is a paint no key made).
function benchUser() {
  const user = freshUser();
  mkdirSync(join(user.home, '.config', 'gtk-3.0'), { recursive: true });
  writeFileSync(join(user.home, '.config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');
  return user;
}

/** Types `keys` into the window titled `title`; the keys' times and the paints inside the band [top, bottom]. */
function typeAndWatch(title, gap, keys, band) {
  const out = execFileSync(keyPaint, [title, String(gap), '1000', ...keys], { env: xenv, encoding: 'utf8', maxBuffer: 1 << 26 });
  const sent = [];
  const paints = [];
  for (const line of out.split('\n')) {
    const [kind, t, , y, , h] = line.split(' ');
    if (kind === 'key') sent.push(Number(t));
    else if (kind === 'paint' && Number(y) < band[1] && Number(y) + Number(h) > band[0]) paints.push(Number(t));
  }
  return { sent, paints };
}

const firstPaintAfter = ({ sent, paints }) => sent.map((t) => { const p = paints.find((x) => x > t); return p === undefined ? NaN : p - t; });
const quantile = (xs, q) => { const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const letters = (n) => Array.from({ length: n }, (_, i) => 'abcdefghij'[i % 10]);

/** The three measures in the window titled `title`, typing at the end of what has the focus. */
function measure(title, band) {
  const typing = firstPaintAfter(typeAndWatch(title, 150, letters(KEYS), band));
  const enter = firstPaintAfter(typeAndWatch(title, 700, Array(8).fill('Return'), [band[0], band[1] + 200]));
  const burst = typeAndWatch(title, 40, letters(100), band);
  const backlog = burst.paints.length ? burst.paints.at(-1) - burst.sent.at(-1) : NaN;
  return { p50: quantile(typing, 0.5), p95: quantile(typing, 0.95), enter: quantile(enter, 0.5), enter95: quantile(enter, 0.95), backlog };
}

async function floor() {
  const user = benchUser();
  const win = spawn(floorBin, ['--text-area'], { env: { ...xenv, ...user.env }, stdio: 'ignore' });
  try {
    // The web process takes a while on a busy machine: the text area's white shows once the page is painted.
    const shot = join(user.home, 'floor.png');
    await until('the plain text area painted', () => pixel(screenshot(session, shot), 20, 20) === '255,255,255', 120000);
    await sleep(500);
    return measure('Plain text area', [0, 120]);
  } finally {
    win.kill();
  }
}

/** The desktop program on a space holding one note of `count` paragraphs, typing into its first paragraph. */
async function desktop(count) {
  const user = benchUser();
  await spaceWithNote(user, `Bench note ${count}`, count, (i) => `Paragraph ${i}`);
  const run = runDesktop(session, user);
  try {
    const reader = screenReader(session);
    await reader.find({ role: 'push button', name: 'New note' }, 180000);
    await reader.palette(`Bench note ${count}`, new RegExp(`Bench note ${count}`));
    const line = await reader.click({ text: 'Paragraph 0' }, 180000);
    execFileSync('xdotool', ['key', 'End'], { env: xenv });
    await sleep(1500);
    return measure('Tovrin', [line.box[1] - 10, line.box[1] + line.box[3] + 30]);
  } finally {
    run.proc.kill('SIGKILL');
    await run.exit;
  }
}

const fmt = (x) => (Number.isNaN(x) || x === undefined ? '-' : x.toFixed(1));
try {
  const base = await floor();
  console.log(`floor (plain text area): key to painted p50 ${fmt(base.p50)} ms, p95 ${fmt(base.p95)} ms; Enter ${fmt(base.enter)} ms (p95 ${fmt(base.enter95)}); backlog at 25 keys/s ${fmt(base.backlog)} ms`);
  let enter10;
  for (const size of SIZES) {
    const d = await desktop(size);
    if (size === SIZES[0]) enter10 = d.enter;
    console.log(`desktop, note of ${size}: key to painted p50 ${fmt(d.p50)} ms, p95 ${fmt(d.p95)} ms (p95 ratio ${(d.p95 / base.p95).toFixed(2)}, goal <= 1.3);` +
      ` Enter ${fmt(d.enter)} ms (p95 ${fmt(d.enter95)}; ratio to the ${SIZES[0]}-block note ${(d.enter / enter10).toFixed(2)}, goal <= 1.3);` +
      ` backlog at 25 keys/s ${fmt(d.backlog)} ms (floor ${fmt(base.backlog)})`);
  }
} finally {
  session.stop();
}
