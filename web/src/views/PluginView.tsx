// The renderer of plugins' manifest views ("core.plugin-view"): the paragraphs that carry the plugin's fact, as a
// list or as cards, grouped by day or by a fact; a view with an input is a home page of its requests with the ask
// form, and each request has a page of the paragraphs the plugin answered it with.
import { useRef, useState, type FormEvent, type ReactNode } from 'react';
import { ArrowUp, MoreHorizontal, Pin } from 'lucide-react';
import * as api from '../api/endpoints';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { computeStore, useCompute } from '../compute/computeStore';
import { jobStanding } from '../compute/wording';
import type { CloudJob } from '../compute/types';
import { TrayGroup } from '../actions';
import { IconButton, Input } from '../shared/ui/controls';
import { Empty, ListSection, PageLayout } from '../shared/ui/lists';
import { Menu, MenuItem, MenuSeparator } from '../shared/ui/Popup';
import { cx } from '../shared/ui/classes';
import { Spinner } from '../shared/feedback/Spinner';
import { relativeTime, truncate } from '../lib/format';
import { errorMessage } from '../store/model/api';
import { registerRenderer, type RendererProps } from './registry';
import {
  asPluginViewModel,
  captionTime,
  fullTime,
  groupRows,
  type PluginAsk,
  type PluginViewModel,
  type PluginViewRow,
} from './pluginViewLogic';

interface Listed {
  id?: unknown;
  name?: unknown;
  runner?: { here?: unknown; line?: unknown } | null;
}

function listedPlugin(store: AppStore, id: string): Listed | null {
  const list = (store.plugins?.plugins ?? []) as Listed[];
  return list.find((p) => p?.id === id) ?? null;
}

/** How a request stands while it is open: its cloud job when it has one, else where the plugin runs. */
interface OpenStanding {
  text: string;
  kind: 'waiting' | 'working' | 'error';
  failed: boolean;
}

function openStanding(store: AppStore, plugin: string, ask: PluginAsk, jobs: readonly CloudJob[], online: boolean): OpenStanding {
  const job = jobs
    .filter((j) => j.kind === 'plugins' && j.pendingPlugin?.plugin === plugin && j.pendingPlugin?.ask === ask.id)
    .sort((a, b) => (b.createdAt ?? 0) - (a.createdAt ?? 0))[0];
  if (job) {
    const s = jobStanding(job, online);
    const failed = job.state === 'failed' || job.state === 'expired';
    return { text: s.text, kind: failed ? 'error' : s.tone === 'amber' ? 'waiting' : 'working', failed };
  }
  const runner = listedPlugin(store, plugin)?.runner;
  if (runner && runner.here === false && typeof runner.line === 'string') return { text: runner.line, kind: 'waiting', failed: false };
  return { text: 'Refreshing…', kind: 'working', failed: false };
}

function useJobs(): { jobs: readonly CloudJob[]; online: boolean } {
  const compute = useCompute();
  return { jobs: compute.view?.jobs ?? [], online: compute.view?.online ?? true };
}

function lensOf(plugin: string, view: string, request: string): string {
  return `${plugin}/${view}/${request}`;
}

function AskForm({ store, model }: { store: AppStore; model: PluginViewModel }) {
  const input = model.view.input!;
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const asked = text.trim();
    if (asked === '' || sending) return;
    setSending(true);
    try {
      const request = (await api.askPluginView(model.plugin, model.view.id, { text: asked })) as { id?: unknown } | null;
      setText('');
      computeStore.boost();
      await store.loadPlugins();
      if (typeof request?.id === 'string') store.go({ name: 'lens', type: lensOf(model.plugin, model.view.id, request.id) });
    } catch (err) {
      store.toast(errorMessage(err), 'error');
    } finally {
      setSending(false);
    }
  };
  return (
    <form className="pv-ask" role="search" onSubmit={(e) => void submit(e)}>
      <label htmlFor={`pv-ask-${model.view.id}`}>{input.label}</label>
      <div className="pv-ask-row">
        <Input
          id={`pv-ask-${model.view.id}`}
          type="search"
          value={text}
          placeholder={input.placeholder ?? input.label}
          onChange={(e) => setText(e.currentTarget.value)}
        />
        <IconButton type="submit" label="Ask" variant="primary" disabled={sending || text.trim() === ''}>
          {sending ? <Spinner size={16} /> : <ArrowUp size={16} aria-hidden="true" />}
        </IconButton>
      </div>
    </form>
  );
}

function RequestRow({ store, model, ask, jobs, online }: { store: AppStore; model: PluginViewModel; ask: PluginAsk; jobs: readonly CloudJob[]; online: boolean }) {
  const more = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const lens = lensOf(model.plugin, model.view.id, ask.id);
  const pinned = useStore((s) => s.isPinned(lens), store);
  let status: ReactNode;
  if (ask.error) status = <span className="pv-ask-status error">{ask.error}</span>;
  else if (ask.done === null) {
    const s = openStanding(store, model.plugin, ask, jobs, online);
    status = <span className={cx('pv-ask-status', s.kind !== 'working' && s.kind)}>{s.text}</span>;
  } else status = <span className="pv-ask-status">{`Refreshed ${relativeTime(ask.done)}`}</span>;
  const forget = async () => {
    setOpen(false);
    try {
      if (store.isPinned(lens)) store.togglePin(lens);
      await api.deletePluginAsk(model.plugin, ask.id);
      await store.loadPlugins();
      await store.reloadView();
    } catch (err) {
      store.toast(errorMessage(err), 'error');
    }
  };
  return (
    <div className="pv-request">
      <button type="button" className="pv-request-open" onClick={() => store.go({ name: 'lens', type: lens })}>
        <span className="pv-request-text">{ask.text}</span>
        <span className="pv-request-caption">
          {pinned ? <Pin size={12} aria-label="Pinned" /> : null}
          {status}
        </span>
      </button>
      <IconButton ref={more} label={`More for ${ask.text}`} title="More" variant="ghost" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <MoreHorizontal size={16} aria-hidden="true" />
      </IconButton>
      {open ? (
        <Menu label={`${ask.text} options`} anchor={more.current} onClose={() => setOpen(false)} align="end" role="menu">
          <MenuItem
            onClick={() => {
              setOpen(false);
              store.togglePin(lens);
            }}
          >
            {pinned ? 'Unpin' : 'Pin'}
          </MenuItem>
          <MenuSeparator />
          <MenuItem danger onClick={() => void forget()}>
            Forget this feed
          </MenuItem>
        </Menu>
      ) : null}
    </div>
  );
}

function Caption({ row }: { row: PluginViewRow }) {
  return (
    <span className="pv-caption">
      {row.noteTitle !== '' ? <span className="pv-note">{truncate(row.noteTitle, 80)}</span> : null}
      <time className="pv-time" title={fullTime(row.at)}>
        {captionTime(row.at)}
      </time>
    </span>
  );
}

function Rows({ props, model }: { props: RendererProps; model: PluginViewModel }) {
  const { store } = props;
  const request = model.request ? { plugin: model.plugin, id: model.request.id } : null;
  const groups = groupRows(model.rows, model.view.group);
  if (model.view.layout === 'cards') {
    return (
      <>
        {groups.map((g) => (
          <section key={g.key} className="pv-group" aria-label={g.label ?? undefined}>
            {g.label !== null ? <h2 className="pv-group-label">{g.label}</h2> : null}
            <div className="pv-cards">
              {g.rows.map((row) => (
                <article key={row.block} className="pv-card" data-block={row.block}>
                  <div className="pv-card-head">
                    <Caption row={row} />
                    <TrayGroup store={store} blockId={row.block} place="row" request={request} />
                  </div>
                  <button type="button" className="pv-text" onClick={() => props.openBlock(row.block)}>
                    {row.text.trim() === '' ? 'Empty paragraph' : truncate(row.text, 900)}
                  </button>
                  {row.reason ? <p className="pv-reason">{row.reason}</p> : null}
                </article>
              ))}
            </div>
          </section>
        ))}
      </>
    );
  }
  const list = (rows: PluginViewRow[]) =>
    rows.map((row) => (
      <div key={row.block} className="pv-row" data-block={row.block}>
        <button type="button" className="pv-text" onClick={() => props.openBlock(row.block)}>
          <Caption row={row} />
          <span className="pv-row-text">{truncate(row.text, 600)}</span>
        </button>
        {row.reason ? <p className="pv-reason">{row.reason}</p> : null}
        <TrayGroup store={store} blockId={row.block} place="row" request={request} />
      </div>
    ));
  return (
    <>
      {groups.map((g) =>
        g.label !== null ? (
          <ListSection key={g.key} label={g.label} sticky>
            {list(g.rows)}
          </ListSection>
        ) : (
          <div key={g.key} className="pv-list">
            {list(g.rows)}
          </div>
        ),
      )}
    </>
  );
}

function SkeletonCards() {
  return (
    <div className="pv-cards" role="status" aria-label="Loading">
      {[0, 1, 2].map((i) => (
        <div key={i} className="pv-card pv-card-skeleton" />
      ))}
    </div>
  );
}

export function PluginView(props: RendererProps) {
  const { store, toolbar } = props;
  useStore((s) => s.plugins, store);
  const { jobs, online } = useJobs();
  const model = asPluginViewModel(props.model);
  if (!model) {
    return (
      <PageLayout column="wide" title={props.spec.title} toolbar={toolbar} className="pv-page">
        <Empty>This view sent nothing to show</Empty>
      </PageLayout>
    );
  }
  const { view, request } = model;

  if (view.input && !request) {
    return (
      <PageLayout column="wide" title={view.label} toolbar={toolbar} className="pv-page pv-home">
        <AskForm store={store} model={model} />
        {model.asks.length > 0 ? (
          <div className="pv-requests">
            {model.asks.map((a) => (
              <RequestRow key={a.id} store={store} model={model} ask={a} jobs={jobs} online={online} />
            ))}
          </div>
        ) : (
          <Empty>{view.empty ?? 'Nothing asked yet'}</Empty>
        )}
      </PageLayout>
    );
  }

  const standing = request && request.done === null ? openStanding(store, model.plugin, request, jobs, online) : null;
  const lines: ReactNode[] = [];
  if (standing) lines.push(<p key="open" className={cx('pv-status', standing.kind)}>{standing.text}</p>);
  if (request?.error) {
    lines.push(
      <p key="error" className="pv-status error" role="alert">
        {request.error}
      </p>,
    );
  }
  if (model.plain) lines.push(<p key="plain" className="pv-status plain">Plain matches, without AI</p>);
  let body: ReactNode;
  if (model.rows.length > 0) body = <Rows props={props} model={model} />;
  else if (standing && !standing.failed) body = <SkeletonCards />;
  else if (!standing?.failed) body = <Empty>{view.empty ?? 'Nothing here yet'}</Empty>;
  return (
    <PageLayout
      column="wide"
      title={request ? request.text : view.label}
      count={request ? undefined : model.rows.length}
      toolbar={toolbar}
      className={cx('pv-page', `pv-${view.layout}`)}
    >
      {lines}
      {body}
    </PageLayout>
  );
}

registerRenderer('core.plugin-view', PluginView);
