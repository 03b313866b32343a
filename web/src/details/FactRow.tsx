// One fact in the details: its label and value, how sure and who said it; opened, what the person can do about it.
import { MoreHorizontal } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { Button, IconButton, Input, Tag } from '../shared/ui/controls';
import { Menu, MenuItem } from '../shared/ui/Popup';
import { cx } from '../shared/ui/classes';
import { relativeTime, truncate } from '../lib/format';
import { useSpaceStatus } from '../data/spaceStatus';
import { pluginsRoute } from '../router/route';
import type { AppStore } from '../store/appStore';
import { attributeLabel, isYours, valueText, whoLong, type AttributeDef, type Fact } from '../lib/factDisplay';
import { valueContext } from '../facts/FactTags';
import { factActions, UNSURE_BELOW, type FactAction } from './detailsLogic';

export interface FactRowProps {
  store: AppStore;
  fact: Fact;
  attr: AttributeDef;
  /** The writer's name as the facts answer and the derived data give it. */
  who: string;
  /** The listed plugin that wrote it, when the writer is a plugin. */
  plugin: { id: string; name: string } | null;
}

function FactForm({
  store,
  fact,
  attr,
  action,
  done,
}: {
  store: AppStore;
  fact: Fact;
  attr: AttributeDef;
  action: Extract<FactAction, { kind: 'form' }>;
  done: () => void;
}) {
  const [text, setText] = useState(action.prefill);
  const [busy, setBusy] = useState(false);
  const label = attributeLabel(attr);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || text.trim() === '') return;
    setBusy(true);
    const value = action.input === 'number' ? Number(text) : text.trim();
    const ok = await store.setFact(fact.entity, attr.ident, value, 'Changed');
    setBusy(false);
    if (ok) done();
  };
  return (
    <form className="detail-fact-form" onSubmit={(e) => void submit(e)}>
      <Input
        type={action.input}
        aria-label={`Your ${label}`}
        value={text}
        autoFocus
        onChange={(e) => setText(e.currentTarget.value)}
      />
      <Button type="submit" variant="primary" disabled={busy || text.trim() === ''}>
        Set
      </Button>
      <Button variant="ghost" onClick={done}>
        Cancel
      </Button>
    </form>
  );
}

function PluginMenu({ store, label, who, plugin }: { store: AppStore; label: string; who: string; plugin: { id: string } }) {
  const space = useSpaceStatus().current;
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  if (!space) return null;
  return (
    <>
      <IconButton
        ref={anchor}
        variant="ghost"
        className="detail-fact-more"
        label={`More about ${label}`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <MoreHorizontal size={14} aria-hidden="true" />
      </IconButton>
      {open ? (
        <Menu label={`${label} actions`} anchor={anchor.current} onClose={() => setOpen(false)} align="end">
          <MenuItem
            onClick={() => {
              setOpen(false);
              store.go(pluginsRoute('space', plugin.id));
            }}
          >
            {`${who} in ${space.name}`}
          </MenuItem>
        </Menu>
      ) : null}
    </>
  );
}

/** The space's AI privacy chip, beside facts the system's own AI found while the space's AI is on. */
function AiChip() {
  const ai = useSpaceStatus().ai;
  return ai?.on ? <Tag className="detail-fact-ai">{ai.chip.label}</Tag> : null;
}

export function FactRow({ store, fact, attr, who, plugin }: FactRowProps) {
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState(false);
  const yours = isYours(fact.source);
  const label = attributeLabel(attr);
  const value = attr.valueType === 'bool' && typeof fact.value === 'boolean' ? (fact.value ? 'Yes' : 'No') : valueText(attr, fact, valueContext(store));
  const unsure = !yours && typeof fact.confidence === 'number' && fact.confidence < UNSURE_BELOW;
  const actions = factActions(fact, attr, { yours, blockExists: (id) => store.blocks.has(id) });

  const act = (action: FactAction) => {
    switch (action.kind) {
      case 'set':
        void store.setFact(fact.entity, attr.ident, action.value, action.toast);
        return;
      case 'form':
        setForm(true);
        return;
      case 'open':
        void store.openConversationBlock(action.id);
        return;
      case 'ask':
        void store.askAgain(action.computation, fact.entity, who);
        return;
    }
  };

  return (
    <div className={cx('detail-fact', yours ? 'yours' : 'found')}>
      <div className="detail-fact-line">
        <button
          type="button"
          className="detail-fact-head"
          aria-expanded={open}
          title={typeof fact.createdAt === 'number' ? relativeTime(fact.createdAt) : undefined}
          onClick={() => setOpen(!open)}
        >
          <span className="detail-fact-label">{label}</span>
          <span className="detail-fact-value">{value === '' ? '—' : value}</span>
          {unsure ? <Tag tone="warning">{`${Math.round((fact.confidence as number) * 100)}% sure`}</Tag> : null}
        </button>
        {plugin ? <PluginMenu store={store} label={label} who={who} plugin={plugin} /> : null}
      </div>
      {!yours ? (
        <div className="detail-fact-who">
          {whoLong(who)}
          {fact.anchor?.quote ? ` · from “${truncate(fact.anchor.quote, 30)}”` : ''}
          {who === 'Tovrin' ? <AiChip /> : null}
        </div>
      ) : null}
      {open ? (
        form ? (
          <FactForm
            store={store}
            fact={fact}
            attr={attr}
            action={actions.find((a): a is Extract<FactAction, { kind: 'form' }> => a.kind === 'form')!}
            done={() => setForm(false)}
          />
        ) : (
          <div className="detail-fact-actions">
            {actions.map((a) => (
              <Button key={a.label} variant="ghost" title={a.title} onClick={() => act(a)}>
                {a.label}
              </Button>
            ))}
          </div>
        )
      ) : null}
    </div>
  );
}
