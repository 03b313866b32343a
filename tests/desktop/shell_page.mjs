// The control side of the shell test program (tovrin-desktop-shell-test, the real program with the page of
// shell-page/): an HTTP server on 127.0.0.1 that the page takes for its notes server. The program's notes
// server is a stand-in that only announces this server's port, so the page's `base` points here; the page asks
// for calls to make, answers them, and reports its location hash and focus.
import { createServer } from 'node:http';
import { join, dirname } from 'node:path';
import { desktopBin } from './session.mjs';

export const shellTestBin = process.env.TOVRIN_DESKTOP_SHELL_TEST_BIN ?? join(dirname(desktopBin), 'tovrin-desktop-shell-test');

// The notes server of the shell test program: announces the control server's port and reads its input (the
// secrets snapshot) until it is stopped.
export const announcingServer =
  'process.stdout.write(`@@tovrin:ready {"port":${process.env.TOVRIN_TEST_CONTROL_PORT}}\\n`);\n' +
  'process.stdin.resume();\n';

export async function startControl() {
  const queue = [];
  const waiting = [];  // responses of /next that wait for a call
  const answers = new Map();
  const events = [];
  let nextId = 1;
  const cors = (req) => ({
    'access-control-allow-origin': req.headers.origin ?? '*',
    'access-control-allow-methods': 'GET, POST',
    'access-control-allow-headers': 'content-type',
  });
  const server = createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors(req));
      res.end();
      return;
    }
    if (req.method === 'GET' && req.url === '/next') {
      const send = (call) => {
        res.writeHead(200, { ...cors(req), 'content-type': 'application/json' });
        res.end(JSON.stringify(call));
      };
      if (queue.length) send(queue.shift());
      else waiting.push(send);
      return;
    }
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const value = body ? JSON.parse(body) : null;
      if (req.url === '/answer') {
        const { id, ...answer } = value;
        answers.get(id)?.(answer);
      }
      if (req.url === '/event') events.push(value);
      res.writeHead(200, cors(req));
      res.end('{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    events,
    // Makes the page call `name`; resolves with {ok} or {err}.
    invoke(name, args = {}) {
      const id = nextId++;
      const call = { id, name, args };
      const done = new Promise((resolve) => answers.set(id, resolve));
      if (waiting.length) waiting.shift()(call);
      else queue.push(call);
      return done;
    },
    // Sends a call without waiting for its answer.
    send(name, args = {}) {
      const call = { id: nextId++, name, args };
      if (waiting.length) waiting.shift()(call);
      else queue.push(call);
    },
    close() {
      for (const w of waiting.splice(0)) w(null);
      server.closeAllConnections?.();
      server.close();
    },
  };
}
