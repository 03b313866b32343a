// Mentions inside a paragraph: the "@" picker while editing, the ask form under the line, and the status line of
// each open request.
import { useEffect, useId, useRef, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { errorMessage } from '../store/model/api';
import { registerEditorSlots, useSelect, type AskSlotProps, type LineSlotProps, type MentionSlotProps } from '../editor';
import { Button, Input } from '../shared/ui';
import type { AppStore, Notice } from '../store/appStore';
import { useStore } from '../store/useStore';
import {
  applyPick,
  defaultAssistant,
  mentionOptions,
  mentionPlugins,
  mentionQuery,
  newRequestId,
  type MentionPlugin,
} from './mentionLogic';
import './inbox.css';

const MAX_QUESTION = 8000;

export function mentionPluginsOf(store: AppStore): MentionPlugin[] {
  return mentionPlugins(store.plugins, (id) => store.isPluginEnabled(id));
}

function MentionPicker({ store, block, text, caret, register, replace, openAsk }: MentionSlotProps) {
  const plugins = useStore((s) => s.plugins, store);
  // Which of them are on in this space.
  useStore((s) => s.pluginStates, store);
  const query = mentionQuery(text, caret);
  const options = query === null ? [] : mentionOptions(mentionPluginsOf(store), query);
  const [highlight, setHighlight] = useState(0);
  const [closedFor, setClosedFor] = useState<string | null>(null);
  const listId = useId();
  const key = `${text}\u0000${caret}`;
  const open = options.length > 0 && closedFor !== key;
  void plugins;

  // Every change of the text or caret starts again at the first option.
  useEffect(() => {
    setHighlight(0);
  }, [key]);

  const pick = (option: MentionPlugin) => {
    const next = applyPick(text, caret, option.name);
    replace(next.text, next.caret);
    store.stopEditing(block.id);
    openAsk({ plugin: option.plugin, question: next.question });
  };

  const current = Math.min(highlight, options.length - 1);
  useEffect(() => {
    if (!open) {
      register(null);
      return;
    }
    register({
      onKey: (k) => {
        if (k === 'Escape') setClosedFor(key);
        else if (k === 'ArrowDown') setHighlight((current + 1) % options.length);
        else if (k === 'ArrowUp') setHighlight((current - 1 + options.length) % options.length);
        else pick(options[Math.max(0, current)]);
        return true;
      },
    });
    return () => register(null);
  });

  // The text area points at the list and names the highlighted option.
  useEffect(() => {
    const area = document.querySelector<HTMLTextAreaElement>(`textarea[data-block-id="${CSS.escape(block.id)}"]`);
    if (!area) return;
    if (open) {
      area.setAttribute('aria-controls', listId);
      area.setAttribute('aria-autocomplete', 'list');
      area.setAttribute('aria-activedescendant', `${listId}-${current}`);
    } else {
      area.removeAttribute('aria-controls');
      area.removeAttribute('aria-autocomplete');
      area.removeAttribute('aria-activedescendant');
    }
  });

  if (!open) return null;
  return (
    <div className="mention-options" role="listbox" id={listId} aria-label="Mention a plugin">
      {options.map((o, i) => (
        <div
          key={o.id}
          id={`${listId}-${i}`}
          role="option"
          aria-selected={i === current}
          className={i === current ? 'mention-option active' : 'mention-option'}
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => pick(o)}
        >
          <span className="mention-name">{o.name}</span>
          <small className="mention-id">{o.id}</small>
        </div>
      ))}
    </div>
  );
}

function nameOf(plugin: unknown): string {
  const p = plugin as { id?: unknown; name?: unknown } | null;
  if (typeof p?.name === 'string' && p.name !== '') return p.name;
  return typeof p?.id === 'string' ? p.id : '';
}

function AskForm({ store, block, ask, close }: AskSlotProps) {
  const name = nameOf(ask.plugin);
  const pluginId = String((ask.plugin as { id?: unknown } | null)?.id ?? '');
  const [question, setQuestion] = useState(ask.question);
  const [sending, setSending] = useState(false);
  const request = useRef(newRequestId());
  const inputId = useId();
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  const send = async () => {
    setSending(true);
    try {
      await store.saveNow();
      await endpoints.mentionPlugin(pluginId, {
        block: block.id,
        text: store.blocks.get(block.id)?.text ?? block.text,
        question,
        request: request.current,
        retry: false,
      });
    } catch (e) {
      store.toast(errorMessage(e), 'error');
      setSending(false);
      return;
    }
    await store.loadPlugins();
    close();
  };

  return (
    <form
      className="mention-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (!sending && question.trim() !== '') void send();
      }}
    >
      <label htmlFor={inputId}>{`Ask ${name}`}</label>
      <Input
        id={inputId}
        ref={input}
        value={question}
        maxLength={MAX_QUESTION}
        onChange={(e) => {
          setQuestion(e.target.value);
          request.current = newRequestId();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') close();
        }}
      />
      <p className="mention-note">{`This shares the paragraph and your question with ${name}.`}</p>
      <div className="mention-buttons">
        <Button type="submit" variant="primary" disabled={sending || question.trim() === ''}>
          {sending ? 'Sending…' : 'Ask'}
        </Button>
        <Button type="button" variant="ghost" onClick={close}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

const NO_NOTICES: Notice[] = [];

function MentionStatus({ store, block }: LineSlotProps) {
  // Drawn on every line of a note: re-rendered only when its requests, or the notices they show, change.
  const [requests, notices] = useSelect(store, (s) => {
    const asked = s.mentionRequests.get(block.id);
    return [asked, asked ? s.conversations.notices : NO_NOTICES] as const;
  });
  if (!requests || requests.length === 0) return null;
  return (
    <>
      {requests.map((r) => {
        const ask = r.ask as { id?: unknown; text?: unknown; done?: unknown; error?: unknown } | null;
        const id = typeof ask?.id === 'string' ? ask.id : '';
        const error = typeof ask?.error === 'string' && ask.error !== '' ? ask.error : null;
        const state = error ?? (ask?.done == null ? 'Waiting for runner' : 'Done');
        const tagged = notices.filter((n) => n.plugin === r.pluginId && n.id === id && n.kind === 'tag');
        const retry = async () => {
          try {
            await endpoints.mentionPlugin(r.pluginId, {
              block: block.id,
              text: store.blocks.get(block.id)?.text ?? block.text,
              question: typeof ask?.text === 'string' ? ask.text : '',
              request: id,
              retry: true,
            });
          } catch (e) {
            store.toast(errorMessage(e), 'error');
            return;
          }
          await store.loadPlugins();
        };
        return (
          <div key={`${r.pluginId}:${id}`} className={error ? 'mention-status error' : 'mention-status'}>
            <span>{`${nameOf(r.plugin)} · ${state}`}</span>
            {tagged.map((n) => (
              <Button key={String(n.block)} variant="link" onClick={() => void store.openConversationBlock(String(n.block))}>
                Open tagged paragraph
              </Button>
            ))}
            {error ? (
              <Button variant="link" onClick={() => void retry()}>
                Try again
              </Button>
            ) : null}
          </div>
        );
      })}
    </>
  );
}

registerEditorSlots({
  mentionPicker: MentionPicker,
  mentionMayShow: (text, caret) => mentionQuery(text, caret) !== null,
  askForm: AskForm,
  mentionStatus: MentionStatus,
  defaultAssistant: (store) => defaultAssistant(mentionPluginsOf(store), store.conversations.assistant)?.plugin ?? null,
});
