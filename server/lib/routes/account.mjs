// /api/account, /api/sync/account..., /api/sync/devices/..., /api/cloud/spaces: the signed-in person, this device's
// place in their sync account, the other devices and the recovery code. The account itself is the cloud's
// (`sync_account.mjs`); every reply of an account-changing POST is the account as it now stands.
import { read_json } from '../http.mjs';
import { path_id } from './checks.mjs';

export default function account_routes(router, { accounts }) {
  // The signed-in person.
  router.add('GET', '/api/account', () => accounts.account_json());
  router.add('POST', '/api/account/check', () => {
    accounts.signed_in_user();
    const session = accounts.session();
    return { relayTokenExpiresAt: Math.min(session.expires_at, Date.now() + 3_600_000) };
  });
  router.add('POST', '/api/account/signout', () => {
    accounts.sign_out();
    return { logoutUrl: null };
  });
  router.add('POST', '/api/account/delete', () => {
    accounts.delete_account();
    return {};
  });

  // This device in the sync account.
  const post = (pattern, fn) =>
    router.add('POST', pattern, async ({ req, params }) => fn(await read_json(req), params));
  router.add('GET', '/api/sync/account', () => accounts.view());
  post('/api/sync/account/setup', (body) => accounts.setup(body));
  post('/api/sync/account/setup/confirm', (body) => accounts.setup_confirm(body));
  post('/api/sync/account/join', (body) => accounts.join(body));
  post('/api/sync/account/join/cancel', () => accounts.join_cancel());
  post('/api/sync/account/recover', (body) => accounts.recover(body));
  post('/api/sync/account/recovery-code', (body) => accounts.new_code(body));
  post('/api/sync/account/recovery-code/check', (body) => accounts.check_code(body));
  post('/api/sync/account/recovery-change/:id/cancel', (body, p) => accounts.cancel_change(path_id(p.id), body));
  post('/api/sync/account/leave', (body) => accounts.leave(body));

  // The other devices.
  post('/api/sync/devices/requests/:id/approve', (body, p) => accounts.approve(path_id(p.id), body));
  post('/api/sync/devices/requests/:id/deny', (_body, p) => accounts.deny(path_id(p.id)));
  post('/api/sync/devices/:id/rename', (body, p) => accounts.rename(path_id(p.id), body));
  post('/api/sync/devices/:id/revoke', (body, p) => accounts.revoke(path_id(p.id), body));

  // Spaces synced from the person's other devices.
  router.add('GET', '/api/cloud/spaces', () => accounts.cloud_spaces());
  post('/api/cloud/spaces/:id/join', (_body, p) => accounts.join_cloud_space(path_id(p.id)));
}
