// The window behaves as the page expects of its web view, in the real tovrin-desktop under Xvfb: the usual keys undo
// and redo typing and a paste inside a line (without reaching across the page's own structural edits), and a page
// whose web process died loads again and sends the edits it kept; a search result deep in a long note opens with its
// line in the middle of the window; with no GPU the window does not draw through software OpenGL.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import {
  desktopBin, startSession, freshUser, runDesktop, descendantsOf, cmdlineOf, until, sleep, welcomed,
  notesApi, has, keepWhatFailed, newNoteTyped, typeWhileServerStopped, onServer, spaceWithNote,
} from './session.mjs';
import { a11yMissing, screenReader } from './a11y.mjs';

afterEach(keepWhatFailed);

const skip = !existsSync(desktopBin) ? `the desktop program is not built (${desktopBin})`
  : !has('xdotool') ? 'xdotool is missing' : a11yMissing();
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, ...session.env } });

async function stop(run) {
  if (run.exited) return;
  run.proc.kill('SIGKILL');
  await run.exit;
}

// The texts of the blocks on the server.
async function texts(run, user) {
  return JSON.parse(await notesApi(run, user).texts()).blocks.map((b) => b.text);
}

// Waits until the server's texts pass `check`; fails with what they were.
async function serverShows(run, user, what, check) {
  let seen = [];
  await until(what, async () => {
    try { seen = await texts(run, user); } catch { return false; }
    return check(seen);
  }, 60000).catch((e) => assert.fail(`${e.message}; the server has: ${JSON.stringify(seen).slice(0, 600)}`));
}

// Holds `text` on the X clipboard of the session (a small GTK owner of the selection) until stopped.
async function clipboard(text) {
  const owner = spawn('/usr/bin/python3', ['-c', [
    'import sys, gi',
    "gi.require_version('Gtk', '3.0')",
    'from gi.repository import Gtk, Gdk',
    'clip = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)',
    'clip.set_text(sys.stdin.read(), -1)',
    "print('owned', flush=True)",
    'Gtk.main()',
  ].join('\n')], { env: { ...process.env, ...session.env }, stdio: ['pipe', 'pipe', 'ignore'] });
  owner.stdin.end(text);
  let out = '';
  owner.stdout.on('data', (d) => { out += d; });
  await until('the clipboard', () => out.includes('owned'), 20000);
  return { stop: () => owner.kill() };
}

test('Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y undo and redo typing and a long paste in a line, and stop at a new line', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  const run = runDesktop(session, user);
  try {
    await newNoteTyped(session, run, user, 'Groceries');
    xdo('key', 'Return');
    xdo('type', '--delay', '60', 'eggs and milk');
    await onServer(run, user, 'eggs and milk');

    // Undo takes the typing of the new line back; it does not reach across the Enter into the title.
    xdo('key', 'ctrl+z');
    await serverShows(run, user, 'the typing undone', (t) => !t.includes('eggs and milk') && t.includes('Groceries') && t.includes(''));
    xdo('key', 'ctrl+shift+z');
    await onServer(run, user, 'eggs and milk');
    xdo('key', 'ctrl+z');
    await serverShows(run, user, 'the typing undone again', (t) => !t.includes('eggs and milk'));
    xdo('key', 'ctrl+y');
    await onServer(run, user, 'eggs and milk');
    xdo('key', 'End');
    const pasted = ` ${'pasted words '.repeat(3508)}`.slice(0, 45599);
    const clip = await clipboard(pasted);
    try {
      xdo('key', 'ctrl+v');
      await onServer(run, user, `eggs and milk${pasted}`);
    } finally {
      clip.stop();
    }
    xdo('key', 'ctrl+z');
    await onServer(run, user, 'eggs and milk');
    xdo('key', 'ctrl+y');
    await onServer(run, user, `eggs and milk${pasted}`);

    // More undo than the line has: the paste and the typing go, the title typed before the Enter stays.
    xdo('key', 'ctrl+z', 'ctrl+z', 'ctrl+z', 'ctrl+z');
    await serverShows(run, user, 'the line emptied', (t) => t.includes('') && !t.some((x) => x.startsWith('eggs')));
    await sleep(1500);
    const after = await texts(run, user);
    assert.ok(after.includes('Groceries') && after.length === 2, `the title is kept: ${JSON.stringify(after)}`);
  } finally {
    await stop(run);
  }
});

test('a page whose web process is killed loads again and sends the edit the server had not taken', { skip, timeout: 600000 }, async () => {
  const user = freshUser();
  await welcomed(user);
  const run = runDesktop(session, user);
  try {
    await newNoteTyped(session, run, user, 'Eggs');

    // The server stops answering while the person types; then it and the page's web process die together, so only
    // what the page kept in its storage can bring the words to the server.
    const server = typeWhileServerStopped(session, run, ' and milk');
    await sleep(1500);
    const web = descendantsOf(run.proc.pid).filter((pid) => cmdlineOf(pid)[0]?.endsWith('WebKitWebProcess'));
    assert.ok(web.length > 0, 'the web process runs');
    process.kill(server, 'SIGKILL');
    for (const pid of web) process.kill(pid, 'SIGKILL');

    // The notes server is started again; the page loads again, shows the note and sends the words.
    await onServer(run, user, 'Eggs and milk');
    await screenReader(session).find({ text: 'Eggs and milk' }, 90000);
    assert.equal(run.exited, null, 'the program runs');
  } finally {
    await stop(run);
  }
});

test('a search result deep in a note of 50,000 paragraphs opens with its line in the middle of the window', { skip, timeout: 900000 }, async () => {
  const user = freshUser();
  // The space is made before the program starts: one note of 50,000 paragraphs, two of them found by a word.
  const targets = [[1999, 'cedar'], [42000, 'ember']];
  const words = new Map(targets);
  await spaceWithNote(user, 'Deep note', 50000,
    (i) => (words.has(i) ? `Lookout ${words.get(i)}` : i % 7 === 0 ? `Long paragraph ${i} `.repeat(12) : `Paragraph ${i}`));
  const run = runDesktop(session, user);
  try {
    const reader = screenReader(session);
    await reader.find({ role: 'push button', name: 'New note' }, 180000);
    for (const [, word] of targets) {
      await reader.palette(`lookout ${word}`, new RegExp(`Lookout ${word}`));
      // The line's words in the middle of the window's height (820), and still there a moment later.
      const middle = async () => {
        const line = await reader.find({ text: `Lookout ${word}` }, 60000);
        const piece = line.pieces.find((p) => p[0] === `Lookout ${word}`);
        return Math.abs(piece[2] + piece[4] / 2 - 410);
      };
      await until(`"Lookout ${word}" in the middle of the window`, async () => (await middle()) < 100, 60000);
      await sleep(1000);
      assert.ok((await middle()) < 100, `"Lookout ${word}" stays in the middle`);
    }
  } finally {
    await stop(run);
  }
});

// The threads of the program's web processes by name.
function webThreads(run) {
  const web = descendantsOf(run.proc.pid).filter((pid) => cmdlineOf(pid)[0]?.endsWith('WebKitWebProcess'));
  return web.flatMap((pid) => {
    try {
      return readdirSync(`/proc/${pid}/task`).map((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
    } catch {
      return [];
    }
  });
}

const renderNode = (() => { try { return readdirSync('/dev/dri').some((n) => n.startsWith('renderD')); } catch { return false; } })();

test('with no GPU the window paints without software OpenGL, unless the setting asks for it', { skip: skip || (renderNode && 'this machine has a GPU render node'), timeout: 600000 }, async () => {
  for (const [setting, software] of [[undefined, false], ['always', true]]) {
    const user = freshUser();
    await welcomed(user);
    const run = runDesktop(session, user, { env: { TOVRIN_HARDWARE_ACCELERATION: setting } });
    try {
      await screenReader(session).find({ role: 'push button', name: 'New note' }, 90000);
      // Mesa's software rasteriser runs as threads named llvmpipe-N in the process that draws with it.
      const found = await until('software OpenGL in the web process', () => webThreads(run).some((n) => n.startsWith('llvmpipe')), 15000)
        .catch(() => false);
      assert.equal(found, software, `TOVRIN_HARDWARE_ACCELERATION=${setting ?? '(unset)'}: threads ${[...new Set(webThreads(run))].join(', ')}`);
    } finally {
      await stop(run);
    }
  }
});
