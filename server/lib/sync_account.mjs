// The person's sync account as this device sees it: its state in the account, the holders of the account key, join
// requests, recovery-code changes, alerts and re-keying. The account itself lives in the cloud store; what belongs
// to this device (its id and name, the sign-in session, the account it belongs to) lives in the notes store.
import crypto from 'node:crypto';
import os from 'node:os';
import { InputError } from './store.mjs';
import { CodeProblem, code_matches, hash_code, make_code, make_join_words, read_code } from './recovery_code.mjs';

export const HOUR = 3_600_000;
export const CODE_WAIT = 72 * HOUR;
export const JOIN_LIFETIME = 15 * 60_000;
export const REKEY_MS = 2_000;
const SESSION_LIFETIME = 30 * 24 * HOUR;
const NAME_LIMIT = 64;
const REASONS = ['lost', 'replaced', 'compromised'];

const new_id = () => crypto.randomBytes(16).toString('hex');

/** An error the page reads from the reply body: the message in `error` and the fields of `extra` beside it. */
export class AccountError extends InputError {
  constructor(message, status = 400, extra = {}) {
    super(message, status);
    this.extra = extra;
  }
}

function code_error(err) {
  if (err instanceof CodeProblem) return new AccountError(err.message, 400, { problem: err.problem });
  return err;
}

/** The entropy of a typed code, or an `AccountError` carrying the server's verdict. */
function typed_code(text) {
  try {
    return read_code(text);
  } catch (err) {
    throw code_error(err);
  }
}

function platform_name() {
  if (process.platform === 'win32') return 'windows';
  if (process.platform === 'darwin') return 'macos';
  return process.platform;
}

/** A device name as sent: trimmed, at most 64 characters; absent or empty gives null. */
function device_name(value, what = 'name') {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string') throw new InputError(`${what} must be text`);
  const name = value.trim();
  if ([...name].length > NAME_LIMIT) throw new InputError(`A device name has at most ${NAME_LIMIT} characters.`);
  return name === '' ? null : name;
}

export class SyncAccounts {
  constructor({ cloud, store, config }) {
    this.cloud = cloud;
    this.store = store;
    this.config = config;
    // The code of an account being set up here, until its words are checked: only in memory, so that a code the
    // person never confirmed is never kept anywhere.
    this.pending_setup = null;
  }

  // ---- This device ----

  device() {
    let device = this.store.setting('device');
    if (!device) {
      device = { id: new_id(), name: this.config.device_name ?? os.hostname(), platform: platform_name() };
      this.store.set_setting('device', device);
    }
    return device;
  }

  session(now = Date.now()) {
    const session = this.store.setting('session');
    if (!session) return null;
    return { ...session, expired: session.expires_at <= now };
  }

  /** The signed-in person's account; 401 when nobody is signed in or the session ended. */
  signed_in_user(now = Date.now()) {
    const session = this.session(now);
    if (!session) throw new InputError('Sign in to use sync.', 401);
    if (session.expired) throw new InputError('Your session ended. Sign in again.', 401);
    const user = this.cloud.user(session.user);
    if (!user) throw new InputError('Your account is gone. Sign in again.', 401);
    return user;
  }

  /** Signs this device in as the person with this e-mail, making their account on first sign-in. */
  sign_in(email, now = Date.now()) {
    let user = this.cloud.user_by_email(email);
    if (!user) {
      const local = email.split('@')[0];
      user = { id: `user_${new_id()}`, email, first_name: local.charAt(0).toUpperCase() + local.slice(1), last_name: null, created_at: now };
      this.cloud.add_user(user);
    }
    this.store.set_setting('session', { user: user.id, email: user.email, expires_at: now + SESSION_LIFETIME });
  }

  sign_out() {
    this.store.set_setting('session', undefined);
    this.pending_setup = null;
  }

  account_json(now = Date.now()) {
    const session = this.session(now);
    const user = session ? this.cloud.user(session.user) : null;
    return {
      configured: true,
      signedIn: Boolean(session && user),
      expired: Boolean(session?.expired),
      user: user
        ? { id: user.id, email: user.email, firstName: user.first_name, lastName: user.last_name, profilePictureUrl: null }
        : null,
    };
  }

  delete_account() {
    const user = this.signed_in_user();
    this.cloud.delete_user(user.id);
    this.store.set_setting('membership', undefined);
    this.sign_out();
  }

  // ---- Reading the account ----

  /** Moves the account on by the clock: due code changes take effect, old requests run out, re-keying ends. */
  #settle(user, now) {
    this.cloud.atomically(() => {
      for (const change of this.cloud.pending_changes(user.id)) {
        if (change.due_at > now) continue;
        if (change.remove_holder) this.cloud.revoke_holder(user.id, change.remove_holder, change.due_at, 'replaced');
        this.cloud.end_change(user.id, change.id, 'done');
      }
      for (const request of this.cloud.requests(user.id)) {
        if (request.state === 'open' && request.approve_by < now) {
          this.cloud.set_request_state(user.id, request.req_id, 'open', 'expired');
        }
      }
      const fresh = this.cloud.user(user.id);
      if (fresh.rekey_until !== null && fresh.rekey_until <= now) this.cloud.set_rekey(user.id, null);
    });
    return this.cloud.user(user.id);
  }

  /** Where this device stands: the user, the holders, this device's live holder and the state. */
  #standing(now) {
    let user = this.signed_in_user(now);
    const membership = this.store.setting('membership');
    if (membership && membership.user !== user.id) {
      throw new AccountError('This device still belongs to the account you used before.', 409, {
        fault: 'other-account',
      });
    }
    user = this.#settle(user, now);
    const device = this.device();
    const holders = this.cloud.holders(user.id);
    const mine = holders.filter((h) => h.kind === 'device' && h.device_id === device.id);
    const me = mine.find((h) => h.revoked_at === null) ?? null;
    let state;
    if (me) state = 'enrolled';
    else if (mine.length > 0) state = 'revoked';
    else if (user.g === 0) state = this.pending_setup?.user === user.id ? 'setup' : 'new';
    else state = this.cloud.last_request_of(user.id, device.id)?.state === 'open' ? 'waiting' : 'not-enrolled';
    if (me && !membership) this.store.set_setting('membership', { user: user.id });
    return { user, device, holders, me, state };
  }

  /** The account as the page reads it (`SyncAccount`). */
  view(now = Date.now()) {
    const { user, device, holders, me, state } = this.#standing(now);
    const enrolled = state === 'enrolled';
    const last = enrolled ? null : this.cloud.last_request_of(user.id, device.id);
    const live_codes = holders.filter((h) => h.kind === 'recovery' && h.revoked_at === null);
    return {
      state,
      user: user.id,
      device: { id: device.id, name: device.name },
      join: last ? { reqId: last.req_id, words: last.words, approveBy: last.approve_by, state: last.state } : null,
      devices: holders
        .filter((h) => h.kind === 'device')
        .map((h) => ({
          id: h.id,
          name: h.name,
          platform: h.platform,
          thisDevice: h.device_id === device.id,
          revoked: h.revoked_at !== null,
          addedAt: h.added_at,
        })),
      holders: holders.map((h) => ({
        id: h.id,
        kind: h.kind,
        name: h.name,
        platform: h.platform,
        thisDevice: h.kind === 'device' && h.device_id === device.id,
        revoked: h.revoked_at !== null,
        revokedAt: h.revoked_at,
        revokeReason: h.revoke_reason,
        addedAt: h.added_at,
        approvedBy: h.approved_by,
        rootFrom: h.kind === 'recovery' ? h.root_from : null,
        seq: h.seq,
      })),
      alerts: enrolled
        ? this.cloud
            .alerts(user.id)
            .filter((a) => a.by_holder !== me.id)
            .map((a) => ({ kind: a.kind, code: a.code, g: a.g, holder: a.holder, seq: a.seq, rid: a.rid, at: a.at, detail: a.detail }))
        : [],
      requests: enrolled
        ? this.cloud
            .requests(user.id)
            .filter((r) => r.state === 'open')
            .map((r) => ({
              reqId: r.req_id,
              name: r.name,
              platform: r.platform,
              words: r.show_words ? r.words : [],
              approveBy: r.approve_by,
            }))
        : [],
      pendingRecoveryChanges: this.cloud.pending_changes(user.id).map((c) => ({
        id: c.id,
        ...(c.add_holder ? { add: c.add_holder } : {}),
        remove: c.remove_holder,
        by: c.by_holder,
        requestedAt: c.requested_at,
        dueAt: c.due_at,
      })),
      recovery: live_codes.length > 0,
      codeCheck: false,
      rekeying:
        user.rekey_until !== null
          ? { from: user.rekey_from, to: user.rekey_to, revoked: JSON.parse(user.rekey_revoked ?? '[]') }
          : null,
      notices: [],
      g: user.g,
    };
  }

  // ---- Setting up the account's first device ----

  setup(body, now = Date.now()) {
    const { user, state, device } = this.#standing(now);
    if (state !== 'new' && state !== 'setup') throw new InputError('Your account is already set up.', 409);
    const words = make_code();
    const confirm = [];
    while (confirm.length < 3) {
      const p = crypto.randomInt(words.length);
      if (!confirm.includes(p)) confirm.push(p);
    }
    confirm.sort((a, b) => a - b);
    this.pending_setup = {
      user: user.id,
      entropy: typed_code(words.join(' ')),
      words,
      confirm,
      name: device_name(body.name) ?? device.name,
      made: now,
    };
    return { words, confirm };
  }

  setup_confirm(body, now = Date.now()) {
    const { user, state, device } = this.#standing(now);
    const pending = this.pending_setup;
    if ((state !== 'new' && state !== 'setup') || !pending || pending.user !== user.id) {
      throw new InputError('Make your recovery code again: this one is no longer waiting.', 409);
    }
    const answers = body.answers && typeof body.answers === 'object' ? body.answers : {};
    const wrong = pending.confirm.filter((p) => {
      const answer = answers[p] ?? answers[String(p)];
      return typeof answer !== 'string' || answer.trim().toLowerCase() !== pending.words[p];
    });
    if (wrong.length > 0) throw new AccountError(`That isn't word ${wrong[0] + 1}`, 400, { wrong });
    this.cloud.atomically(() => {
      if (this.cloud.holders(user.id).length > 0) {
        throw new InputError('Your account was set up on another device meanwhile.', 409);
      }
      const me = new_id();
      this.cloud.add_holder({
        id: me,
        user_id: user.id,
        kind: 'device',
        name: pending.name,
        platform: device.platform,
        device_id: device.id,
        added_at: now,
        approved_by: 'self',
      });
      this.cloud.add_holder({
        id: new_id(),
        user_id: user.id,
        kind: 'recovery',
        added_at: now,
        approved_by: me,
        root_from: now + CODE_WAIT,
        code_hash: hash_code(pending.entropy),
      });
      this.cloud.set_g(user.id, 1);
    });
    this.pending_setup = null;
    return this.view(now);
  }

  // ---- Joining from a new device ----

  join(body, now = Date.now()) {
    const { user, state, device } = this.#standing(now);
    if (state === 'waiting') return this.view(now);
    if (state !== 'not-enrolled') throw new InputError(`This device can't ask to join while it is ${state}.`, 409);
    this.add_request(user, { device_id: device.id, name: device_name(body.name) ?? device.name, platform: device.platform }, now);
    return this.view(now);
  }

  add_request(user, { device_id, name, platform, show_words = true }, now = Date.now()) {
    const request = {
      req_id: new_id(),
      user_id: user.id,
      device_id,
      name,
      platform,
      words: make_join_words(),
      show_words,
      approve_by: now + JOIN_LIFETIME,
      created_at: now,
    };
    this.cloud.add_request(request);
    return request;
  }

  join_cancel(now = Date.now()) {
    const { user, device } = this.#standing(now);
    const last = this.cloud.last_request_of(user.id, device.id);
    if (last?.state === 'open') this.cloud.set_request_state(user.id, last.req_id, 'open', 'cancelled');
    return this.view(now);
  }

  // ---- Approving from an enrolled device ----

  #enrolled(now) {
    const standing = this.#standing(now);
    if (standing.state !== 'enrolled') throw new InputError('Only a device of your account can do this.', 403);
    return standing;
  }

  approve(req_id, body, now = Date.now()) {
    const { user, me } = this.#enrolled(now);
    const words = Array.isArray(body.words) ? body.words.map((w) => String(w).trim().toLowerCase()) : [];
    this.approve_as(user, me.id, req_id, words, now);
    return this.view(now);
  }

  approve_as(user, approver, req_id, words, now = Date.now()) {
    this.cloud.atomically(() => {
      const request = this.cloud.request(user.id, req_id);
      if (!request || request.state !== 'open' || request.approve_by < now) {
        throw new InputError('That request is no longer waiting.', 409);
      }
      const shown = request.name ?? 'The new device';
      if (words.length !== request.words.length || words.some((w, i) => w !== request.words[i])) {
        throw new InputError(`Those aren't the words ${shown} shows.`);
      }
      const id = new_id();
      this.cloud.add_holder({
        id,
        user_id: user.id,
        kind: 'device',
        name: request.name,
        platform: request.platform,
        device_id: request.device_id,
        added_at: now,
        approved_by: approver,
      });
      this.cloud.set_request_state(user.id, req_id, 'open', 'approved');
      this.cloud.add_alert({ user_id: user.id, kind: 'holder-added', g: this.cloud.user(user.id).g, holder: id, by_holder: approver, at: now });
    });
  }

  deny(req_id, now = Date.now()) {
    const { user } = this.#enrolled(now);
    if (!this.cloud.set_request_state(user.id, req_id, 'open', 'denied')) {
      throw new InputError('That request is no longer waiting.', 409);
    }
    return this.view(now);
  }

  // ---- Devices ----

  rename(id, body, now = Date.now()) {
    const { user } = this.#enrolled(now);
    const name = device_name(body.name);
    if (name === null) throw new InputError('Give the device a name.');
    const holder = this.cloud.holder(user.id, id);
    if (!holder || holder.kind === 'recovery' || holder.revoked_at !== null) throw new InputError('No such device.', 404);
    this.cloud.rename_holder(user.id, id, name);
    return this.view(now);
  }

  revoke(id, body, now = Date.now()) {
    const reason = body.reason ?? 'lost';
    if (!REASONS.includes(reason)) throw new InputError('reason must be lost, replaced or compromised');
    let standing;
    if (body.code !== undefined && body.code !== null) {
      standing = this.#standing(now);
      const entropy = typed_code(body.code);
      const code = standing.holders.find(
        (h) => h.kind === 'recovery' && h.revoked_at === null && code_matches(entropy, h.code_hash),
      );
      if (!code) throw new InputError("That isn't your account's recovery code.");
      if (code.root_from === null || code.root_from > now) {
        throw new InputError("That recovery code can't remove devices by itself yet.", 403);
      }
    } else {
      standing = this.#enrolled(now);
    }
    this.revoke_holder(standing.user, id, reason, standing.me?.id ?? null, now);
    return this.view(now);
  }

  /** Removes a holder and starts re-keying; asking again while its re-keying runs starts that again. */
  revoke_holder(user, id, reason, by, now = Date.now()) {
    this.cloud.atomically(() => {
      const fresh = this.cloud.user(user.id);
      const holder = this.cloud.holder(user.id, id);
      if (!holder) throw new InputError('No such device.', 404);
      if (by !== null && holder.id === by) throw new InputError("This device can't remove itself.", 409);
      const running = fresh.rekey_until !== null ? JSON.parse(fresh.rekey_revoked ?? '[]') : [];
      if (holder.revoked_at !== null) {
        if (!running.includes(id)) throw new InputError(`${holder.name ?? 'That'} is already removed.`, 409);
        this.cloud.set_rekey(user.id, { from: fresh.rekey_from, to: fresh.rekey_to, revoked: running, until: now + REKEY_MS });
        return;
      }
      if (holder.kind === 'recovery') {
        const live = this.cloud.holders(user.id).filter((h) => h.kind === 'recovery' && h.revoked_at === null);
        if (live[0]?.id === holder.id) {
          throw new InputError("Your oldest recovery code is your account's root: replace it instead.", 409);
        }
      }
      this.cloud.revoke_holder(user.id, id, now, holder.kind === 'recovery' ? 'compromised' : reason);
      for (const change of this.cloud.pending_changes(user.id)) {
        if (change.add_holder === id || change.remove_holder === id) this.cloud.end_change(user.id, change.id, 'cancelled');
      }
      const g = fresh.g + 1;
      this.cloud.set_g(user.id, g);
      this.cloud.set_rekey(user.id, {
        from: fresh.rekey_until !== null ? fresh.rekey_from : fresh.g,
        to: g,
        revoked: [...running, id],
        until: now + REKEY_MS,
      });
    });
  }

  leave(body, now = Date.now()) {
    if (body.confirm !== 'leave') throw new InputError('confirm must be "leave"');
    this.signed_in_user(now);
    this.store.set_setting('membership', undefined);
    return this.view(now);
  }

  // ---- Recovery codes ----

  /** A new recovery code for an enrolled device: at once, with the current code, or after 72 hours without it. */
  new_code(body, now = Date.now()) {
    const { user, me, holders } = this.#enrolled(now);
    const live = holders.filter((h) => h.kind === 'recovery' && h.revoked_at === null);
    let replace = null;
    if (body.oldCode !== undefined && body.oldCode !== null) {
      const entropy = typed_code(body.oldCode);
      replace = live.find((h) => code_matches(entropy, h.code_hash)) ?? null;
      if (!replace) throw new AccountError("That isn't your current recovery code.", 400);
      if (replace.root_from === null) {
        throw new AccountError('That code is too old to replace at once: make a new one without it.', 409);
      }
    }
    const words = make_code();
    const code_id = new_id();
    let change = null;
    this.cloud.atomically(() => {
      this.cloud.add_holder({
        id: code_id,
        user_id: user.id,
        kind: 'recovery',
        added_at: now,
        approved_by: me.id,
        root_from: now + CODE_WAIT,
        code_hash: hash_code(typed_code(words.join(' '))),
      });
      const g = this.cloud.user(user.id).g;
      if (replace) {
        this.cloud.revoke_holder(user.id, replace.id, now, 'code-rotated');
      } else if (live.length > 0) {
        change = this.add_change(user, { add: code_id, remove: live[0].id, by: me.id }, now);
      } else {
        this.cloud.add_alert({ user_id: user.id, kind: 'holder-added', g, holder: code_id, by_holder: me.id, at: now });
      }
    });
    return { words, change, rekeying: null };
  }

  add_change(user, { add, remove, by }, now = Date.now()) {
    const id = new_id();
    this.cloud.add_change({
      id,
      user_id: user.id,
      add_holder: add,
      remove_holder: remove,
      by_holder: by,
      requested_at: now,
      due_at: now + CODE_WAIT,
    });
    this.cloud.add_alert({
      user_id: user.id,
      kind: 'recovery-change',
      g: this.cloud.user(user.id).g,
      holder: add,
      rid: id,
      by_holder: by,
      at: now,
    });
    return id;
  }

  check_code(body, now = Date.now()) {
    const { holders } = this.#standing(now);
    const entropy = typed_code(body.code);
    const match = holders.find((h) => h.kind === 'recovery' && code_matches(entropy, h.code_hash));
    if (match && match.revoked_at === null) return { ok: true };
    return match ? { ok: false, replaced: true } : { ok: false };
  }

  cancel_change(id, body, now = Date.now()) {
    const { user, state, holders } = this.#standing(now);
    const change = this.cloud.change(user.id, id);
    if (!change || change.state !== 'pending') throw new InputError('That request is no longer pending.', 409);
    if (state !== 'enrolled') {
      if (typeof body.code !== 'string') {
        throw new InputError('Only a device of your account, or the code the request would remove, can cancel it.', 403);
      }
      const entropy = typed_code(body.code);
      const removed = holders.find((h) => h.id === change.remove_holder);
      if (!removed || !code_matches(entropy, removed.code_hash)) {
        throw new InputError("That isn't the recovery code this request would remove.");
      }
    }
    this.cloud.end_change(user.id, id, 'cancelled');
    return this.view(now);
  }

  /** Uses a recovery code on this device: adds it to the account, and may remove every other holder. */
  recover(body, now = Date.now()) {
    const { user, device, holders, me, state } = this.#standing(now);
    const entropy = typed_code(body.code);
    const code = holders.find((h) => h.kind === 'recovery' && code_matches(entropy, h.code_hash));
    if (!code) throw new InputError("That isn't this account's recovery code.");
    if (code.revoked_at !== null) throw new InputError('A newer code replaced that one, so it no longer opens your account.');
    if (code.root_from === null && body.acceptUnverified !== true) {
      throw new AccountError("This recovery code can't vouch for this account.", 409, { unverified: 'unbound' });
    }
    const revoke_others = state === 'enrolled' || body.revokeOthers === true;
    this.cloud.atomically(() => {
      let mine = me?.id;
      if (!mine) {
        mine = new_id();
        this.cloud.add_holder({
          id: mine,
          user_id: user.id,
          kind: 'device',
          name: device_name(body.name) ?? device.name,
          platform: device.platform,
          device_id: device.id,
          added_at: now,
          approved_by: 'recovery',
        });
        const last = this.cloud.last_request_of(user.id, device.id);
        if (last?.state === 'open') this.cloud.set_request_state(user.id, last.req_id, 'open', 'cancelled');
      }
      if (!revoke_others) return;
      const fresh = this.cloud.user(user.id);
      const removed = [];
      for (const h of holders) {
        if (h.revoked_at !== null || h.id === mine || h.id === code.id) continue;
        if (h.kind === 'recovery' && h.seq < code.seq) continue;
        this.cloud.revoke_holder(user.id, h.id, now, 'compromised');
        removed.push(h.id);
      }
      for (const change of this.cloud.pending_changes(user.id)) this.cloud.end_change(user.id, change.id, 'cancelled');
      if (removed.length > 0) {
        this.cloud.set_g(user.id, fresh.g + 1);
        this.cloud.set_rekey(user.id, { from: fresh.g, to: fresh.g + 1, revoked: removed, until: now + REKEY_MS });
      }
    });
    return this.view(now);
  }

  // ---- Cloud spaces ----

  cloud_spaces(now = Date.now()) {
    const user = this.signed_in_user(now);
    return { spaces: this.cloud.spaces(user.id).map((s) => ({ id: s.id, name: s.name, syncedAt: s.synced_at })) };
  }

  /** Whether this device is set up in the signed-in account (and so may approve cloud jobs). */
  enrolled(now = Date.now()) {
    try {
      return this.#standing(now).state === 'enrolled';
    } catch {
      return false;
    }
  }

  /** Puts a space of this device into the account's cloud; only a device of the account may. */
  sync_space(space, now = Date.now()) {
    const { user } = this.#enrolled(now);
    this.cloud.put_space(user.id, space.id, space.name, now);
  }

  join_cloud_space(id, now = Date.now()) {
    this.#enrolled(now);
    // The stand-in keeps no space contents in the cloud, so there is never a snapshot to bring.
    throw new InputError(`There is no snapshot of ${id} in the cloud yet.`, 404);
  }

}
