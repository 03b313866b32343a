// The install sheet: what a plugin asks for, in the notes server's words, and the person's choices, sent as its grant.
import { useEffect, useState } from 'react';
import { AlertTriangle, Check, Globe, ShieldCheck } from 'lucide-react';
import { getPluginInstall, getStoreSheet, grantPlugin, grantStorePlugin } from '../api/endpoints';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { Modal, Sheet as BottomSheet } from '../shared/ui';
import { useLayout } from '../lib/layout';
import { Button, Input } from '../shared/ui/controls';
import { SettingsGlyph, SettingsGroup, SettingsRow, SettingsSwitchRow, SettingsTag } from '../shared/settings';
import {
  canSubmit,
  doneLine,
  grantBody,
  halfWarning,
  primaryLabel,
  sheetDefaults,
  sheetTitle,
  type InstallSheet as Sheet,
  type SheetChoices,
} from './pluginLogic';
import { KindGlyph } from './glyphs';
import { SkeletonRows } from './parts';

export interface InstallSheetProps {
  store: AppStore;
  id: string;
  fromStore: boolean;
  spaceName: string | null;
  /** The space the sheet is shown for: the approval names it, and the server refuses it in another. */
  spaceId: string | null;
  onClose: () => void;
}

const capital = (s: string) => (s ? s[0]!.toUpperCase() + s.slice(1) : s);

export function InstallSheet({ store, id, fromStore, spaceName, spaceId, onClose }: InstallSheetProps) {
  // The space open when the sheet was fetched: whatever opens later, the approval is for this one.
  const [shownIn] = useState(spaceId);
  const [sheet, setSheet] = useState<Sheet | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [choices, setChoices] = useState<SheetChoices | null>(null);
  const [sending, setSending] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  // On the compact layout the sheet is the draggable bottom sheet; elsewhere a dialog.
  const compact = useLayout() === 'compact';

  useEffect(() => {
    let live = true;
    (fromStore ? getStoreSheet(id) : getPluginInstall(id)).then(
      (s) => {
        if (!live) return;
        setSheet(s as Sheet);
        setChoices(sheetDefaults(s as Sheet));
      },
      (e: unknown) => live && setLoadError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [id, fromStore]);

  const close = () => {
    if (!sending) onClose();
  };
  const change = (next: Partial<SheetChoices>) => setChoices((c) => (c ? { ...c, ...next } : c));

  const send = async () => {
    if (!sheet || !choices) return;
    setSending(true);
    setSendError(null);
    try {
      const body = { ...grantBody(sheet, choices), ...(shownIn ? { space: shownIn } : {}) };
      if (fromStore) await grantStorePlugin(id, { ...body, version: sheet.version });
      else await grantPlugin(id, { ...body });
    } catch (e) {
      setSendError(errorMessage(e));
      setSending(false);
      return;
    }
    setSending(false);
    setDone(true);
    store.toast(`${sheet.name} is on`, 'success');
    store.bumpHistory();
    await store.loadPlugins();
  };

  const title = sheetTitle(sheet, done, spaceName);
  const head = sheet && !done ? (
    <p className="st-meta pl-sheet-id">
      {sheet.author ? `${sheet.author} · ` : ''}
      <code>{sheet.id}</code>
      {sheet.version ? ` · v${sheet.version}` : ''}
    </p>
  ) : null;
  // One button that ends the sheet: "Close" while it loads or failed to, "Done" once the plugin is on.
  const ending = (done: boolean) => (
    <div className="pl-foot">
      <Button variant={done ? 'primary' : 'secondary'} onClick={onClose}>
        {done ? 'Done' : 'Close'}
      </Button>
    </div>
  );
  const body =
    loadError !== null ? (
      <>
        <p role="alert" className="st-error">
          {loadError}
        </p>
        {ending(false)}
      </>
    ) : !sheet || !choices ? (
      <>
        <SkeletonRows n={4} />
        {ending(false)}
      </>
    ) : done ? (
      <>
        <p className="pl-done">
          <Check size={20} aria-hidden="true" /> {doneLine(sheet, choices.pick, fromStore)}
        </p>
        {ending(true)}
      </>
    ) : (
      <SheetForm
        sheet={sheet}
        choices={choices}
        change={change}
        sending={sending}
        sendError={sendError}
        spaceName={spaceName}
        onCancel={close}
        onSend={() => void send()}
      />
    );
  // Key presses inside the sheet stay in it; Escape still closes it.
  const keep = (e: React.KeyboardEvent) => {
    if (e.key !== 'Escape') e.stopPropagation();
  };
  if (compact) {
    return (
      <BottomSheet title={title} onClose={close} className="pl-sheet">
        <div className="pl-sheet-body" onKeyDown={keep}>
          <div className="pl-sheet-glyph">
            <SettingsGlyph name={sheet?.name ?? id} />
            {head}
          </div>
          {body}
        </div>
      </BottomSheet>
    );
  }
  return (
    <Modal label={title} onClose={sending ? undefined : close} className="modal wide pl-sheet">
      <div className="pl-sheet-body" onKeyDown={keep}>
        <header className="modal-head pl-sheet-head">
          <h3>
            <SettingsGlyph name={sheet?.name ?? id} />
            {title}
          </h3>
        </header>
        {head}
        {body}
      </div>
    </Modal>
  );
}

interface FormProps {
  sheet: Sheet;
  choices: SheetChoices;
  change: (next: Partial<SheetChoices>) => void;
  sending: boolean;
  sendError: string | null;
  spaceName: string | null;
  onCancel: () => void;
  onSend: () => void;
}

function SheetForm({ sheet, choices, change, sending, sendError, spaceName, onCancel, onSend }: FormProps) {
  const warnLevel = sheet.trust === 'full' || sheet.level === 'reads-all-and-sends' || sheet.level === 'acts';
  const SummaryIcon = warnLevel ? AlertTriangle : sheet.level === 'sends-to-hosts' ? Globe : ShieldCheck;
  const half = halfWarning(sheet, choices.pick);
  return (
    <>
      <SettingsGroup>
        <SettingsRow
          label={sheet.sentence}
          leading={<SummaryIcon size={18} aria-hidden="true" />}
          className={warnLevel ? 'pl-warn' : undefined}
        />
        {sheet.problems.length > 0 ? (
          <SettingsRow label="It can't be turned on as it stands" meta={sheet.problems.join(' ')} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} />
        ) : null}
        {sheet.warnings.map((w) => (
          <SettingsRow key={w} label={w} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} />
        ))}
        {sheet.pending ? (
          <SettingsRow label="This version also asks" meta={`${sheet.pending.join(', ')} · until you approve, it runs as before`} />
        ) : null}
      </SettingsGroup>

      {sheet.pick ? (
        <SettingsGroup title={sheet.pick.question} foot="Plus anything you add there later; it can't see your other notes">
          {sheet.pick.choices.length === 0 ? (
            <SettingsRow label="Nothing to pick yet" meta="Write a note for it first" />
          ) : (
            sheet.pick.choices.map((c) => (
              <SettingsRow key={c.id} label={c.label} meta={c.detail} checked={choices.pick === c.id} onClick={() => change({ pick: c.id })} />
            ))
          )}
          {half ? <SettingsRow label="More than half this space" meta={half} className="pl-warn" leading={<AlertTriangle size={18} aria-hidden="true" />} /> : null}
        </SettingsGroup>
      ) : null}

      {sheet.secrets.map((s) => {
        const key = choices.keys[s.name] ?? null;
        const foot = sheet.items.find((i) => i.secret === s.name)?.detail;
        const placeholder = s.state === 'device-only' ? 'Kept on this device only' : s.set ? 'Kept already' : 'Kept as a key for this host';
        return (
          <SettingsGroup key={s.name} title={`${capital(s.name)} for ${s.host}`} foot={foot || undefined}>
            {s.keys.map((k) => (
              <SettingsRow
                key={k.id}
                label={k.name}
                meta={k.here ? undefined : 'Picking it adds this space to the key'}
                checked={key === k.id}
                onClick={() => change({ keys: { ...choices.keys, [s.name]: k.id } })}
              />
            ))}
            {s.keys.length > 0 ? (
              <SettingsRow label="A new key" checked={key === null} onClick={() => change({ keys: { ...choices.keys, [s.name]: null } })} />
            ) : null}
            {key === null ? (
              <label className="st-row st-field-row pl-secret">
                <span className="st-lab">{s.set ? 'Replace' : 'Paste'}</span>
                <Input
                  type="password"
                  autoComplete="off"
                  placeholder={placeholder}
                  value={choices.typed[s.name] ?? ''}
                  onChange={(e) => change({ typed: { ...choices.typed, [s.name]: e.target.value } })}
                />
              </label>
            ) : null}
            {s.state === 'device-only' && key === null ? (
              <SettingsRow label="Not available in Tovrin Compute" meta="A secret from before plugin keys, on this device only" className="pl-warn" />
            ) : null}
          </SettingsGroup>
        );
      })}

      {sheet.adds.length > 0 ? (
        <SettingsGroup title="Adds">
          {sheet.adds.map((a) => (
            <SettingsRow key={a} label={a} leading={<KindGlyph kind={/button/.test(a) ? 'button' : /view/.test(a) ? 'view' : /tag/.test(a) ? 'tag' : 'plus'} />} />
          ))}
        </SettingsGroup>
      ) : null}

      <SettingsGroup title="Can">
        {sheet.items
          .filter((i) => i.kind !== 'secret')
          .map((i) => (
            <SettingsRow key={`${i.kind}:${i.title}`} label={i.title} meta={i.detail || undefined} className={i.warn ? 'pl-warn' : undefined} leading={<KindGlyph kind={i.kind} />} />
          ))}
        <SettingsRow label="Runs" meta={sheet.origin} leading={<KindGlyph kind="trust" />}>
          {sheet.trust === 'full' ? <SettingsTag tone="red">Full access</SettingsTag> : <SettingsTag tone="green">Sandboxed</SettingsTag>}
        </SettingsRow>
      </SettingsGroup>

      {sheet.computations.length > 0 ? (
        <SettingsGroup title="Does">
          {sheet.computations.map((c) => (
            <SettingsRow key={c.id} label={c.label} meta={`${c.words} · ${c.detail}`} className={c.kind === 'effect' ? 'pl-warn' : undefined} />
          ))}
        </SettingsGroup>
      ) : null}

      {sheet.sendsFrom ? (
        <SettingsGroup title="Sends from">
          {sheet.sendsFrom.choices.length === 0 ? (
            <SettingsRow label="No computer yet" />
          ) : (
            sheet.sendsFrom.choices.map((c) => (
              <SettingsRow key={c.id} label={c.name} checked={choices.computer === c.id} onClick={() => change({ computer: c.id })} />
            ))
          )}
        </SettingsGroup>
      ) : null}

      {sheet.agent ? (
        <SettingsGroup>
          <SettingsSwitchRow
            label="Make it your agent"
            meta="Holds this space's agent slot; may propose plugins"
            on={choices.agent}
            onChange={(on) => change({ agent: on })}
          />
        </SettingsGroup>
      ) : null}

      {sheet.later.length > 0 ? (
        <SettingsGroup title="May ask later">
          {sheet.later.map((l) => (
            <SettingsRow key={l.title} label={l.title} meta={l.detail || undefined} />
          ))}
        </SettingsGroup>
      ) : null}

      {sendError !== null ? (
        <p role="alert" className="st-error">
          {sendError}
        </p>
      ) : null}
      <div className="pl-foot">
        <Button onClick={onCancel} disabled={sending}>
          Cancel
        </Button>
        <Button variant="primary" onClick={onSend} disabled={sending || !canSubmit(sheet, choices)}>
          {primaryLabel(sheet, spaceName)}
        </Button>
      </div>
    </>
  );
}
