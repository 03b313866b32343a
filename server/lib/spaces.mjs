// The spaces of this device. The device's own store keeps the list of spaces, which one is open, the settings and
// the account; each space's notes, files, facts and versions live in a store of their own: the first space's in the
// device's store file, every later one's in `<data folder of the store>/spaces/<id>.db`. `store` (what every route
// gets) is a view that sends the device's questions to the device's store and every other one to the open space's
// store, so that opening a space switches the notes every route sees and nothing of one space reaches another.
import fs from 'node:fs';
import path from 'node:path';
import { InputError, Store, new_id } from './store.mjs';

// Store members that belong to the device rather than to a space (network blocks and pauses name their space).
const DEVICE_MEMBER =
  /^(setting|set_setting|add_sign_in_completion|sign_in_completions|db|clock|clock_offset|spaces_list|space_[a-z_]+|network_blocks|set_network_block|network_pauses|set_network_pause)$/;
const CURRENT = 'current-space';
// The first space: its notes are the device store's own.
const FIRST_ID = 'local';

export class SpaceStores {
  constructor({ device, folder }) {
    this.device = device;
    this.folder = folder;
    this.open_stores = new Map();
    this.#migrate();
    const self = this;
    this.view = new Proxy(device, {
      get(_target, prop) {
        const target = typeof prop === 'string' && DEVICE_MEMBER.test(prop) ? device : self.current_store();
        const value = Reflect.get(target, prop, target);
        return typeof value === 'function' ? value.bind(target) : value;
      },
      set(_target, prop, value) {
        const target = typeof prop === 'string' && DEVICE_MEMBER.test(prop) ? device : self.current_store();
        return Reflect.set(target, prop, value, target);
      },
    });
  }

  // A device that kept its one space as a setting gets it as the first row; a fresh device gets "Notes".
  #migrate() {
    if (this.device.spaces_list().length > 0) return;
    const old = this.device.setting('space');
    const now = Date.now();
    const { ai, ...rest } = old ?? {};
    this.device.space_add({
      id: FIRST_ID,
      name: typeof rest.name === 'string' && rest.name !== '' ? rest.name : 'Notes',
      kind: 'local',
      created_at: Number.isInteger(rest.createdAt) ? rest.createdAt : now,
      settings: ai ? { ai } : {},
    });
    this.device.set_setting(CURRENT, FIRST_ID);
    this.device.set_setting('space', undefined);
  }

  list() {
    return this.device.spaces_list();
  }

  get(id) {
    return this.device.space_get(id);
  }

  /** The open space; when the setting names none that exists, the oldest space. */
  current() {
    return this.get(this.#current_id()) ?? this.list()[0];
  }

  // Which space is open, read from the settings once and then kept: every access to a member of `view` asks it, and
  // it changes only by `open` (or when the spaces change).
  #current_id() {
    if (this.#open_id === null) {
      const id = this.device.setting(CURRENT);
      const space = typeof id === 'string' ? this.device.space_get(id) : null;
      this.#open_id = (space ?? this.list()[0]).id;
    }
    return this.#open_id;
  }

  #open_id = null;

  file_of(id) {
    return path.join(this.folder, `${id}.db`);
  }

  store_of(id) {
    if (id === FIRST_ID) return this.device;
    let store = this.open_stores.get(id);
    if (!store) {
      fs.mkdirSync(this.folder, { recursive: true });
      store = new Store(this.file_of(id));
      store.clock = this.device.clock;
      this.open_stores.set(id, store);
    }
    return store;
  }

  current_store() {
    return this.store_of(this.#current_id());
  }

  /** Makes a space; a request id already used answers the space it made. */
  create({ name, request = null }, now = Date.now()) {
    if (request !== null) {
      const made = this.device.space_by_request(request);
      if (made) return { space: made, created: false };
    }
    const space = this.device.space_add({ id: new_id('s'), name, kind: 'local', created_at: now, request });
    this.#open_id = null;
    return { space, created: true };
  }

  open(id, now = Date.now()) {
    if (!this.get(id)) throw new InputError('There is no such space on this device.', 404);
    // The page asks for the space's state next.
    this.store_of(id).prepare_state();
    this.device.set_setting(CURRENT, id);
    this.#open_id = null;
    const space = this.device.space_update(id, { last_opened_at: now });
    this.on_open?.(space);
    return space;
  }

  /** Removes a space that is not open, with its notes and the bytes of its files. */
  remove(id, files) {
    const space = this.get(id);
    if (!space) throw new InputError('There is no such space on this device.', 404);
    if (space.id === this.current().id) throw new InputError('The open space cannot be deleted. Open another space first.', 409);
    const store = this.store_of(id);
    const file_ids = store.file_ids();
    if (store === this.device) {
      store.wipe_notes();
    } else {
      store.close();
      this.open_stores.delete(id);
      for (const suffix of ['', '-wal', '-shm']) fs.rmSync(`${this.file_of(id)}${suffix}`, { force: true });
    }
    for (const file of file_ids) fs.rmSync(files.path_of(file), { force: true });
    this.device.space_remove(id);
    this.#open_id = null;
    return space;
  }

  close() {
    for (const store of this.open_stores.values()) store.close();
    this.open_stores.clear();
  }
}
