// A space's AI settings (`SpaceAi`): which models read the space, where its work runs, what happens when no device
// can, whether Tovrin Compute may run it, and each plugin's own placement; and the plugins' outside actions
// ("effects") that wait for the person to say whether they happened. Everything is kept in the space's row of the
// device's store (`settings.ai`, `settings.effects`). The stand-in runs no model but the played local ones, so
// `here` says so honestly for every other choice.
import crypto from 'node:crypto';
import { InputError } from './store.mjs';

export const PRIVATE_MODEL = 'tinfoil:gpt-oss-120b';
const PRIVATE_LABEL = 'GPT-OSS 120B';
export const PROVIDERS = Object.freeze({ tinfoil: 'Tinfoil', anthropic: 'Anthropic', openrouter: 'OpenRouter', jev: 'Veltrane' });
const KINDS = ['off', 'tovrin', 'computer', 'own-key'];
const FALLBACKS = ['wait', 'tovrin'];
const CLOUD = ['off', 'approval'];
const ANSWERS = ['happened', 'again', 'skip'];
export const NO_AI_HERE = 'This notes server runs no AI models.';
const PRESENCE = 'peer-presence';
const MAX_EFFECTS = 200;
const MAX_ID = 128;
const MAX_NAME = 80;

// ---- Input ----

function text(value, what, max) {
  if (typeof value !== 'string' || value.trim() === '' || value.length > max) throw new InputError(`${what} must be text of at most ${max} characters`);
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(value)) throw new InputError(`${what} cannot hold control characters`);
  return value.trim();
}

/** A device named by its id and name: `{device, name}`. */
function device_place(value, what) {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new InputError(`${what} must name a device`);
  return { device: text(value.device, `${what}.device`, MAX_ID), name: text(value.name ?? 'a device', `${what}.name`, MAX_NAME) };
}

/** A place chosen from fixed words or a device. */
function place(value, words, what) {
  if (typeof value === 'string') {
    if (!words.includes(value)) throw new InputError(`${what} must be ${words.join(', ')} or a device`);
    return value;
  }
  return device_place(value, what);
}

/** `models` of a change: `{kind}` (a bare kind is taken too), `{kind: "own-key", provider}`. */
export function parse_models(value, kinds = KINDS) {
  const m = typeof value === 'string' ? { kind: value } : value;
  if (!m || typeof m !== 'object' || !kinds.includes(m.kind)) throw new InputError(`models.kind must be one of ${kinds.join(', ')}`);
  if (m.kind !== 'own-key') return { kind: m.kind };
  if (!Object.hasOwn(PROVIDERS, m.provider)) throw new InputError(`models.provider must be one of ${Object.keys(PROVIDERS).join(', ')}`);
  return { kind: 'own-key', provider: m.provider };
}

function device_name(value) {
  if (value === undefined || value === null) return null;
  return text(value, 'deviceName', MAX_NAME);
}

// ---- Kept settings ----

/** The space's kept AI settings, with defaults. */
export function kept(space) {
  const ai = space.settings?.ai ?? {};
  return {
    kind: KINDS.includes(ai.kind) ? ai.kind : 'off',
    provider: Object.hasOwn(PROVIDERS, ai.provider) ? ai.provider : null,
    computer: ai.computer ?? null,
    runsOn: ai.runsOn ?? 'any',
    fallback: FALLBACKS.includes(ai.fallback) ? ai.fallback : 'wait',
    cloud: CLOUD.includes(ai.cloud) ? ai.cloud : 'off',
    plugins: ai.plugins && typeof ai.plugins === 'object' ? ai.plugins : {},
  };
}

/** Whether the other devices of the account are heard from, as the relay would say (played by the test control). */
export function presence(store) {
  return store.setting(PRESENCE) ?? {};
}

export function set_presence(store, holder, online) {
  store.set_setting(PRESENCE, { ...presence(store), [holder]: online === true });
}

/**
 * The SpaceAi view and its changes for the spaces of this device. `facts()` gives what the view needs of the rest of
 * the server: `me` ({id, name} of this device, its holder id once it is in the account), `local` (the played local
 * models: `phase`, `writer` and its `label`), `keys` (provider names with a saved key), `others` (the account's other
 * live devices: id, name, platform), `compute` (`ready`, and the spaces with a standing approval).
 */
export class SpaceAi {
  constructor({ spaces, store, facts }) {
    this.spaces = spaces;
    this.store = store;
    this.facts = facts;
  }

  known(id) {
    const space = this.spaces.get(id);
    if (!space) throw new InputError('There is no such space on this device.', 404);
    return space;
  }

  #save(space, patch) {
    return this.store.space_update(space.id, { settings: { ...space.settings, ...patch } });
  }

  /** This device as a computer that can run the space's models, or null without a local writer model. */
  this_computer(f) {
    const writer = f.local.writer;
    if (!writer) return null;
    return { computer: { id: f.me.id, name: f.me.name }, labels: { write: f.local.label }, profile: { write: `local:${writer}` } };
  }

  #label(choice, computer, f) {
    if (choice.kind === 'off') return 'Off';
    if (choice.kind === 'tovrin') return 'Tovrin private AI';
    if (choice.kind === 'own-key') return `Your ${PROVIDERS[choice.provider]} key`;
    const mine = computer?.id === f.me.id;
    return mine && f.local.label ? `${f.local.label} on ${computer.name}` : `Models on ${computer?.name ?? 'a computer'}`;
  }

  #detail(choice, computer, f) {
    if (choice.kind === 'off') return "Nothing reads this space's notes.";
    if (choice.kind === 'tovrin') return `${PRIVATE_LABEL}, an open model in Tinfoil's verified enclaves, through Tovrin's cloud.`;
    if (choice.kind === 'own-key') return `${PROVIDERS[choice.provider]} receives the text, with your key.`;
    const model = computer?.id === f.me.id && f.local.label ? f.local.label : 'Its models';
    return `${model}, run by llama.cpp on ${computer?.name ?? 'a computer'}; the text stays there.`;
  }

  #here(ai, f) {
    const no = (reason) => ({ ok: false, reason });
    if (ai.kind === 'off') return no('AI is off in this space');
    if (ai.runsOn === 'cloud-only') return no('It runs in Tovrin Compute');
    if (typeof ai.runsOn === 'object' && ai.runsOn.device !== f.me.id) return no(`It runs on ${ai.runsOn.name}`);
    if (ai.kind === 'computer') {
      if (ai.computer && ai.computer.id !== f.me.id) return no(`Its models are on ${ai.computer.name}`);
      if (!f.local.writer) return no('No models are installed here');
      return f.local.phase === 'running' ? { ok: true, reason: null } : no('Its local model is stopped');
    }
    if (ai.kind === 'own-key' && !f.keys.includes(ai.provider)) return no(`No ${PROVIDERS[ai.provider]} key is saved here`);
    return no(NO_AI_HERE);
  }

  #peers(space, ai, f) {
    if (space.kind !== 'synced') return [];
    const heard = presence(this.store);
    const peers = f.others.map((d) => {
      const online = heard[d.id] === true;
      const chosen = ai.runsOn === 'any' || (typeof ai.runsOn === 'object' && ai.runsOn.device === d.id);
      const phone = d.platform === 'ios' || d.platform === 'android';
      const reason = ai.kind === 'off' ? 'AI is off in this space' : chosen ? null : 'Not chosen to run it';
      return { id: d.id, kind: phone ? 'phone' : 'computer', online, ready: online && reason === null, reason };
    });
    if (f.compute.ready && ai.cloud !== 'off') {
      const ready = ai.kind !== 'off';
      peers.push({ id: 'cloud', kind: 'cloud', online: true, ready, reason: ready ? null : 'AI is off in this space' });
    }
    return peers;
  }

  view(id) {
    const space = this.known(id);
    const f = this.facts();
    const ai = kept(space);
    const choice = { kind: ai.kind, provider: ai.provider };
    const standing = ai.cloud === 'approval' && f.compute.standing.includes(space.id);
    return {
      kind: ai.kind,
      label: this.#label(choice, ai.computer, f),
      detail: this.#detail(choice, ai.computer, f),
      settings: {
        models: choice.kind === 'own-key' ? choice : { kind: choice.kind },
        computer: ai.computer,
        runsOn: ai.runsOn,
        fallback: ai.fallback,
        cloud: standing ? 'standing' : ai.cloud,
        plugins: ai.plugins,
      },
      thisComputer: this.this_computer(f),
      here: this.#here(ai, f),
      peers: this.#peers(space, ai, f),
      space: { id: space.id, name: space.name, kind: space.kind, open: this.spaces.current().id === space.id },
      // No device of the stand-in reads notes with AI, so there is no work to tell of.
      work: null,
      notes: this.spaces.store_of(space.id).note_count(),
    };
  }

  // The computer a "computer" choice runs on: the one named, else the device the work is pinned to, else this one.
  #computer(models, runs_on, f, name) {
    if (models.kind !== 'computer') return null;
    if (typeof runs_on === 'object') return { id: runs_on.device, name: runs_on.name };
    if (!f.local.writer) throw new InputError('No models are installed on this device. Install one first.', 409);
    return { id: f.me.id, name: name ?? f.me.name };
  }

  preview(id, body) {
    const space = this.known(id);
    const f = this.facts();
    const ai = kept(space);
    const models = parse_models(body.models);
    const name = device_name(body.deviceName);
    const computer = models.kind === 'computer' ? (f.local.writer ? { id: f.me.id, name: name ?? f.me.name } : null) : null;
    const same =
      models.kind === ai.kind &&
      (models.kind !== 'own-key' || models.provider === ai.provider) &&
      (models.kind !== 'computer' || ai.computer?.id === computer?.id);
    const payer = { off: 'none', 'own-key': 'key', tovrin: 'tovrin', computer: 'device' }[models.kind];
    return {
      same,
      kind: models.kind,
      label: this.#label(models, computer, f),
      estimate: {
        payer,
        notes: this.spaces.store_of(space.id).note_count(),
        provider: models.kind === 'own-key' ? PROVIDERS[models.provider] : null,
      },
      settings: { computer: computer ? { name: computer.name } : null },
    };
  }

  change(id, body) {
    const space = this.known(id);
    const f = this.facts();
    const ai = kept(space);
    const next = { ...ai };
    const name = device_name(body.deviceName);
    if (body.runsOn !== undefined) next.runsOn = place(body.runsOn, ['any', 'cloud-only'], 'runsOn');
    if (body.fallback !== undefined) {
      if (!FALLBACKS.includes(body.fallback)) throw new InputError('fallback must be wait or tovrin');
      next.fallback = body.fallback;
    }
    if (body.cloud !== undefined) {
      if (!CLOUD.includes(body.cloud)) throw new InputError('cloud must be off or approval');
      next.cloud = body.cloud;
    }
    if (body.models !== undefined) {
      const models = parse_models(body.models);
      next.kind = models.kind;
      next.provider = models.provider ?? null;
      next.computer = this.#computer(models, next.runsOn, f, name);
    }
    if (next.runsOn === 'cloud-only' && next.cloud === 'off') {
      throw new InputError('Tovrin Compute is off for this space: turn it on to run the space there.', 409);
    }
    this.#save(space, { ai: next });
    return this.view(id);
  }

  /** Changes one plugin's placement in the space. */
  place_plugin(id, plugin, body) {
    const space = this.known(id);
    const f = this.facts();
    const ai = kept(space);
    const kept_place = { runsOn: 'space', ...(ai.plugins[plugin] ?? {}) };
    const next = { ...kept_place };
    device_name(body.deviceName);
    if (body.models !== undefined) {
      const { kind } = parse_models(body.models, ['space', 'tovrin', 'computer']);
      delete next.profile;
      delete next.labels;
      if (kind === 'tovrin') {
        next.profile = { write: PRIVATE_MODEL };
        next.labels = { write: PRIVATE_LABEL };
      } else if (kind === 'computer') {
        const here = this.this_computer(f);
        if (!here) throw new InputError('No models are installed on this device. Install one first.', 409);
        next.profile = { write: here.profile.write };
        next.labels = { write: here.labels.write };
      }
    }
    if (body.runsOn !== undefined) next.runsOn = place(body.runsOn, ['space', 'cloud-only'], 'runsOn');
    if (body.effectsOn !== undefined) next.effectsOn = place(body.effectsOn, ['cloud'], 'effectsOn');
    this.#save(space, { ai: { ...ai, plugins: { ...ai.plugins, [plugin]: next } } });
    return this.view(id);
  }

  // ---- Effects ----

  effects(id) {
    const space = this.known(id);
    const list = Array.isArray(space.settings?.effects) ? space.settings.effects : [];
    return { effects: list.filter((e) => e.approval === 'needed' || e.approval === 'more') };
  }

  /** Records an outside action of a plugin that waits for the person's word. */
  add_effect(id, { plugin, label = null, error = null, startedAt = Date.now() }) {
    const space = this.known(id);
    const effect = {
      id: `e${crypto.randomBytes(9).toString('base64url')}`,
      plugin: text(plugin, 'plugin', 200),
      label: label === null ? null : text(label, 'label', 200),
      startedAt,
      error: error === null ? null : text(error, 'error', 500),
      approval: 'needed',
    };
    const list = [...(space.settings?.effects ?? []), effect].slice(-MAX_EFFECTS);
    this.#save(space, { effects: list });
    return effect;
  }

  /** The person's answer: "happened" and "skip" settle it; "again" asks to send it again. */
  answer(id, effect_id, body) {
    const space = this.known(id);
    if (!ANSWERS.includes(body.answer)) throw new InputError('answer must be happened, again or skip');
    const list = Array.isArray(space.settings?.effects) ? space.settings.effects : [];
    const effect = list.find((e) => e.id === effect_id);
    if (!effect) throw new InputError('There is no such effect in this space.', 404);
    let next;
    if (body.answer === 'again') {
      // Nothing here can send a plugin's action, so it is not sent again and keeps waiting, saying why.
      next = list.map((e) => (e.id === effect_id ? { ...e, error: "Not sent again: this device can't send a plugin's actions" } : e));
    } else {
      next = list.filter((e) => e.id !== effect_id);
    }
    this.#save(space, { effects: next });
    return this.effects(id);
  }
}
