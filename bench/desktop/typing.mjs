// Typing in the real tovrin-desktop window beside its floor, a bare WebKitGTK window with one text area
// (plain_window.cpp --text-area), in one run under a private Xvfb + D-Bus session. Keys go in through the X test
// extension; after every paint the X damage extension reports, the screen around the line is read back (key_paint.c),
// so both sides are timed from the key leaving the "keyboard" to the key's own pixels on the screen, with the same
// tools.
//   node bench/desktop/typing.mjs [--sizes 10,2000,50000] [--keys 40] [--acceleration auto|never|always]
// Both windows composite under one policy (TOVRIN_HARDWARE_ACCELERATION): "auto" is the one the program takes on this
// machine ("never" without a GPU render node in /dev/dri, else WebKit's default, "always").
// For each note size (one note of that many paragraphs, made through the stand-in server before the program starts)
// the person types into the note's first paragraph, emptied first:
//   key to painted: "n" typed KEYS times, 150 ms apart; for each key the first moment its glyph is on the screen
//   (p50, p95);
//   backlog at 25 keys a second: the line emptied, 100 "n" 40 ms apart; the last key to the moment the screen shows
//   the line as it finally settled;
//   Enter to the new line: Enter 700 ms apart; the first change of the screen below the line after each.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readdirSync, rmSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { tmpdir, loadavg } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession, freshUser, runDesktop, until, sleep, screenshot, pixel, spaceWithNote, notesApi } from '../../tests/desktop/session.mjs';
import { screenReader } from '../../tests/desktop/a11y.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({ options: { sizes: { type: 'string', default: '10,2000,50000' }, keys: { type: 'string', default: '40' }, acceleration: { type: 'string', default: 'auto' } } });
const SIZES = opts.sizes.split(',').map(Number);
const KEYS = Number(opts.keys);
const renderNode = () => { try { return readdirSync('/dev/dri').some((n) => n.startsWith('renderD')); } catch { return false; } };
const ACCELERATION = opts.acceleration === 'auto' ? (renderNode() ? 'always' : 'never') : opts.acceleration;

// Built for this run alone: another checkout's bench may build its own at the same time.
const floorBin = join(tmpdir(), `tovrin-bench-plain-window-${process.pid}`);
const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
execFileSync('g++', ['-O2', '-std=c++20', join(here, 'plain_window.cpp'), '-o', floorBin, ...flags]);
const keyPaint = join(tmpdir(), `tovrin-bench-key-paint-${process.pid}`);
execFileSync('gcc', ['-O2', join(here, 'key_paint.c'), '-o', keyPaint, '-lX11', '-lXext', '-lXtst', '-lXdamage']);

const removeHelpers = () => { rmSync(floorBin, { force: true }); rmSync(keyPaint, { force: true }); };

const session = await startSession();
const xenv = { ...process.env, ...session.env, TOVRIN_HARDWARE_ACCELERATION: ACCELERATION };
// The window under test now; a bench stopped from outside takes it and its X session down with it.
let current = null;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    current?.kill('SIGKILL');
    session.stop();
    removeHelpers();
    process.exit(1);
  });
}

// A user whose caret does not blink (a blink is a paint no key made).
function benchUser() {
  const user = freshUser();
  mkdirSync(join(user.home, '.config', 'gtk-3.0'), { recursive: true });
  writeFileSync(join(user.home, '.config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-cursor-blink=false\n');
  return user;
}

/**
 * Types `keys` into the window titled `title` while the screen's rectangle `rect` ([x, y, width, height]) is watched:
 * each key's time with the rectangle as it was when the key left, and every later change of its pixels.
 */
function typeAndWatch(title, gap, keys, rect) {
  const out = execFileSync(keyPaint, [title, String(gap), '1000', rect.join(','), ...keys], { env: xenv, encoding: 'utf8', maxBuffer: 1 << 26 });
  const sent = [];
  const inks = [];
  for (const line of out.split('\n')) {
    const [kind, t, edge, hash] = line.split(' ');
    if (kind === 'key') sent.push({ t: Number(t), edge: Number(edge), hash });
    else if (kind === 'ink') inks.push({ t: Number(t), edge: Number(edge), hash });
  }
  return { sent, inks };
}

/**
 * Key to painted for keys that each add one glyph of the same letter at the end of a line: the line's ink grows by
 * the letter's advance per glyph, so the number of glyphs on screen at each change is its growth over the advance,
 * and a key is painted at the first change that shows its glyph (a paint of anything else does not count).
 */
function glyphTimes({ sent, inks }) {
  if (sent.length === 0) return [];
  const from = sent[0].edge;
  const to = inks.length ? inks.at(-1).edge : from;
  const advance = (to - from) / sent.length;
  if (!(advance >= 4)) return sent.map(() => NaN);
  return sent.map((key, i) => {
    const shown = inks.find((ink) => Math.round((ink.edge - from) / advance) >= i + 1);
    return shown ? shown.t - key.t : NaN;
  });
}

/** For keys each of which changes the rectangle (Enter): the first change of its pixels after each key. */
function changeTimes({ sent, inks }) {
  return sent.map((key) => {
    const shown = inks.find((ink) => ink.t > key.t);
    return shown ? shown.t - key.t : NaN;
  });
}

/** The last key's time to the first moment the rectangle shows what it finally settled on: the typing's backlog. */
function backlog({ sent, inks }) {
  const last = sent.at(-1);
  if (!last || inks.length === 0) return NaN;
  const settled = inks.at(-1).hash;
  const shown = inks.find((ink) => ink.t > last.t && ink.hash === settled);
  return shown ? shown.t - last.t : NaN;
}

const quantile = (xs, q) => { const s = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const missing = (xs) => xs.filter((x) => Number.isNaN(x)).length;
const clearLine = () => execFileSync('xdotool', ['key', '--delay', '150', 'shift+Home', 'BackSpace'], { env: xenv });

/**
 * The three measures in the window titled `title`, whose focused line is the screen's rectangle [x, y, width,
 * height]: the line is emptied, typed into (one letter repeated, so that each glyph
 * widens the line's ink by the same advance), emptied again and typed into at 25 keys a second; then Enter.
 */
async function measure(title, [x, y, width, height], withEnter) {
  const band = [x, y, width, height];
  const tall = [x, y, width, Math.min(420, 820 - y)];
  clearLine();
  await sleep(1000);
  const typed = typeAndWatch(title, 150, Array(KEYS).fill('n'), band);
  const typing = glyphTimes(typed);
  clearLine();
  await sleep(1000);
  const burst = backlog(typeAndWatch(title, 40, Array(100).fill('n'), [x, y, band[2], height * 3]));
  // A bare text area's new line shows nothing but its caret, which WebKitGTK does not always draw: Enter is timed in
  // the program alone, where rows move.
  const enter = withEnter ? changeTimes(typeAndWatch(title, 700, Array(8).fill('Return'), tall)) : [];
  return { p50: quantile(typing, 0.5), p95: quantile(typing, 0.95), unseen: missing(typing), enter: quantile(enter, 0.5), enter95: quantile(enter, 0.95), backlog: burst };
}

async function floor() {
  const user = benchUser();
  const win = spawn(floorBin, ['--text-area'], { env: { ...xenv, ...user.env }, stdio: 'ignore' });
  current = win;
  try {
    // The web process takes a while on a busy machine: the text area's white shows once the page is painted.
    const shot = join(user.home, 'floor.png');
    await until('the plain text area painted', () => pixel(screenshot(session, shot), 20, 20) === '255,255,255', 120000);
    await sleep(500);
    // Inside the area's border: its first line.
    return await measure('Plain text area', [4, 4, 1000, 22], false);
  } finally {
    win.kill();
  }
}

/** The desktop program on a space holding one note of `count` paragraphs, typing into its first paragraph. */
async function desktop(count) {
  const user = benchUser();
  await spaceWithNote(user, `Bench note ${count}`, count, (i) => `Paragraph ${i}`);
  const run = runDesktop(session, user, { env: { TOVRIN_HARDWARE_ACCELERATION: ACCELERATION } });
  current = run.proc;
  try {
    const reader = screenReader(session);
    await reader.find({ role: 'push button', name: 'New note' }, 180000);
    await reader.palette(`Bench note ${count}`, new RegExp(`Bench note ${count}`));
    const line = await reader.click({ text: 'Paragraph 0' }, 180000);
    // The pointer leaves the line, whose hover would paint it.
    execFileSync('xdotool', ['key', 'End', 'mousemove', '1270', '810'], { env: xenv });
    await sleep(1500);
    if (process.env.BENCH_SHOT) screenshot(session, process.env.BENCH_SHOT);
    const result = await measure('Tovrin', line.box, true);
    // Enter is timed by what changes below the line, which a line that only grew (the text area's own new line, left
    // to it when the page fails to handle the key) changes too: the page must have made its 8 lines.
    const api = notesApi(run, user);
    const made = await until('the new lines on the server', async () => {
      const n = JSON.parse(await api.texts()).blocks.length - 1 - count;
      return n === 8 ? { n } : undefined;
    }, 20000).catch(async () => ({ n: JSON.parse(await api.texts()).blocks.length - 1 - count }));
    return { ...result, madeLines: made.n };
  } finally {
    run.proc.kill('SIGKILL');
    await run.exit;
  }
}

const fmt = (x) => (Number.isNaN(x) || x === undefined ? '-' : x.toFixed(1));
console.log(`both windows composite with hardware acceleration policy "${ACCELERATION}"`);
try {
  let enter10;
  // The first WebKitGTK window of a fresh X session paints slower for its first minute (the first floor read 56–61 ms
  // at the median where the later ones read 22–26): one floor is typed into first and not counted.
  await floor();
  for (const size of SIZES) {
    // The floor beside each size, just before it: on a shared machine the load of one minute is not that of the next.
    const base = await floor();
    console.log(`floor (plain text area): key to painted p50 ${fmt(base.p50)} ms, p95 ${fmt(base.p95)} ms (${base.unseen} keys unseen); backlog at 25 keys/s ${fmt(base.backlog)} ms; load ${loadavg()[0].toFixed(1)}`);
    const d = await desktop(size);
    if (size === SIZES[0]) enter10 = d.enter;
    console.log(`desktop, note of ${size}: key to painted p50 ${fmt(d.p50)} ms, p95 ${fmt(d.p95)} ms (${d.unseen} keys unseen;` +
      ` ratios p50 ${(d.p50 / base.p50).toFixed(2)}, p95 ${(d.p95 / base.p95).toFixed(2)}, goal <= 1.3);` +
      ` Enter ${fmt(d.enter)} ms (p95 ${fmt(d.enter95)}; ratio to the ${SIZES[0]}-block note ${(d.enter / enter10).toFixed(2)}, goal <= 1.3);` +
      ` backlog at 25 keys/s ${fmt(d.backlog)} ms (floor ${fmt(base.backlog)}); load ${loadavg()[0].toFixed(1)}`);
    if (d.madeLines !== 8) console.log(`  Enter made ${d.madeLines} new lines on the server, not 8: its times are not the page's`);
  }
} finally {
  session.stop();
  removeHelpers();
}
