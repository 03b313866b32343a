// Builds the two JS-runtime components from the guest glue into dist/, skipping a component whose
// inputs (glue, plugin world, tool versions, this script) have not changed since its last build.
import { createHash } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const witDir = resolve(root, '../plugin-runner/wit');
const dist = join(root, 'dist');
const world = 'plugin';

export const components = [
  {
    name: 'tovrin_plugin_js.wasm',
    engine: 'SpiderMonkey (componentize-js)',
    resolvesPromises: true,
    command: (guest, out) => [
      join(root, 'node_modules/.bin/jco'),
      ['componentize', guest, '--wit', witDir, '-n', world, '-o', out, '-d', 'http', 'fetch-event'],
    ],
  },
  {
    name: 'tovrin_plugin_qjs.wasm',
    engine: 'QuickJS (componentize-qjs)',
    resolvesPromises: false,
    command: (guest, out) => [
      join(root, 'node_modules/.bin/componentize-qjs'),
      ['--wit', witDir, '--js', guest, '-n', world, '--sync', '-o', out],
    ],
  },
];

function inputsHash(component) {
  const h = createHash('sha256');
  const add = (label, data) => h.update(`${label}\0${data.length}\0`).update(data);
  add('glue', readFileSync(join(root, 'src/glue.js')));
  add('build', readFileSync(fileURLToPath(import.meta.url)));
  add('lock', readFileSync(join(root, 'package-lock.json')));
  for (const f of readdirSync(witDir).filter((n) => n.endsWith('.wit')).sort()) add(f, readFileSync(join(witDir, f)));
  add('component', JSON.stringify({ name: component.name, resolvesPromises: component.resolvesPromises }));
  return h.digest('hex');
}

function build(component) {
  const out = join(dist, component.name);
  const stamp = `${out}.inputs`;
  const hash = inputsHash(component);
  if (existsSync(out) && existsSync(stamp) && readFileSync(stamp, 'utf8') === hash) {
    return false;
  }
  const guest = join(dist, component.name.replace(/\.wasm$/, '.guest.js'));
  const glue = readFileSync(join(root, 'src/glue.js'), 'utf8');
  writeFileSync(guest, `const ENGINE_RESOLVES_PROMISES = ${component.resolvesPromises};\n${glue}`);
  const tmp = `${out}.tmp`;
  rmSync(tmp, { force: true });
  const [cmd, args] = component.command(guest, tmp);
  const started = Date.now();
  const r = spawnSync(cmd, args, { cwd: root, encoding: 'utf8' });
  if (r.status !== 0 || !existsSync(tmp)) {
    rmSync(tmp, { force: true });
    throw new Error(`building ${component.name} failed:\n${r.stdout ?? ''}${r.stderr ?? ''}${r.error ?? ''}`);
  }
  renameSync(tmp, out);
  writeFileSync(stamp, hash);
  console.log(`plugin-runtime: built ${component.name} with ${component.engine} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return true;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  mkdirSync(dist, { recursive: true });
  try {
    for (const c of components) build(c);
  } catch (e) {
    console.error(e.message);
    process.exit(1);
  }
}
