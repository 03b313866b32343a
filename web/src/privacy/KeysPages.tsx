// The Privacy section's "Keys" tab: the person's plugin keys, key sync, one key's page and the key form.
import { useState } from 'react';
import * as endpoints from '../api/endpoints';
import { useData } from '../data/useData';
import { RowButton } from '../account/prompts';
import { NotLoaded } from '../ai/AiPages';
import {
  ConfirmDialog,
  DangerRow,
  LearnMore,
  SettingsChoiceRow,
  SettingsFieldRow,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  SettingsTag,
  goSettings,
  type BackTarget,
} from '../shared/settings';
import { errorText } from '../shared/settings/places';
import { shortDate } from '../lib/format';
import { Button } from '../shared/ui/controls';
import { ModalPresence } from '../shared/ui/Modal';
import {
  AUTH_LABELS,
  authDescription,
  canSend,
  keyBody,
  keyFormOf,
  newKeyForm,
  type Algorithm,
  type AuthKind,
  type KeyForm,
  type KeysReply,
  type PluginKey,
} from './keysLogic';

const NEW = 'new';

function useKeys() {
  return useData(async () => (await endpoints.getKeys()) as KeysReply);
}

function keyChip(key: PluginKey) {
  if (key.problem) return <SettingsTag tone="amber">Not kept</SettingsTag>;
  if (key.set && key.exposedTo.length > 0) return <SettingsTag tone="amber">Replace it</SettingsTag>;
  if (!key.set) return <SettingsTag tone="amber">No value here</SettingsTag>;
  return null;
}

// ---- The list ----

export function KeysPage() {
  const keys = useKeys();
  const [askOff, setAskOff] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const r = keys.data;
  const send = async (call: () => Promise<unknown>) => {
    setFailure(null);
    try {
      keys.set((await call()) as KeysReply);
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  if (!r) {
    return (
      <SettingsPage title="Plugin keys">
        <NotLoaded error={keys.error} retry={keys.reload} />
      </SettingsPage>
    );
  }
  const sync = r.sync;
  return (
    <SettingsPage title="Plugin keys">
      {sync ? (
        <SettingsGroup title="Key sync" foot={failure ?? 'Encrypted between your approved devices'} warn={failure !== null}>
          <SettingsSwitchRow
            label="Sync keys across your devices"
            on={sync.on}
            onChange={async (on) => {
              if (on) keys.set((await endpoints.putKeysSync({ on: true })) as KeysReply);
              else setAskOff(true);
            }}
          />
          {sync.notice ? (
            <SettingsRow label="Your keys now sync" meta="Saved plugin and AI keys; .env keys stay put">
              <RowButton onClick={() => void send(() => endpoints.keysSyncNotice())}>Got it</RowButton>
            </SettingsRow>
          ) : null}
          {sync.problem ? (
            <SettingsRow label="Key sync needs attention" meta={sync.problem}>
              <RowButton onClick={keys.reload}>Retry</RowButton>
            </SettingsRow>
          ) : null}
        </SettingsGroup>
      ) : null}
      {sync && !sync.on && sync.remoteOffPending > 0 ? (
        <SettingsGroup title="Key sync is off" foot="This device still holds keys received from other devices" warn>
          <SettingsRow label={`${sync.remoteOffPending} received ${sync.remoteOffPending === 1 ? 'key' : 'keys'}`}>
            <RowButton onClick={() => void send(() => endpoints.confirmKeysSyncOff({ removeReceived: false }))}>Keep here</RowButton>
            <RowButton kind="danger" onClick={() => void send(() => endpoints.confirmKeysSyncOff({ removeReceived: true }))}>
              Remove copies
            </RowButton>
          </SettingsRow>
        </SettingsGroup>
      ) : null}
      <SettingsGroup title="Keys">
        {r.keys.length === 0 ? <SettingsRow label="No keys yet" meta="Add one, or paste one when a plugin asks" /> : null}
        {r.keys.map((k) => (
          <SettingsRow key={k.id} label={k.name} meta={`${k.hosts.join(', ')} · ${authDescription(k.auth)}`} value={keyChip(k)} to={['privacy', 'keys', k.id]} />
        ))}
        <SettingsRow label="Add a key" accent to={['privacy', 'keys', NEW]} />
      </SettingsGroup>
      <LearnMore label="Learn about plugin keys">
        <p>
          Values stay in this device's secret store. A plugin never sees one; a cloud job receives a value only for a space and host it's
          allowed to use.
        </p>
        <p>
          Each key is used only where you say: the hosts it may go to, how it signs a request, and the spaces it works in. Keeping future
          changes only here doesn't erase copies already shared.
        </p>
      </LearnMore>
      <ModalPresence open={askOff}>
        <ConfirmDialog
          title="Turn off key sync?"
          line="The relay removes its copies; backups may keep them up to 30 days. Other devices keep theirs until you confirm there."
          confirm="Turn off"
          onConfirm={async () => keys.set((await endpoints.putKeysSync({ on: false })) as KeysReply)}
          onClose={() => setAskOff(false)}
        />
      </ModalPresence>
    </SettingsPage>
  );
}

// ---- One key ----

export function KeyPage({ id, back }: { id: string; back: BackTarget }) {
  const keys = useKeys();
  const [editing, setEditing] = useState(false);
  const r = keys.data;
  if (id === NEW) {
    return (
      <SettingsPage title="Add a key" back={back}>
        {r ? <KeyEditor reply={r} onDone={() => goSettings(['privacy', 'keys'])} /> : <NotLoaded error={keys.error} retry={keys.reload} />}
      </SettingsPage>
    );
  }
  const key = r?.keys.find((k) => k.id === id) ?? null;
  if (!r || !key) {
    return (
      <SettingsPage title="Plugin key" back={back}>
        {!r ? (
          <NotLoaded error={keys.error} retry={keys.reload} />
        ) : (
          <SettingsGroup>
            <SettingsRow label="Key" meta="This key isn't here any more" />
          </SettingsGroup>
        )}
      </SettingsPage>
    );
  }
  if (editing) {
    return (
      <SettingsPage title={key.name} back={back}>
        <KeyEditor
          reply={r}
          editKey={key}
          onDone={(next) => {
            if (next) keys.set(next);
            setEditing(false);
          }}
        />
      </SettingsPage>
    );
  }
  const spaceName = (s: string) => r.spaces.find((x) => x.id === s)?.name ?? 'a space not on this device';
  const set = (next: unknown) => keys.set(next as KeysReply);
  const chip = key.problem ? 'Not kept' : !key.set ? 'No value here' : null;
  return (
    <SettingsPage title={key.name} back={back} chip={chip ? <SettingsTag tone="amber">{chip}</SettingsTag> : undefined}>
      <SettingsGroup foot={key.problem ? `Not kept: ${key.problem}` : undefined} warn={key.problem !== null}>
        <SettingsRow label="Hosts" value={<span className="st-mono">{key.hosts.join(', ')}</span>} />
        <SettingsRow label="Sent" value={authDescription(key.auth)} />
        <SettingsRow label="Works in" value={key.spaces.length === 0 ? 'No space yet' : key.spaces.map(spaceName).join(', ')} />
        {key.usedBy.length > 0 ? <SettingsRow label="Used by" value={key.usedBy.map((u) => `${u.plugin} (${u.secret})`).join(', ')} /> : null}
        {key.origin ? (
          <SettingsRow label="From" value={key.origin.at ? `${key.origin.name} · ${shortDate(key.origin.at)}` : key.origin.name} />
        ) : null}
        <SettingsRow label="Edit" accent onClick={() => setEditing(true)} />
      </SettingsGroup>
      {r.sync ? (
        <SettingsGroup>
          <SettingsSwitchRow
            label="Keep future changes only here"
            on={key.onlyHere}
            onChange={async (onlyHere) => set(await endpoints.putKeyLocal(key.id, { onlyHere }))}
          />
        </SettingsGroup>
      ) : null}
      {key.set && key.exposedTo.length > 0 ? (
        <SettingsGroup foot="A removed device could read it" warn>
          <SettingsRow label="Replace it" meta={key.exposedTo.map((d) => d.name).join(', ')}>
            <RowButton disabled={!r.sync?.on || key.onlyHere} onClick={() => void endpoints.keepKey(key.id).then(set, keys.reload)}>
              Keep as is
            </RowButton>
          </SettingsRow>
        </SettingsGroup>
      ) : null}
      <SettingsGroup>
        <DangerRow
          label="Remove key"
          confirm={{
            title: `Remove ${key.name}?`,
            line: 'Plugins that use it can no longer sign requests to its hosts.',
            action: 'Remove',
            run: async () => {
              set(await endpoints.deleteKey(key.id));
              goSettings(['privacy', 'keys']);
            },
          }}
        />
      </SettingsGroup>
    </SettingsPage>
  );
}

// ---- The form ----

const KINDS: readonly AuthKind[] = ['header', 'query', 'basic', 'hmac', 'sigv4'];
const ALGORITHMS: readonly Algorithm[] = ['sha256', 'sha384', 'sha512', 'sha1'];

function KeyEditor({ reply, editKey, onDone }: { reply: KeysReply; editKey?: PluginKey | null; onDone: (next: KeysReply | null) => void }) {
  const editing = Boolean(editKey);
  const [form, setForm] = useState<KeyForm>(() => (editKey ? keyFormOf(editKey) : newKeyForm(reply.here)));
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const put = (patch: Partial<KeyForm>) => setForm((f) => ({ ...f, ...patch }));
  const text = (label: string, name: keyof KeyForm, placeholder: string, mono = false) => (
    <SettingsFieldRow label={label} value={form[name] as string} placeholder={placeholder} mono={mono} onChange={(v) => put({ [name]: v })} />
  );
  const send = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const body = keyBody(form);
      const next = (editKey ? await endpoints.putKey(editKey.id, body) : await endpoints.postKey(body)) as KeysReply;
      onDone(next);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {failure ? (
        <SettingsGroup foot={failure} warn>
          <SettingsRow label="That didn't save" />
        </SettingsGroup>
      ) : null}
      <SettingsGroup>
        {text('Name', 'name', 'Weather API')}
        <SettingsFieldRow
          label={form.kind === 'sigv4' ? 'Secret access key' : 'Value'}
          type="password"
          value={form.value}
          placeholder={editing ? 'Kept; paste to replace' : 'Paste it here'}
          onChange={(v) => put({ value: v })}
        />
        {text('Hosts', 'hosts', 'api.example.com', true)}
      </SettingsGroup>
      <SettingsGroup title="How it signs">
        <SettingsChoiceRow
          label="Sent"
          value={form.kind}
          parent="How it signs"
          options={KINDS.map((k) => ({ value: k, label: AUTH_LABELS[k] }))}
          onChange={(v) => put({ kind: v as AuthKind })}
        />
        {form.kind === 'header' ? text('Header', 'template', 'Authorization: Bearer {secret}', true) : null}
        {form.kind === 'query' ? text('Query parameter', 'param', 'api_key', true) : null}
        {form.kind === 'basic' ? text('User name', 'user', 'you@example.com') : null}
        {form.kind === 'hmac' ? (
          <>
            <SettingsChoiceRow
              label="Algorithm"
              value={form.algorithm}
              parent="How it signs"
              options={ALGORITHMS.map((a) => ({ value: a, label: `HMAC-${a.toUpperCase()}` }))}
              onChange={(v) => put({ algorithm: v as Algorithm })}
            />
            {text('Signature header', 'header', 'X-Signature: {signature}', true)}
            {text('Signed string', 'canonical', '{timestamp}.{method}.{path}.{body}', true)}
            {text('Timestamp header', 'timestampHeader', 'X-Timestamp (optional)', true)}
          </>
        ) : null}
        {form.kind === 'sigv4' ? (
          <>
            {text('Access key ID', 'accessKeyId', 'AKIA…', true)}
            {text('Service', 'service', 's3')}
            {text('Region', 'region', 'us-east-1')}
          </>
        ) : null}
      </SettingsGroup>
      {reply.spaces.length > 0 ? (
        <SettingsGroup title="Works in">
          {reply.spaces.map((s) => (
            <SettingsSwitchRow
              key={s.id}
              label={s.name}
              on={form.spaces.includes(s.id)}
              onChange={(on) => put({ spaces: on ? [...form.spaces, s.id] : form.spaces.filter((x) => x !== s.id) })}
            />
          ))}
        </SettingsGroup>
      ) : null}
      <div className="ai-toolbar">
        <Button variant="primary" disabled={busy || !canSend(form, editing)} onClick={() => void send()}>
          {editing ? 'Save' : 'Add key'}
        </Button>
        {editing ? <Button onClick={() => onDone(null)}>Cancel</Button> : null}
      </div>
    </>
  );
}
