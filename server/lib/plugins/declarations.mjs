// What plugins declare, read by loading each source once in a runner with an empty grant: the plugin can call
// nothing while its declaration is read. One runner serves every source; a source that ends it gets the runner's
// exit as its error, and the next source a new runner.
import { RunnerProcess } from './runner.mjs';

const refuse_all = async () => ({ error: { kind: 'not-allowed', message: 'nothing is granted while its declaration is read' } });

/**
 * Reads the declaration of each of `sources` (each { source, plugin }, `plugin` the id its manifest names or ''),
 * answering for each, in order, { info } or { error }.
 */
export async function read_declarations(runner_options, sources, time_ms) {
  let runner = null;
  const out = [];
  try {
    for (const { source, plugin } of sources) {
      if (!runner || runner.ended) runner = new RunnerProcess({ ...runner_options, on_host: refuse_all });
      try {
        const init = await runner.request({ type: 'init', source, filename: 'background.js', plugin, limits: { timeMs: time_ms } });
        if (init.error) {
          out.push({ error: init.error.message });
          continue;
        }
        const manifest = await runner.request({ type: 'call', fn: 'manifest', args: {} });
        out.push(manifest.error ? { error: manifest.error.message } : { info: manifest.ok });
      } catch (err) {
        out.push({ error: err.message });
      }
    }
  } finally {
    await runner?.exit();
  }
  return out;
}
