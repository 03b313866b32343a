// /api/test/other-device: "the other device", a control that lets tests play a second device of the signed-in
// person's account without running one. It answers only when the server runs in test mode (K3LTO_TEST_MODE=1) and
// refuses with 403 otherwise. POST with `action`:
//   enrol {name, platform}           a device of the account, approved by its first device; answers {holder}
//   join {name, platform, words}     a new device asks to join (words false: its request lists no words);
//                                    answers {reqId, words}
//   approve {reqId, as}              a device of the account approves a request (this device's open one by
//                                    default) with the request's own words
//   deny {reqId}                     the same, denying
//   revoke {holder, reason}          a device of the account removes a holder ("this-device" names this one)
//   recovery-change {as}             a device of the account replaces the recovery code without it: the new
//                                    code works at once, the old one goes in 72 hours; answers {change}
//   presence {holder, online}        the relay hears a device of the account (online true) or stops hearing it
// `as` names the acting holder; by default the account's first live device other than this one.
import crypto from 'node:crypto';
import { read_json } from '../http.mjs';
import { InputError } from '../store.mjs';
import { set_presence } from '../space_ai.mjs';

function text(body, key, fallback) {
  const value = body[key];
  if (value === undefined || value === null) return fallback;
  if (typeof value !== 'string' || value.length > 200) throw new InputError(`${key} must be text`);
  return value;
}

export default function other_device_routes(router, { config, cloud, accounts }) {
  router.add('POST', '/api/test/other-device', async ({ req }) => {
    if (!config.test_mode) throw new InputError('The other-device control answers only in test mode.', 403);
    const body = await read_json(req);
    const user = accounts.signed_in_user();
    const here = accounts.device().id;
    const live = () => cloud.holders(user.id).filter((h) => h.revoked_at === null);
    const actor = () => {
      const wanted = text(body, 'as', null);
      const found = live().find((h) => (wanted ? h.id === wanted : h.kind === 'device' && h.device_id !== here));
      if (!found) throw new InputError('No other device of the account can act.', 409);
      return found.id;
    };
    switch (body.action) {
      case 'enrol': {
        const first = live().find((h) => h.kind === 'device');
        if (!first) throw new InputError('Set the account up first.', 409);
        const id = crypto.randomBytes(16).toString('hex');
        cloud.add_holder({
          id,
          user_id: user.id,
          kind: 'device',
          name: text(body, 'name', 'Other computer'),
          platform: text(body, 'platform', 'windows'),
          device_id: crypto.randomBytes(16).toString('hex'),
          added_at: Date.now(),
          approved_by: first.id,
        });
        return { holder: id };
      }
      case 'join': {
        const request = accounts.add_request(user, {
          device_id: crypto.randomBytes(16).toString('hex'),
          name: text(body, 'name', 'New phone'),
          platform: text(body, 'platform', 'ios'),
          show_words: body.words !== false,
        });
        return { reqId: request.req_id, words: request.words };
      }
      case 'approve':
      case 'deny': {
        const req_id = text(body, 'reqId', null) ?? cloud.last_request_of(user.id, here)?.req_id;
        const request = req_id ? cloud.request(user.id, req_id) : undefined;
        if (!request) throw new InputError('No such request.', 404);
        if (body.action === 'approve') accounts.approve_as(user, actor(), request.req_id, request.words);
        else if (!cloud.set_request_state(user.id, request.req_id, 'open', 'denied')) {
          throw new InputError('That request is no longer waiting.', 409);
        }
        return {};
      }
      case 'revoke': {
        let holder = text(body, 'holder', '');
        if (holder === 'this-device') {
          holder = live().find((h) => h.kind === 'device' && h.device_id === here)?.id ?? '';
        }
        accounts.revoke_holder(user, holder, text(body, 'reason', 'lost'), null);
        return {};
      }
      case 'recovery-change': {
        const by = actor();
        const codes = live().filter((h) => h.kind === 'recovery');
        if (codes.length === 0) throw new InputError('The account has no recovery code.', 409);
        const code = crypto.randomBytes(16).toString('hex');
        const now = Date.now();
        let change;
        cloud.atomically(() => {
          cloud.add_holder({
            id: code,
            user_id: user.id,
            kind: 'recovery',
            added_at: now,
            approved_by: by,
            root_from: now + 72 * 3_600_000,
            // A code nobody holds: the control never shows its words.
            code_hash: `${crypto.randomBytes(16).toString('hex')}:${crypto.randomBytes(32).toString('hex')}`,
          });
          change = accounts.add_change(user, { add: code, remove: codes[0].id, by }, now);
        });
        return { change };
      }
      case 'presence': {
        const holder = text(body, 'holder', '');
        if (!live().some((h) => h.id === holder && h.kind === 'device')) throw new InputError('No such device of the account.', 404);
        if (typeof body.online !== 'boolean') throw new InputError('online must be true or false');
        set_presence(accounts.store, holder, body.online);
        return {};
      }
      default:
        throw new InputError('action must be enrol, join, approve, deny, revoke, recovery-change or presence');
    }
  });
}
