// Reads the server's settings from its environment. Anything unusable is a
// start-up error with a plain message; nothing here is ever logged in full.
import path from 'node:path';

export class ConfigError extends Error {}

const TOKEN_RE = /^[\x21-\x7e]{16,512}$/;

export function read_config(env = process.env, cwd = process.cwd()) {
  const token = env.K3LTO_APP_TOKEN ?? '';
  if (token === '') throw new ConfigError('K3LTO_APP_TOKEN is not set; refusing to serve without an access token');
  if (!TOKEN_RE.test(token)) throw new ConfigError('K3LTO_APP_TOKEN must be 16 to 512 visible ASCII characters');

  const port_text = env.K3LTO_PORT ?? '0';
  if (!/^\d{1,5}$/.test(port_text) || Number(port_text) > 65535) {
    throw new ConfigError('K3LTO_PORT must be a port number (0 for a free port)');
  }

  const data = path.resolve(cwd, env.K3LTO_DATA || 'data');
  const db = path.resolve(cwd, env.K3LTO_DB || path.join(data, 'k3lto.db'));
  const files = path.resolve(cwd, env.K3LTO_FILES || path.join(data, 'files'));

  const cloud_db = path.resolve(cwd, env.K3LTO_CLOUD_DB || path.join(data, 'cloud.db'));

  const broker = env.K3LTO_SECRET_BROKER ?? '';
  if (broker !== '' && broker !== 'stdio') {
    throw new ConfigError('K3LTO_SECRET_BROKER must be "stdio" or unset');
  }

  const plugin_time = env.K3LTO_PLUGIN_TIME_MS ?? '';
  if (plugin_time !== '' && !/^\d{1,7}$/.test(plugin_time)) {
    throw new ConfigError('K3LTO_PLUGIN_TIME_MS must be a number of milliseconds');
  }

  return {
    token,
    port: Number(port_text),
    data,
    db,
    files,
    cloud_db,
    broker: broker === 'stdio' ? 'stdio' : 'none',
    desktop: env.K3LTO_DESKTOP === '1',
    device_name: env.K3LTO_DEVICE_NAME || null,
    cloud_url: env.K3LTO_CLOUD_URL || null,
    runner_bin: env.TOVRIN_PLUGIN_RUNNER_BIN || null,
    runtime: env.TOVRIN_PLUGIN_RUNTIME || null,
    // Test mode: the controls of routes/testing.mjs and routes/other_device.mjs answer. Never set by the desktop
    // program.
    test_mode: env.K3LTO_TEST_MODE === '1',
    plugin_time_ms: plugin_time === '' ? null : Number(plugin_time),
    // The plugin store's catalogue (the store this server plays); null: the one beside the server.
    store_catalogue: env.K3LTO_STORE_CATALOGUE ? path.resolve(cwd, env.K3LTO_STORE_CATALOGUE) : null,
  };
}
