// A release service for tests: HTTPS on 127.0.0.1 with the certificate of a test authority, serving the files
// of a folder. GET /<name> answers the file with its length; /chunked/<name> the same without a
// Content-Length; /slow/<name> after a second; anything missing 404. Every request is written to standard
// error. Prints the port, then runs until its standard input closes.
// Usage: node release_server.mjs <folder with key.pem, cert.pem and the files>
import { createServer } from 'node:https';
import { readFileSync, existsSync } from 'node:fs';
import { join, basename } from 'node:path';

const dir = process.argv[2];
const server = createServer({ key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')) },
  (req, res) => {
    process.stderr.write(`${req.method} ${req.url} accept=${req.headers.accept ?? ''}\n`);
    const [, mode, name] = /^\/(?:(chunked|slow)\/)?(.*)$/.exec(req.url);
    const file = join(dir, basename(name));
    if (!name || !existsSync(file)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not here');
      return;
    }
    const body = readFileSync(file);
    const send = () => {
      if (mode === 'chunked') {
        res.writeHead(200);  // no Content-Length: the body goes in chunks
        for (let i = 0; i < body.length; i += 1000) res.write(body.subarray(i, i + 1000));
        res.end();
      } else {
        res.writeHead(200, { 'content-length': body.length });
        res.end(body);
      }
    };
    if (mode === 'slow') setTimeout(send, 1000); else send();
  });
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
