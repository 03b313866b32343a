// The inbox page "Replies & mentions": the plugins' replies and their mentions of the person, the default
// assistant, device alerts, marking read and muting.
import { useEffect, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { Button, Select } from '../shared/ui';
import type { AppStore } from '../store/appStore';
import { errorMessage } from '../store/model/api';
import type { Notice } from '../store/slices/inbox';
import { readKey, writeKey } from '../lib/storage';
import { useStore } from '../store/useStore';
import { defaultAssistant, NOTICE_TEXT_LIMIT, noticeHead, pluginName, showsUnread } from './mentionLogic';
import { mentionPluginsOf } from './Mentions';

export const ALERTS_KEY = 'tovrin.inbox.alerts';
export const ALLOW_ALERTS_FIRST = 'Allow notifications on this device first.';

async function preference(store: AppStore, body: Record<string, unknown>): Promise<boolean> {
  try {
    await endpoints.postConversationPreferences(body);
    return true;
  } catch (e) {
    store.toast(errorMessage(e), 'error');
    return false;
  }
}

function DeviceAlerts({ store }: { store: AppStore }) {
  const [on, setOn] = useState(readKey(ALERTS_KEY) === 'on');
  const [busy, setBusy] = useState(false);
  const toggle = async () => {
    if (on) {
      writeKey(ALERTS_KEY, 'off');
      setOn(false);
      return;
    }
    setBusy(true);
    let enabled = false;
    try {
      const { notificationService } = await import('../notifications/notificationService');
      enabled = (await notificationService().enable('reply')).enabled === true;
    } catch {
      enabled = false;
    }
    setBusy(false);
    if (!enabled) {
      store.toast(ALLOW_ALERTS_FIRST, 'error');
      return;
    }
    writeKey(ALERTS_KEY, 'on');
    setOn(true);
  };
  return (
    <Button variant="secondary" aria-pressed={on} disabled={busy} onClick={() => void toggle()}>
      {on ? 'Device alerts on' : 'Device alerts off'}
    </Button>
  );
}

function NoticeItem({ store, notice, muted }: { store: AppStore; notice: Notice; muted: boolean }) {
  const plugins = useStore((s) => s.plugins, store);
  const conversations = useStore((s) => s.conversations, store);
  const blockText = useStore((s) => s.blocks.get(String(notice.block))?.text, store);
  const sourceKnown = useStore((s) => typeof notice.source === 'string' && s.blocks.has(notice.source), store);
  const name = pluginName(plugins, notice.plugin);
  const open = async () => {
    await preference(store, { kind: 'read', plugin: notice.plugin, id: notice.id });
    void store.loadInbox();
    await store.openConversationBlock(String(notice.block));
  };
  const mute = async () => {
    if (await preference(store, { kind: 'mute', plugin: notice.plugin, value: !muted })) await store.loadInbox();
  };
  return (
    <li className="mention-notice">
      <button type="button" className="mention-notice-open" onClick={() => void open()}>
        {showsUnread(notice, conversations) ? <span className="mention-unread">● </span> : null}
        <span className="mention-who">{noticeHead(notice, name)}</span>
        <span className="mention-text">{(blockText ?? '').slice(0, NOTICE_TEXT_LIMIT)}</span>
      </button>
      <div className="mention-notice-actions">
        {sourceKnown ? (
          <Button variant="link" onClick={() => void store.openConversationBlock(String(notice.source))}>
            Original paragraph
          </Button>
        ) : null}
        <Button variant="link" onClick={() => void mute()}>
          {muted ? `Unmute ${name}` : `Mute ${name}`}
        </Button>
      </div>
    </li>
  );
}

export function InboxPage({ store }: { store: AppStore }) {
  const conversations = useStore((s) => s.conversations, store);
  useStore((s) => s.plugins, store);
  useStore((s) => s.pluginStates, store);
  useEffect(() => {
    void store.loadInbox();
  }, [store]);
  const plugins = mentionPluginsOf(store);
  const assistant = defaultAssistant(plugins, conversations.assistant);
  const choose = async (id: string) => {
    if (await preference(store, { kind: 'default', plugin: id })) await store.loadInbox();
  };
  return (
    <div className="page page-reading conversation-inbox">
      <h1>Replies &amp; mentions</h1>
      <div className="mention-controls">
        {plugins.length > 0 ? (
          <label className="mention-assistant">
            {'Default assistant '}
            <Select value={assistant?.id ?? ''} onChange={(e) => void choose(e.target.value)}>
              {assistant ? null : (
                <option value="" disabled>
                  Choose a plugin
                </option>
              )}
              {plugins.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </Select>
          </label>
        ) : null}
        <DeviceAlerts store={store} />
      </div>
      {conversations.notices.length === 0 ? (
        <p className="mention-empty">No replies or mentions yet.</p>
      ) : (
        <ul className="mention-notices">
          {conversations.notices.map((n) => (
            <NoticeItem
              key={`${n.plugin}:${n.id}:${String(n.block)}`}
              store={store}
              notice={n}
              muted={conversations.muted.includes(n.plugin)}
            />
          ))}
        </ul>
      )}
    </div>
  );
}
