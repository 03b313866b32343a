// /api/ai/...: the AI keys, which the desktop program keeps through the secret broker, and the AI settings.
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { current_space } from './spaces.mjs';

const AI_PROVIDERS = ['tinfoil', 'anthropic', 'openrouter', 'jev'];
const MAX_KEY_LENGTH = 1024;

function key_hint(key) {
  // Short keys show nothing: a hint must never give most of a key away.
  return key.length >= 12 ? key.slice(-4) : '';
}

const CAPABILITIES = ['write', 'decide', 'embed', 'transcribe', 'see', 'find-personal'];
const NO_AI_HERE = 'This notes server runs no AI models.';

// The AI settings as they stand: the stand-in runs no model, so no capability has a route and nothing is running;
// the keys come from the secret broker and the current space's AI choice from the space.
function ai_settings(store, broker) {
  const saved = store.setting('ai') ?? {};
  const space_ai = current_space(store).ai ?? {};
  const tinfoil_key = broker.get('ai:tinfoil');
  const unchecked = { verified: null, enclave: null };
  return {
    device: { help: saved.help ?? 'off', kind: 'computer' },
    local: { supported: false, server: null, choice: null },
    prefs: { localUrl: saved.localUrl ?? null, models: { local: saved.localModel ?? null } },
    capabilities: CAPABILITIES.map((name) => ({ name, route: null, verified: null, missing: { reason: NO_AI_HERE } })),
    tinfoil: { tovrin: unchecked, key: unchecked },
    keys: { tinfoil: typeof tinfoil_key === 'string' && tinfoil_key !== '' },
    running: null,
    space: { kind: space_ai.kind ?? 'off', reason: space_ai.reason ?? null },
  };
}

export default function ai_routes(router, { store, broker, hub, log }) {
  router.add('GET', '/api/ai/settings', () => ai_settings(store, broker));

  const ai_keys = () => {
    const out = {};
    for (const name of AI_PROVIDERS) {
      const key = broker.get(`ai:${name}`);
      out[name] =
        typeof key === 'string' && key !== ''
          ? { set: true, hint: key_hint(key), source: 'saved', origin: null, onlyHere: null, exposedTo: [] }
          : { set: false, hint: null, source: null, origin: null, onlyHere: null, exposedTo: [] };
    }
    return out;
  };

  router.add('GET', '/api/ai/keys', () => ai_keys());

  router.add('PUT', '/api/ai/keys', async ({ req }) => {
    const body = await read_json(req);
    if (!AI_PROVIDERS.includes(body.name)) throw new InputError('name must be one of tinfoil, anthropic, openrouter, jev');
    let key = body.key;
    if (key !== null) {
      if (typeof key !== 'string') throw new InputError('key must be text or null');
      key = key.trim();
      if (key === '') throw new InputError('key is empty');
      if (key.length > MAX_KEY_LENGTH) throw new InputError('key is too long');
      // eslint-disable-next-line no-control-regex
      if (/[\u0000-\u001f\u007f]/.test(key)) throw new InputError('key holds control characters');
    }
    await broker.change('ai', body.name, key);
    log(`ai key ${body.name} ${key === null ? 'removed' : 'saved'}`);
    hub.emit('status', {});
    return ai_keys();
  });
}
