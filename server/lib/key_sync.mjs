// Key sync as this device sees it, shared by the AI keys and the plugin keys: whether this device is enrolled in a
// sync account, whether key sync is on, and which removed devices could read a key. A saved key reaches the
// account's other devices while key sync is on and the key is not kept only here; a device removed after that
// could read it, until the key is replaced or the person keeps it as is.
const SETTING = 'key_sync';

export class KeySync {
  constructor({ store, cloud, accounts }) {
    this.store = store;
    this.cloud = cloud;
    this.accounts = accounts;
  }

  // The account's user id and this device's name while this device is enrolled in a sync account; else null.
  enrolment() {
    try {
      const view = this.accounts.view();
      return view.state === 'enrolled' ? { user: view.user, device: view.device } : null;
    } catch {
      return null;
    }
  }

  device_name() {
    return this.accounts.device().name;
  }

  state() {
    const kept = this.store.setting(SETTING) ?? {};
    return { on: kept.on === true, notice: kept.notice === true, since: kept.since ?? null, received: kept.received ?? [] };
  }

  set_state(patch) {
    this.store.set_setting(SETTING, { ...(this.store.setting(SETTING) ?? {}), ...patch });
  }

  // The devices of the account removed so far, each `name` and `at`.
  removed_devices(enrolment = this.enrolment()) {
    if (!enrolment) return [];
    return this.cloud
      .holders(enrolment.user)
      .filter((h) => h.kind === 'device' && h.revoked_at !== null)
      .map((h) => ({ name: h.name ?? 'A device', at: h.revoked_at }));
  }

  // The removed devices that could read a key saved at `meta.saved_at` (kept only here from `meta.only_here_at`,
  // kept as is at `meta.kept_at`): those removed after it reached them.
  exposed_to(meta, removed) {
    const since = this.state().since;
    if (since === null) return [];
    const shared_from = Math.max(meta.saved_at ?? 0, since);
    // Kept only here before it was ever shared: no other device had it.
    if (meta.only_here_at != null && meta.only_here_at <= shared_from) return [];
    const after = Math.max(shared_from, meta.kept_at ?? 0);
    return removed.filter((d) => d.at > after).map((d) => ({ name: d.name }));
  }
}
