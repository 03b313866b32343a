// /api/info: where this server keeps its data.
import path from 'node:path';

export default function info_routes(router, { config }) {
  router.add('GET', '/api/info', () => ({
    db: config.db,
    files: config.files,
    plugins: path.join(config.data, 'plugins'),
    models: path.join(config.data, 'models'),
  }));
}
