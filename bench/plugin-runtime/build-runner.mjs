// Builds benchmark runners on the project's runtime: each named main file linked with wasm/core, wasm/component,
// wasm/wasi and the one header of platform/ the runtime shares (UTF-8), all with g++ -O2 -DNDEBUG, into
// $TMPDIR/<dir>/. Used by this folder's run.mjs and by bench/js-native.
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

/**
 * Builds one executable per entry of `mains` ({ name: main .cpp file }) and gives their paths by name. Everything
 * is rebuilt when any source or header of the runtime's rooms or a main file changed since the last build (by
 * content), and the build is redone when they change while it runs, so the objects always come from one state of
 * the sources.
 */
export async function buildRunners(dir, mains) {
  const out = join(tmpdir(), dir);
  mkdirSync(out, { recursive: true });
  const rooms = [...['core', 'component', 'wasi'].map((r) => join(root, 'wasm', r)), join(root, 'platform', 'utf8')];
  // With the engine's own headers too, for runners that look inside it (e.g. to name its machine code).
  const flags = ['-std=c++23', '-O2', '-DNDEBUG', ...rooms.map((r) => `-I${join(r, 'include')}`), `-I${join(root, 'wasm', 'core', 'src')}`];
  const roomFiles = () => {
    const found = [];
    const walk = (d) => {
      for (const f of readdirSync(d, { withFileTypes: true })) {
        if (f.isDirectory()) {
          if (f.name !== 'tests' && f.name !== 'fuzz') walk(join(d, f.name));
        } else if (/\.(h|cpp)$/.test(f.name)) found.push(join(d, f.name));
      }
    };
    rooms.forEach(walk);
    return found.sort();
  };
  const names = Object.keys(mains).sort();
  const state = () => {
    const h = createHash('sha256').update(flags.join(' '));
    for (const n of names) h.update(n).update(readFileSync(mains[n]));
    for (const f of roomFiles()) h.update(f).update(readFileSync(f));
    return h.digest('hex');
  };
  const exes = Object.fromEntries(names.map((n) => [n, join(out, n)]));
  const stamp = join(out, 'sources.sha256');
  for (let attempt = 0; attempt < 3; attempt++) {
    const before = state();
    if (names.every((n) => existsSync(exes[n])) && existsSync(stamp) && readFileSync(stamp, 'utf8') === before) return exes;
    const sources = roomFiles().filter((f) => f.endsWith('.cpp'));
    const objects = sources.map((s) => join(out, `${basename(dirname(dirname(s)))}-${basename(s, '.cpp')}.o`));
    const queue = [...sources.map((s, i) => [s, objects[i]]), ...names.map((n) => [mains[n], join(out, `${n}.o`)])];
    // At most four compilers at once.
    const worker = async () => {
      for (let job = queue.shift(); job !== undefined; job = queue.shift()) {
        const [src, obj] = job;
        const code = await new Promise((done) => spawn('g++', [...flags, '-c', src, '-o', obj], { stdio: 'inherit' }).on('close', done));
        if (code !== 0) throw new Error(`compiling ${src} failed`);
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    for (const n of names) {
      const r = spawnSync('g++', [...objects, join(out, `${n}.o`), '-o', exes[n]], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`linking ${n} failed:\n${r.stdout}${r.stderr}`);
    }
    if (state() === before) {
      writeFileSync(stamp, before);
      return exes;
    }
  }
  throw new Error('the sources of wasm/ kept changing while the runners were built; try again later');
}
