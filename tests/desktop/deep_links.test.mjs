// Sign-in links reaching the stand-in notes server through the real tovrin-desktop and its real page: a link the
// program is started with, and a link handed over by a second launch while the first runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { desktopBin, repo, startSession, freshUser, runDesktop, until, sleep } from './session.mjs';

const skip = existsSync(desktopBin) ? false : `the desktop program is not built (${desktopBin})`;
const Database = createRequire(join(repo, 'server', 'package.json'))('better-sqlite3');
let session;

before(async () => {
  if (!skip) session = await startSession();
});
after(() => session?.stop());

// The completions the notes server recorded, oldest first.
function completions(user) {
  const file = join(user.home, '.local', 'share', 'net.tovrin.desktop', 'production', 'data', 'k3lto.db');
  if (!existsSync(file)) return [];
  const db = new Database(file, { readonly: true, fileMustExist: true });
  try {
    return db.prepare('SELECT code, state FROM sign_in_completions ORDER BY id').all();
  } catch {
    return [];  // the table is made when the server starts
  } finally {
    db.close();
  }
}

async function stop(run) {
  if (run.exited) return;
  run.proc.kill('SIGKILL');
  await run.exit;
}

test('a sign-in link at launch and one from a second launch reach /auth/complete', { skip, timeout: 300000 }, async () => {
  const user = freshUser();
  const first = runDesktop(session, user, { args: ['tovrin://auth/callback?code=c1&state=s%201'] });
  try {
    await until('the launch link\'s completion', () => completions(user).length === 1, 60000);
    assert.deepEqual(completions(user), [{ code: 'c1', state: 's 1' }]);
    // The page went to the settings and reloaded. The reload can cut the page's first load off before it reached the
    // server, so what is waited for is a load logged after the link's completion.
    await until('the page to load after the link', () => {
      const log = user.serverLog();
      const at = log.indexOf('POST /auth/complete');
      return at >= 0 && /GET \/api\/state (200|closed by the client)/.test(log.slice(at));
    }, 60000);

    // The program registered itself for its scheme.
    const entry = readFileSync(join(user.home, '.local', 'share', 'applications', 'net.tovrin.desktop.desktop'), 'utf8');
    assert.match(entry, /^MimeType=x-scheme-handler\/tovrin;$/m);
    assert.match(entry, new RegExp(`^Exec="${desktopBin.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %u$`, 'm'));
    assert.match(readFileSync(join(user.home, '.config', 'mimeapps.list'), 'utf8'),
      /^x-scheme-handler\/tovrin=net\.tovrin\.desktop\.desktop$/m);

    const ignored = runDesktop(session, user, { args: ['tovrin://auth/elsewhere?code=x'] });
    assert.equal((await ignored.exit).code, 0);
    const second = runDesktop(session, user, { args: ['tovrin://auth/callback?code=c2&code=c3&state=s+2'] });
    const ended = await Promise.race([second.exit, sleep(60000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null }, 'the second launch handed over and ended');
    await until('the second completion', () => completions(user).length === 2, 60000);
    assert.deepEqual(completions(user)[1], { code: 'c3', state: 's 2' });
    await sleep(500);
    assert.equal(completions(user).length, 2, 'the link of another path was ignored');
    assert.equal(first.exited, null);
    assert.equal((user.serverLog().match(/listening on/g) ?? []).length, 1, 'one notes server');
  } finally {
    await stop(first);
  }
});
