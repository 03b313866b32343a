// The stand-in notes server. Started by the desktop program (or by hand) with its
// settings in the environment; announces its port on standard output once it listens.
import { create_app } from './lib/app.mjs';
import { SecretBroker } from './lib/broker.mjs';
import { ConfigError, read_config } from './lib/config.mjs';
import { log_line } from './lib/log.mjs';

const READY_PREFIX = '@@tovrin:ready ';

function write_line(text) {
  process.stdout.write(`${text}\n`);
}

function log(text) {
  write_line(log_line(text));
}

function main() {
  let config;
  try {
    config = read_config();
  } catch (err) {
    if (err instanceof ConfigError) {
      process.stderr.write(`[server] cannot start: ${err.message}\n`);
      process.exit(2);
    }
    throw err;
  }

  const broker = new SecretBroker({ mode: config.broker, input: process.stdin, write_line, log });
  if (config.broker !== 'stdio') log('no secret broker: secrets are kept in memory for this run only');

  let app;
  try {
    app = create_app({ config, broker, log });
  } catch (err) {
    process.stderr.write(`[server] cannot open the notes store at ${config.db}: ${err.message}\n`);
    process.exit(1);
  }

  app.server.on('error', (err) => {
    process.stderr.write(`[server] cannot listen on 127.0.0.1:${config.port}: ${err.message}\n`);
    process.exit(1);
  });
  app.server.listen(config.port, '127.0.0.1', () => {
    const { port } = app.server.address();
    log(`listening on 127.0.0.1:${port}, data in ${config.data}`);
    write_line(READY_PREFIX + JSON.stringify({ port }));
  });

  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    log(`stopping on ${signal}`);
    app.close().finally(() => process.exit(0));
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  process.stdout.on('error', () => {});
}

main();
