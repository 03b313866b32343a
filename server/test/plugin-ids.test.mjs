// Plugin ids from a request are looked up as ids only: every name an object inherits, sent to every store and plugin
// route, finds nothing, and the person's own plugin folders of those names stay as they are.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { start_server } from '../testing/server.mjs';

const servers = [];
after(async () => {
  for (const s of servers) await s.stop('SIGKILL');
});

const NAMES = Object.getOwnPropertyNames(Object.prototype);

// Every route of the store and of the plugins that names a plugin, with a body it would take.
const ROUTES = [
  ['GET', '/api/store/{}'],
  ['GET', '/api/store/{}/sheet'],
  ['POST', '/api/store/{}/install', {}],
  ['POST', '/api/store/{}/grant', { version: '1.0.0' }],
  ['DELETE', '/api/store/{}'],
  ['PUT', '/api/plugins/{}', { enabled: true }],
  ['PUT', '/api/plugins/{}', { enabled: false }],
  ['GET', '/api/plugins/{}/install'],
  ['POST', '/api/plugins/{}/grant', {}],
  ['DELETE', '/api/plugins/{}/grant'],
  ['PUT', '/api/plugins/{}/cloud', { on: true }],
  ['POST', '/api/plugins/{}/rerun', {}],
  ['GET', '/api/plugins/{}/errors'],
  ['GET', '/api/plugins/{}/logs'],
  ['GET', '/api/plugins/{}/activity'],
  ['POST', '/api/plugins/{}/store/clear', {}],
  ['POST', '/api/plugins/{}/actions/{}', { block: '01TEST000000000000000000AA' }],
];

test('every name an object inherits, on every store and plugin route, is no plugin and removes nothing', async () => {
  const server = await start_server({ env: { K3LTO_TEST_MODE: '1' } });
  servers.push(server);
  // The person's own folders, named like those members.
  const root = path.join(server.dir, 'data', 'plugins');
  for (const name of NAMES) {
    fs.mkdirSync(path.join(root, name), { recursive: true });
    fs.writeFileSync(path.join(root, name, 'background.js'), `// ${name}\n`);
  }
  const answers = [];
  for (const name of NAMES) {
    for (const [method, template, body] of ROUTES) {
      const p = template.replaceAll('{}', encodeURIComponent(name));
      const res = await server.json(method, p, body);
      answers.push([method, p, res.status]);
    }
  }
  const wrong = answers.filter(([, , status]) => status !== 400 && status !== 404);
  assert.deepEqual(wrong, []);
  for (const name of NAMES) assert.equal(fs.readFileSync(path.join(root, name, 'background.js'), 'utf8'), `// ${name}\n`, name);
  // The store's own listing still reads.
  assert.equal((await server.json('GET', '/api/store')).status, 200);
});
