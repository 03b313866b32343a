// "Developer" (route "system"): the inside view of the notes model for plugin authors, one tab each for the declared
// types, the attributes, the computations with their controls, model usage, the event log, schema migrations and
// the views. Shown only while developer mode is on; otherwise the route leads to the developer settings.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import * as api from '../api/endpoints';
import { useDeveloperMode } from '../data/developer';
import { useTickData } from '../data/useTickData';
import { routeHash, type SystemTab } from '../router/route';
import { DEVELOPER_TABS } from '../settings/settingsRouter';
import { relativeTime, truncate } from '../lib/format';
import { SettingsPage } from '../shared/settings';
import { Button, SegmentedControl, Select, Tag } from '../shared/ui/controls';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { listedViews } from '../views/registry';
import {
  EVENT_KINDS,
  EVENT_PAGE,
  IMPACT_TONES,
  WRITE_MEANINGS,
  aiWords,
  attentionWords,
  attributesByOwner,
  computationStatus,
  conditionWords,
  countWords,
  dependentsWords,
  eventOnWords,
  eventTitle,
  eventValueWords,
  everyWords,
  fromWords,
  lineageWords,
  opInferred,
  opWords,
  originChoices,
  ownBlocksWords,
  runsWords,
  secondsWords,
  usageGroups,
  valueWords,
  whoWords,
  withNewest,
  withOlder,
  type AttributeInfo,
  type ComputationInfo,
  type EventLog,
  type MigrationInfo,
  type SystemEvent,
  type TypeInfo,
  type UsageAnswer,
} from './systemWords';
import './system.css';

const DEVELOPER_SETTINGS = { name: 'settings' as const, path: ['developer'] };
// How long after a control finished its row is read again.
const REFETCH_MS = 600;

const asList = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function SystemPage({ store }: { store: AppStore }) {
  const route = useStore((s) => s.route, store);
  const developer = useDeveloperMode();
  useEffect(() => {
    if (!developer) store.replace(DEVELOPER_SETTINGS);
  }, [developer, store]);
  if (!developer || route.name !== 'system') return null;
  const tab = route.tab;
  return (
    <SettingsPage title="Developer" wide back={{ label: 'Developer', path: ['developer'] }} className="sys-page">
      <div className="sys-tabs-scroll">
        <SegmentedControl
          className="st-tabs"
          label="Developer tools"
          value={tab}
          options={DEVELOPER_TABS}
          onChange={(next) => store.go({ name: 'system', tab: next }, false, 'tab')}
        />
      </div>
      <div className="sys-tab" key={tab} role="tabpanel" aria-label={DEVELOPER_TABS.find((t) => t.id === tab)?.label}>
        <TabContent store={store} tab={tab} />
      </div>
    </SettingsPage>
  );
}

function TabContent({ store, tab }: { store: AppStore; tab: SystemTab }) {
  switch (tab) {
    case 'types':
      return <TypesTab store={store} />;
    case 'attributes':
      return <AttributesTab store={store} />;
    case 'computations':
      return <ComputationsTab store={store} />;
    case 'usage':
      return <UsageTab store={store} />;
    case 'events':
      return <EventsTab store={store} />;
    case 'migrations':
      return <MigrationsTab store={store} />;
    case 'views':
      return <ViewsTab store={store} />;
  }
}

// A tab's answer: "Loading" until it comes, "Couldn't load this: …" when it fails.
function Loaded<T>({ data, error, children }: { data: T | null; error: string | null; children: (data: T) => ReactNode }) {
  if (error !== null && data === null) return <p className="sys-error">{`Couldn't load this: ${error}`}</p>;
  if (data === null) return <p className="sys-meta">Loading</p>;
  return <>{children(data)}</>;
}

function Table({ head, children, className }: { head: string[]; children: ReactNode; className?: string }) {
  return (
    <table className={`sys-table ${className ?? ''}`}>
      <thead>
        <tr>
          {head.map((h, i) => (
            <th key={i}>{h}</th>
          ))}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

const hashLink = (store: AppStore, route: Parameters<AppStore['go']>[0]) => ({
  href: routeHash(route),
  onClick: (e: React.MouseEvent) => {
    e.preventDefault();
    store.go(route);
  },
});

// ---------------------------------------------------------------- types

function TypesTab({ store }: { store: AppStore }) {
  const { data, error } = useTickData(store, async () => asList<TypeInfo>(await api.getTypes()), []);
  return (
    <Loaded data={data} error={error}>
      {(types) =>
        types.length === 0 ? (
          <p className="sys-meta">No plugin declares a type yet</p>
        ) : (
          types.map((t) => <TypeCard key={t.id} store={store} type={t} />)
        )
      }
    </Loaded>
  );
}

export function TypeCard({ store, type: t }: { store: AppStore; type: TypeInfo }) {
  const membership = t.membership?.attribute ? ` · set ${t.membership.attribute}` : '';
  const owner = t.owner ? ` · ${t.owner}` : '';
  return (
    <section className="sys-card" aria-label={t.label ?? t.id}>
      <header className="sys-card-head">
        <h3>
          {t.label ?? t.id} <code>{t.id}</code>
        </h3>
        <Button variant="ghost" title="Every instance, as a table" onClick={() => store.go({ name: 'lens', type: `type:${t.id}` })}>
          {' Open'}
        </Button>
      </header>
      <p className="sys-meta">{`${fromWords(t.from)} where ${conditionWords(t.where)}${membership}${owner}`}</p>
      <Table head={['Field', 'Reads', 'Writes back']}>
        {(t.fields ?? []).map((f) => (
          <tr key={f.name}>
            <td>
              {f.name} {t.title === f.name ? <Tag>title</Tag> : null}
            </td>
            <td>{lineageWords(f.lineage)}</td>
            <td>
              {f.write ? (
                <Tag tone={f.write === 'read-only' ? 'neutral' : 'accent'} title={WRITE_MEANINGS[f.write]}>
                  {f.write}
                </Tag>
              ) : null}
            </td>
          </tr>
        ))}
      </Table>
      <p className="sys-meta">{dependentsWords(t.dependents)}</p>
    </section>
  );
}

// ---------------------------------------------------------------- attributes

function AttributesTab({ store }: { store: AppStore }) {
  const { data, error } = useTickData(store, async () => asList<AttributeInfo>(await api.getSystemAttributes()), []);
  return (
    <Loaded data={data} error={error}>
      {(list) =>
        attributesByOwner(list).map((group) => (
          <section key={group.owner} className="sys-section">
            <h3 className="st-gh">{group.title}</h3>
            <Table head={['Attribute', 'Value', 'Live', 'Same meaning as']}>
              {group.items.map((a) => (
                <tr key={a.ident}>
                  <td>
                    {a.label ?? a.ident} <code>{a.ident}</code>
                    {a.aliases && a.aliases.length > 0 ? ` · was ${a.aliases.join(', ')}` : ''}
                  </td>
                  <td>{valueWords(a)}</td>
                  <td>
                    <a className={(a.live ?? 0) === 0 ? 'sys-faint' : undefined} {...hashLink(store, { name: 'search', q: `attr:${a.ident}` })}>
                      {a.live ?? 0}
                    </a>
                  </td>
                  <td>
                    {a.aligned && a.aligned.length > 0
                      ? a.aligned.map((al) => (
                          <div key={`${al.to}:${al.owner}`}>
                            <code>{al.to}</code> {`(${al.match ?? 'exact'}, by ${al.owner ?? ''})`}
                          </div>
                        ))
                      : '—'}
                  </td>
                </tr>
              ))}
            </Table>
          </section>
        ))
      }
    </Loaded>
  );
}

// ---------------------------------------------------------------- computations

function ComputationsTab({ store }: { store: AppStore }) {
  const { data, error, reload } = useTickData(store, async () => asList<ComputationInfo>(await api.getComputations()), []);
  return (
    <Loaded data={data} error={error}>
      {(list) =>
        list.length === 0 ? (
          <p className="sys-meta">No computations registered</p>
        ) : (
          <Table head={['Computation', 'Runs on', 'Writes', 'Status', '']} className="sys-computations">
            {list.map((c) => (
              <ComputationRow key={c.id} store={store} c={c} reload={reload} />
            ))}
          </Table>
        )
      }
    </Loaded>
  );
}

function ComputationRow({ store, c, reload }: { store: AppStore; c: ComputationInfo; reload: () => void }) {
  const [busy, setBusy] = useState(false);
  const control = async (call: () => Promise<unknown>, success: string) => {
    setBusy(true);
    try {
      await call();
      store.toast(success, 'success');
    } catch (e) {
      store.toast(errorMessage(e), 'error');
    } finally {
      setBusy(false);
      setTimeout(reload, REFETCH_MS);
    }
  };
  const toggleCache = async () => {
    try {
      await api.computationCache(c.id, { on: !(c.ai?.cache ?? true) });
    } catch (e) {
      store.toast(errorMessage(e), 'error');
    }
    reload();
  };
  const status = computationStatus(c);
  const every = everyWords(c.every);
  const own = ownBlocksWords(c.blocks);
  const ai = aiWords(c.ai);
  const cacheOn = c.ai?.cache ?? true;
  return (
    <tr aria-label={c.label ?? c.id}>
      <td>
        <div>{c.label ?? c.id}</div>
        <div className="sys-meta">
          <code>{`${c.id} v${String(c.version ?? '')}`}</code>
        </div>
        {c.interest ? <div className="sys-meta">{`For ${c.interest}`}</div> : null}
      </td>
      <td>
        {(c.on ?? []).map((on) => (
          <div key={on}>
            <code>{on}</code>
          </div>
        ))}
        {every ? <div>{every}</div> : null}
      </td>
      <td>
        <div>{c.writes && c.writes.length > 0 ? c.writes.join(', ') : '—'}</div>
        {own ? (
          <div className="sys-meta" title="Blocks of its own: it changes only those, and none you've edited">
            {own}
          </div>
        ) : null}
      </td>
      <td>
        <Tag tone={status.tone}>{status.text}</Tag>
        <div className="sys-meta">{runsWords(c)}</div>
        {c.callsPerDay ? <div className="sys-meta">{`${c.callsToday ?? 0}/${c.callsPerDay} AI calls today`}</div> : null}
        {c.routed ? (
          <div className="sys-meta" title={`Interest: ${c.interest ?? ''}`}>
            {`Router: ${c.routed.relevant} of ${c.routed.considered} passed today`}
          </div>
        ) : null}
        {ai ? (
          <div className="sys-meta" title="Model calls today, answers from the cache today, and answers held">
            {ai}
          </div>
        ) : null}
        {c.lastRunAt ? <div className="sys-meta">{`ran ${relativeTime(c.lastRunAt)}`}</div> : null}
        {c.lastWroteAt ? (
          <div className="sys-meta">
            <a title="See its writes in the event log" {...hashLink(store, { name: 'system', tab: 'events' })}>
              {`changed something ${relativeTime(c.lastWroteAt)}`}
            </a>
          </div>
        ) : null}
        {c.lastError ? <div className="sys-error">{truncate(c.lastError, 80)}</div> : null}
      </td>
      <td className="sys-controls">
        <Button variant="secondary" disabled={busy} title="Run on whatever is queued" onClick={() => void control(() => api.runComputation(c.id, { force: false }), 'Running now')}>
          Run
        </Button>
        <Button
          variant="secondary"
          disabled={busy}
          title="Forget what it remembered and run on everything again"
          onClick={() => void control(() => api.runComputation(c.id, { force: true }), 'Re-running on everything')}
        >
          Re-run all
        </Button>
        <Button
          variant="secondary"
          disabled={busy}
          title="Forget its remembered and cached model answers and ask again about everything; earlier answers stay in history"
          onClick={() => void control(() => api.askComputationAgain(c.id, {}), 'Asking again about everything')}
        >
          Ask again
        </Button>
        <Button
          variant="ghost"
          title={cacheOn ? "Answers are cached: the same question isn't asked twice" : 'Every request goes to the model'}
          onClick={() => void toggleCache()}
        >
          {cacheOn ? 'Cache on' : 'Cache off'}
        </Button>
      </td>
    </tr>
  );
}

// ---------------------------------------------------------------- usage

const PERIODS = [
  { id: '1', label: 'Today' },
  { id: '7', label: 'Last 7 days' },
  { id: '30', label: 'Last 30 days' },
] as const;

function UsageTab({ store }: { store: AppStore }) {
  const [days, setDays] = useState<'1' | '7' | '30'>('7');
  const { data, error } = useTickData(store, async () => (await api.getUsage(Number(days))) as UsageAnswer, [days]);
  return (
    <>
      <SegmentedControl label="Period" role="group" value={days} options={PERIODS} onChange={setDays} />
      <Loaded data={data} error={error}>
        {(usage) => <Usage usage={usage} />}
      </Loaded>
    </>
  );
}

function Usage({ usage }: { usage: UsageAnswer }) {
  const rows = usage.rows ?? [];
  const sum = (pick: (r: UsageAnswer['rows'][number]) => number) => rows.reduce((n, r) => n + pick(r), 0);
  const tokensIn = sum((r) => r.tokensIn);
  const tokensOut = sum((r) => r.tokensOut);
  const largest = Math.max(1, ...(usage.byDay ?? []).map((d) => d.calls + d.cached));
  const groups = usageGroups(usage);
  return (
    <>
      <dl className="sys-totals">
        <div>
          <dt>Model calls</dt>
          <dd>{countWords(sum((r) => r.calls))}</dd>
        </div>
        <div>
          <dt>Answered from cache</dt>
          <dd>{countWords(sum((r) => r.cached))}</dd>
        </div>
        <div>
          <dt>Tokens in / out</dt>
          <dd>{`${countWords(tokensIn)} / ${countWords(tokensOut)}`}</dd>
        </div>
        <div>
          <dt>Waiting on models</dt>
          <dd>{`${Math.round(sum((r) => r.ms) / 1000)} s`}</dd>
        </div>
      </dl>
      <div className="sys-bars">
        {(usage.byDay ?? []).map((d) => (
          <div key={d.day} className="sys-bar" title={`${d.day}: ${d.calls} calls, ${d.cached} from cache`}>
            <div className="sys-bar-pair">
              <span className="sys-bar-calls" style={{ height: `${(d.calls / largest) * 100}%` }} />
              <span className="sys-bar-cached" style={{ height: `${(d.cached / largest) * 100}%` }} />
            </div>
            <span className="sys-bar-day">{d.day.slice(5)}</span>
          </div>
        ))}
      </div>
      <h3 className="st-gh">By who asked</h3>
      {groups.length === 0 ? (
        <p className="sys-meta">Nothing was asked of a model in this period</p>
      ) : (
        <Table head={['Asked by', 'What for', 'Calls', 'Cache', 'Tokens in / out', 'Time']}>
          {groups.flatMap((g) =>
            g.rows.map((r, i) => (
              <tr key={`${g.owner}:${r.purpose}:${r.model}`}>
                <td>
                  {i === 0 ? (
                    <>
                      <div>{g.label}</div>
                      <div className="sys-meta">{g.by ? `${g.owner} · ${g.by}` : g.owner}</div>
                    </>
                  ) : null}
                </td>
                <td>
                  {r.purpose} <span className="sys-meta">{r.model}</span>
                </td>
                <td>{countWords(r.calls)}</td>
                <td>{countWords(r.cached)}</td>
                <td>{r.tokensIn || r.tokensOut ? `${countWords(r.tokensIn)} / ${countWords(r.tokensOut)}` : '—'}</td>
                <td>{secondsWords(r.ms)}</td>
              </tr>
            )),
          )}
        </Table>
      )}
      <h3 className="st-gh">Latest requests</h3>
      <ul className="sys-list">
        {(usage.recent ?? []).map((r, i) => (
          <li key={i}>
            {relativeTime(r.at)} · {r.owner} · {r.purpose} <Tag>{r.cached ? 'cache' : r.provider}</Tag>
            {r.cached ? null : ` ${secondsWords(r.ms)} · ${r.tokensIn}/${r.tokensOut} tok`}
          </li>
        ))}
      </ul>
    </>
  );
}

// ---------------------------------------------------------------- events

function EventsTab({ store }: { store: AppStore }) {
  const tick = useStore((s) => s.historyTick, store);
  // The events name blocks by their text as it is now.
  useStore((s) => s.blocks.writes, store);
  const blocks = store.blocks;
  const [origin, setOrigin] = useState('');
  const [pattern, setPattern] = useState('');
  const [log, setLog] = useState<EventLog | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [again, setAgain] = useState(0);
  const filter = JSON.stringify([origin, pattern]);

  // The newest page, read again at every change of the history: the older pages a person loaded stay below it.
  useEffect(() => {
    let live = true;
    api.getSystemEvents({ origin, pattern, limit: EVENT_PAGE }).then(
      (page) => {
        if (!live) return;
        setLog((l) => withNewest(l, filter, asList<SystemEvent>(page)));
        setError(null);
      },
      (e: unknown) => live && setError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [origin, pattern, filter, tick, again]);

  // Until the first page under new filters comes, the events read under the last ones stay shown.
  const events = useMemo(() => log?.events ?? [], [log]);
  const [seen, setSeen] = useState<string[]>([]);
  useEffect(() => setSeen((s) => [...new Set([...s, ...events.map((e) => e.origin)])]), [events]);

  const older = useCallback(async () => {
    const last = events[events.length - 1];
    if (!last) return;
    try {
      const page = asList<SystemEvent>(await api.getSystemEvents({ origin, pattern, limit: EVENT_PAGE, before: last.seq }));
      setLog((l) => withOlder(l, filter, last.seq, page));
    } catch (e) {
      store.toast(errorMessage(e), 'error');
    }
  }, [events, origin, pattern, filter, store]);

  const text = (id: string) => blocks.get(id)?.text ?? null;
  return (
    <>
      <div className="sys-filters">
        <label>
          Who{' '}
          <Select value={origin} onChange={(e) => setOrigin(e.target.value)}>
            {originChoices(seen).map((o) => (
              <option key={o.id} value={o.id}>
                {o.label}
              </option>
            ))}
          </Select>
        </label>
        <label>
          Kind{' '}
          <Select value={pattern} onChange={(e) => setPattern(e.target.value)}>
            {EVENT_KINDS.map((k) => (
              <option key={k.id} value={k.id}>
                {k.label}
              </option>
            ))}
          </Select>
        </label>
        <Button variant="ghost" onClick={() => setAgain((n) => n + 1)}>
          {' Refresh'}
        </Button>
      </div>
      {error !== null && !log ? (
        <p className="sys-error">{`Couldn't load this: ${error}`}</p>
      ) : !log ? (
        <p className="sys-meta">Loading</p>
      ) : events.length === 0 ? (
        <p className="sys-meta">No events match</p>
      ) : (
        <>
          <Table head={['When', 'Who', 'What', 'On', 'Value']} className="sys-events">
            {events.map((e) => {
              const on = eventOnWords(e.entity, text);
              return (
                <tr key={e.seq} title={eventTitle(e)}>
                  <td>{relativeTime(e.at)}</td>
                  <td>{whoWords(e.origin)}</td>
                  <td>
                    <code>{e.name}</code> {e.attribute ? <code>{e.attribute}</code> : null}
                  </td>
                  <td>
                    {on.block ? (
                      <a
                        href={routeHash({ name: 'block', id: e.entity })}
                        onClick={(ev) => {
                          ev.preventDefault();
                          store.jump(e.entity);
                        }}
                      >
                        {on.text}
                      </a>
                    ) : (
                      <code>{on.text}</code>
                    )}
                  </td>
                  <td>{eventValueWords(e, text)}</td>
                </tr>
              );
            })}
          </Table>
          {log.filter === filter && log.more ? (
            <Button variant="secondary" onClick={() => void older()}>
              Older
            </Button>
          ) : null}
        </>
      )}
    </>
  );
}

// ---------------------------------------------------------------- migrations

function MigrationsTab({ store }: { store: AppStore }) {
  const { data, error } = useTickData(store, async () => asList<MigrationInfo>(await api.getMigrations()), []);
  return (
    <Loaded data={data} error={error}>
      {(list) =>
        list.length === 0 ? (
          <p className="sys-meta">No plugin has changed its schema yet</p>
        ) : (
          list.map((m) => <MigrationCard key={m.id} migration={m} />)
        )
      }
    </Loaded>
  );
}

export function MigrationCard({ migration: m, withOwner = true }: { migration: MigrationInfo; withOwner?: boolean }) {
  const attention = attentionWords(m.impact);
  return (
    <section className="sys-card" aria-label={`${m.owner} v${m.from} → v${m.to}`}>
      <header className="sys-card-head">
        <h3>
          {withOwner ? `${m.owner} v${m.from} → v${m.to}` : `v${m.from} → v${m.to}`} {attention ? <Tag tone="danger">{attention}</Tag> : null}
        </h3>
      </header>
      <p className="sys-meta">{`${relativeTime(m.at)}${m.note ? ` · ${m.note}` : ''}`}</p>
      <ul className="sys-list">
        {m.ops.map((op, i) => {
          const inferred = opInferred(m, i);
          return (
            <li key={i} className={inferred ? 'sys-faint' : undefined} title={inferred ? 'Found by comparing manifests' : 'Declared by the plugin'}>
              {opWords(op)}
            </li>
          );
        })}
      </ul>
      {(m.impact ?? []).length === 0 ? (
        <p className="sys-meta">Nothing else reads this plugin yet</p>
      ) : (
        <Table head={['Reads this plugin', 'What it reads', `After v${m.to}`]}>
          {(m.impact ?? []).map((i) => (
            <tr key={`${i.kind}:${i.owner}:${i.name}`}>
              <td>
                <div>{i.name}</div>
                <div className="sys-meta">{`${i.kind} · ${i.owner}`}</div>
              </td>
              <td>{i.reads}</td>
              <td>
                <Tag tone={IMPACT_TONES[i.status] ?? 'neutral'}>{i.status}</Tag> {(i.reasons ?? []).join('; ')}
              </td>
            </tr>
          ))}
        </Table>
      )}
    </section>
  );
}

// ---------------------------------------------------------------- views

interface ViewTypeInfo {
  id: string;
  label?: string;
  ops?: string[];
  owner?: string;
}

interface SavedViewInfo {
  id: string;
  intent?: string;
  type?: string;
  count?: number;
  created_at?: number;
}

function ViewsTab({ store }: { store: AppStore }) {
  // The views listed are those of the plugins turned on.
  useStore((s) => s.plugins, store);
  useStore((s) => s.pluginStates, store);
  const types = useTickData(store, async () => asList<ViewTypeInfo>(await api.getViewTypes()), []);
  const saved = useTickData(store, async () => {
    const reply = await api.getViews();
    return asList<SavedViewInfo>(Array.isArray(reply) ? reply : (reply as { views?: unknown })?.views);
  }, []);
  const listed = listedViews(store);
  return (
    <>
      <h3 className="st-gh">View types</h3>
      <Loaded data={types.data} error={types.error}>
        {(list) => (
          <Table head={['View type', 'Ops', 'Owner']}>
            {list.map((t) => (
              <tr key={t.id}>
                <td>
                  {t.label ?? t.id} <code>{t.id}</code>
                </td>
                <td>{t.ops && t.ops.length > 0 ? t.ops.join(', ') : '—'}</td>
                <td>{t.owner ?? ''}</td>
              </tr>
            ))}
          </Table>
        )}
      </Loaded>
      <h3 className="st-gh">In the sidebar</h3>
      <Table head={['View', 'Type', 'Settings']}>
        {listed.map((v) => {
          const fresh = v.defaultSpec?.() as { type?: string; settings?: unknown } | undefined;
          return (
            <tr key={v.id}>
              <td>
                <a {...hashLink(store, { name: 'lens', type: v.id })}>{v.label}</a>
              </td>
              <td>
                <code>{fresh?.type ?? v.type ?? ''}</code>
              </td>
              <td>
                <code>{truncate(JSON.stringify(fresh?.settings ?? {}) ?? '', 80)}</code>
              </td>
            </tr>
          );
        })}
      </Table>
      <h3 className="st-gh">Saved</h3>
      <Loaded data={saved.data} error={saved.error}>
        {(list) =>
          list.length === 0 ? (
            <p className="sys-meta">Nothing saved yet</p>
          ) : (
            <Table head={['View', 'Type', '']}>
              {list.map((v) => (
                <tr key={v.id}>
                  <td>
                    <a {...hashLink(store, { name: 'view', id: v.id })}>{v.intent || '(untitled)'}</a>
                  </td>
                  <td>
                    <code>{v.type ?? ''}</code>
                  </td>
                  <td>{`${v.count ?? 0} block(s) · ${v.created_at ? relativeTime(v.created_at) : ''}`}</td>
                </tr>
              ))}
            </Table>
          )
        }
      </Loaded>
    </>
  );
}

