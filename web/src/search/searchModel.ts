// The one search model behind the palette and the search page: the items of every source for a query, the notes
// server's answer, and its loading and error state.
import { useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import * as api from '../api/endpoints';
import { deviceSetupStore } from '../account/deviceSetupStore';
import { hostCapabilities, hostFlags } from '../host/host';
import { useDeveloperMode } from '../data/developer';
import { useSpaceStatus } from '../data/spaceStatus';
import { reloadApp } from '../api/hostActions';
import { pluginsRoute, visibleSections } from '../router/route';
import { errorMessage } from '../store/model/api';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { BUILT_IN_PLUGINS, builtInsOn } from '../store/slices/plugins';
import { truncate, timeOrDate } from '../lib/format';
import { shortcutText, useLayout } from '../lib/layout';
import { firstLine, matches, rankItems, type QueryResult, type SearchItem } from './searchLogic';
import { viewSources } from '../views/registry';
import { startNewSpace, startTour } from '../spaces/journey';

const GATHER = 'core.gather';

/** Time after the last change before the server is asked. */
export const QUERY_DELAY = 120;

export interface SearchModel {
  items: SearchItem[];
  result: QueryResult | null;
  loading: boolean;
  error: string | null;
  retry: () => void;
}

type Row = Record<string, unknown>;
const rows = (value: unknown): Row[] =>
  (Array.isArray(value) ? value : []).filter((r): r is Row => !!r && typeof r === 'object');
const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

/**
 * When `inputs` (compared as one text) last changed: the page's clock in the first render that saw the change. The
 * wait before a request runs from there (`waitFrom`), so that the time the page takes to draw the change and run its
 * effects is not added to it.
 */
function useChangeTime(inputs: string): number {
  const seen = useRef<{ inputs: string; at: number } | null>(null);
  if (seen.current === null || seen.current.inputs !== inputs) seen.current = { inputs, at: performance.now() };
  return seen.current.at;
}

const waitFrom = (changedAt: number) => Math.max(0, QUERY_DELAY - (performance.now() - changedAt));

/** The notes server's answer for the query, fetched 120 ms after the last change and again on every history tick. */
function useNotesQuery(store: AppStore, q: string, enabled: boolean) {
  const tick = useStore((s) => s.historyTick, store);
  const [retries, setRetries] = useState(0);
  const changedAt = useChangeTime(`${q}\u0000${enabled}\u0000${tick}\u0000${retries}`);
  const [state, setState] = useState<{ q: string; result: QueryResult | null; error: string | null; loading: boolean }>(
    { q: '', result: null, error: null, loading: false },
  );
  useEffect(() => {
    if (!enabled || q === '') {
      setState({ q, result: null, error: null, loading: false });
      return;
    }
    let live = true;
    // A result counts only for its own query: the one of another query is dropped at once.
    setState((s) => (s.q === q ? { ...s, loading: true } : { q, result: null, error: null, loading: true }));
    const timer = setTimeout(() => {
      api.runQuery(q).then(
        (reply) => {
          if (!live) return;
          const r = (reply ?? {}) as Partial<QueryResult>;
          const result: QueryResult = {
            items: rows(r.items).filter((i) => typeof i.block_id === 'string') as { block_id: string }[],
            total: typeof r.total === 'number' ? r.total : 0,
            filters: Array.isArray(r.filters) ? r.filters : [],
          };
          // Drawn at once, rather than in a task of its own after the page's other work.
          flushSync(() => setState({ q, result, error: null, loading: false }));
        },
        (e: unknown) => {
          if (live) setState({ q, result: null, error: errorMessage(e), loading: false });
        },
      );
    }, waitFrom(changedAt));
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [q, enabled, tick, retries, changedAt]);
  const current = state.q === q;
  return {
    result: current ? state.result : null,
    error: current ? state.error : null,
    loading: enabled && q !== '' && (!current || state.loading),
    retry: () => setRetries((n) => n + 1),
  };
}

/** No things found: one list, so that a query without things leaves the items built from them as they were. */
const NO_THINGS: Row[] = [];

/** The things (entities) the server finds for the query; failures give none. */
function useThings(q: string, enabled: boolean): Row[] {
  const [found, setFound] = useState<{ q: string; things: Row[] }>({ q: '', things: NO_THINGS });
  // The things last set, whatever their query: none of them shows for another query.
  const lastSet = useRef(found.things);
  const changedAt = useChangeTime(`${q}\u0000${enabled}`);
  useEffect(() => {
    if (!enabled || q === '') return;
    let live = true;
    const timer = setTimeout(() => {
      // No things where none are shown changes nothing, and draws nothing: such an answer mostly comes just after
      // the notes found, and a render of its own would hold up the frame that paints them.
      const show = (things: Row[]) => {
        if (!live || (things.length === 0 && lastSet.current.length === 0)) return;
        lastSet.current = things.length === 0 ? NO_THINGS : things;
        setFound({ q, things: lastSet.current });
      };
      api.searchEntities(q).then(
        (reply) => show(rows(Array.isArray(reply) ? reply : (reply as Row)?.items)),
        () => show(NO_THINGS),
      );
    }, waitFrom(changedAt));
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [q, enabled, changedAt]);
  return found.q === q ? found.things : NO_THINGS;
}

/** Types, computations and facts, once per mount, when developer tools are on and this host runs plugins. */
function useDeveloperCatalog(on: boolean) {
  const [catalog, setCatalog] = useState<{ types: Row[]; computations: Row[]; attributes: Row[] }>({
    types: [],
    computations: [],
    attributes: [],
  });
  useEffect(() => {
    if (!on) return;
    let live = true;
    const load = (fetch: () => Promise<unknown>, key: 'types' | 'computations' | 'attributes') =>
      fetch().then(
        (reply) => live && setCatalog((c) => ({ ...c, [key]: rows(reply) })),
        () => undefined,
      );
    void load(api.getTypes, 'types');
    void load(api.getComputations, 'computations');
    void load(api.getSystemAttributes, 'attributes');
    return () => {
      live = false;
    };
  }, [on]);
  return catalog;
}

export function useSearchModel(store: AppStore, query: string, compose = false): SearchModel {
  const q = query.trim();
  const layout = useLayout();
  const route = useStore((s) => s.route, store);
  const theme = useStore((s) => s.theme, store);
  const plugins = useStore((s) => s.plugins, store);
  const blocks = useStore((s) => s.blocks, store);
  // The blocks are one map changed in place; the tree's stamp says when they changed.
  const stamp = useStore((s) => s.treeStamp(), store);
  const space = useSpaceStatus();
  const developer = useDeveloperMode() && hostCapabilities.plugins === 'run';
  const notes = useNotesQuery(store, q, !compose);
  const things = useThings(q, !compose);
  const catalog = useDeveloperCatalog(developer);
  const pins = useStore((s) => s.pins, store);
  const saved = useStore((s) => s.views, store);
  const unpinned = useStore((s) => s.unpinnedViews, store);
  const states = useStore((s) => s.pluginStates, store);
  const concepts = useStore((s) => s.derived.concepts, store);
  const selected = useStore((s) => s.selectedId ?? s.editingId, store);
  // Changes whenever the selected paragraph's buttons do.
  const offered = useStore((s) => (selected ? s.actionSignature(selected) : ''), store);

  // Every item but the notes found.
  const others = useMemo(() => {
    const gather = store.isPluginEnabled(GATHER);
    const gatherItem: SearchItem[] =
      q && (compose || gather) ? [{ id: 'gather', group: 'Gather', label: `Gather notes about “${q}”`, run: () => store.openCompose(q) }] : [];
    if (compose) return gatherItem;
    const phone = hostFlags.phone || layout === 'compact';
    const hint = (key: string) => (phone ? undefined : shortcutText(key));
    const out: SearchItem[] = [...gatherItem];
    const current = space.current;
    const dark = theme === 'dark' || (theme === 'system' && window.matchMedia?.('(prefers-color-scheme: dark)').matches);

    const actions: SearchItem[] = [
      { id: 'new-note', group: 'Actions', label: 'New note', hint: hint('N'), suggest: true, run: () => store.newNote() },
      { id: 'notes', group: 'Actions', label: 'Notes', keywords: 'recent list go', run: () => store.setMainView('stream') },
      { id: 'views', group: 'Actions', label: 'Views', keywords: 'library pin go', run: () => store.setMainView('views') },
      {
        id: 'plugins',
        group: 'Actions',
        label: 'Plugins',
        keywords: 'store browse get install installed library extensions build update remove turn on go',
        run: () => store.setMainView('plugins'),
      },
      {
        id: 'history',
        group: 'Actions',
        label: 'History',
        keywords: 'changes versions deleted restore go',
        suggest: true,
        run: () => store.setMainView('history'),
      },
      ...(gather ? [{ id: 'gather-page', group: 'Actions', label: 'Gather', keywords: 'go', run: () => store.go({ name: 'gather' }) }] : []),
      { id: 'new-space', group: 'Actions', label: 'New space', keywords: 'create workspace local sync onboarding', run: startNewSpace },
      {
        id: 'device-setup',
        group: 'Actions',
        label: 'Set up this device',
        keywords: 'sign in account secure join enroll recovery sync onboarding bring notes download',
        run: () => deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'bring' } }),
      },
      {
        id: 'add-device',
        group: 'Actions',
        label: 'Add a device',
        keywords: 'approve another phone computer join sync',
        run: () => deviceSetupStore.open({ kind: 'add-device' }),
      },
      ...(current?.kind === 'local'
        ? [{ id: 'sync', group: 'Actions', label: 'Sync', hint: current.name, keywords: 'sync this space', run: () => store.go({ name: 'settings', path: ['space', current.id] }) }]
        : []),
      ...space.spaces
        .filter((s) => s.id !== current?.id)
        .map((s) => ({
          id: `switch:${s.id}`,
          group: 'Actions',
          label: `Switch to ${s.name}`,
          keywords: 'space open',
          run: () => void switchSpace(store, s.id),
        })),
      { id: 'tour', group: 'Actions', label: 'Take the tour', keywords: 'walkthrough tour introduction show me around', run: startTour },
      {
        id: 'theme',
        group: 'Actions',
        label: dark ? 'Pearl' : 'Black Pearl',
        keywords: 'theme appearance light dark mode',
        run: () => store.setTheme(dark ? 'light' : 'dark'),
      },
      ...(phone
        ? []
        : [{ id: 'sidebar', group: 'Actions', label: 'Toggle sidebar', hint: hint('\\'), run: () => store.toggleSidebar() }]),
      ...(route.name === 'block'
        ? [{ id: 'details', group: 'Actions', label: 'Details', hint: hint('.'), keywords: 'facts history paragraph panel', suggest: true, run: () => store.toggleInspector() }]
        : []),
      ...visibleSections(hostCapabilities)
        .filter((section) => section.id !== 'developer')
        .map((section) => ({
        id: `settings:${section.id}`,
        group: 'Settings',
        label: section.label,
        hint: section.group,
        keywords: section.keywords,
        suggest: section.id === 'notifications' || section.id === 'devices',
        run: () => store.go({ name: 'settings', path: [section.id] }),
      })),
      { id: 'settings', group: 'Settings', label: 'Settings', hint: hint(','), suggest: true, run: () => store.go({ name: 'settings', path: [] }) },
      ...(current
        ? [
            { id: 'space-settings', group: 'Settings', label: `${current.name} settings`, keywords: 'space', run: () => store.go({ name: 'settings', path: ['space', current.id] }) },
            { id: 'space-ai', group: 'Settings', label: 'Where AI runs', hint: current.name, run: () => store.go({ name: 'settings', path: ['space', current.id, 'ai'] }) },
            { id: 'space-plugins', group: 'Actions', label: 'Plugins', hint: current.name, keywords: 'in this space on', run: () => store.go(pluginsRoute('space')) },
          ]
        : []),
      ...(developer
        ? [{ id: 'settings:developer', group: 'Settings', label: 'Developer', keywords: 'types computations events', run: () => store.go({ name: 'settings', path: ['developer'] }) }]
        : []),
    ];
    // The selected paragraph's buttons, from its actions tray.
    const paragraphActions: SearchItem[] = (selected ? store.offeredActions(selected) : []).map((a) => ({
      id: `plugin-action:${a.pluginId}:${a.id}`,
      group: 'For this paragraph',
      label: a.label,
      hint: a.pluginName,
      keywords: `plugin ${a.pluginName}`,
      suggest: true,
      run: () => void a.run().catch((e: unknown) => store.toast(errorMessage(e), 'error')),
    }));
    actions.unshift(...paragraphActions);
    for (const action of actions) {
      if (q ? matches(`${action.label} ${action.keywords ?? ''}`, q) : action.suggest) out.push(action);
    }

    const views = viewSources().contributions(store);
    const shownViews = q ? views.filter((v) => matches(`${v.label} ${v.pluginId ?? 'core'}`, q)).slice(0, 8) : views.filter((v) => pins.includes(v.id)).slice(0, 6);
    for (const v of shownViews) {
      out.push({ id: `view:${v.id}`, group: 'Views', label: v.label, hint: v.pluginName ?? (v.pluginId === null ? 'Tovrin' : v.pluginId), run: () => store.go({ name: 'lens', type: v.id }) });
    }
    if (gather) {
      const intent = (v: { intent?: unknown; id: string }) => (typeof v.intent === 'string' && v.intent !== '' ? v.intent : v.id);
      const shownSaved = q ? saved.filter((v) => matches(intent(v), q)).slice(0, 5) : saved.filter((v) => !unpinned.includes(v.id)).slice(0, 3);
      for (const v of shownSaved) out.push({ id: `saved:${v.id}`, group: 'Views', label: intent(v), hint: 'Gather', run: () => store.openView(v.id) });
    }

    if (q) {
      // The built-ins count as unavailable, and are not offered, unless the built-in test switch is on.
      const listed = rows(plugins?.plugins).filter((p) => typeof p.id === 'string' && (builtInsOn() || !BUILT_IN_PLUGINS.includes(text(p.id))));
      for (const p of listed.filter((p) => matches(`${text(p.name)} ${text(p.id)} ${text(p.description)}`, q)).slice(0, 5)) {
        const id = text(p.id);
        out.push({
          id: `plugin:${id}`,
          group: 'Plugins',
          label: text(p.name, id),
          hint: store.isPluginEnabled(id) ? 'On' : 'Off',
          run: () => store.go({ name: 'plugins', tab: 'browse', pluginId: id, sub: null }),
        });
      }
      for (const t of things.filter((t) => t.kind !== 'concept' && typeof t.id === 'string').slice(0, 6)) {
        out.push({ id: `thing:${text(t.id)}`, group: 'Things', label: text(t.label, text(t.id)), hint: text(t.kind), run: () => store.go({ name: 'entity', id: text(t.id) }) });
      }
      for (const t of catalog.types.filter((t) => matches(`${text(t.label)} ${text(t.id)}`, q)).slice(0, 5)) {
        // A type opens as the table of its instances, as the developer tools and the details pane open it.
        out.push({ id: `type:${text(t.id)}`, group: 'Types', label: text(t.label, text(t.id)), hint: text(t.id), run: () => store.go({ name: 'lens', type: `type:${text(t.id)}` }) });
      }
      for (const c of catalog.computations.filter((c) => matches(`${text(c.label)} ${text(c.id)}`, q)).slice(0, 4)) {
        out.push({
          id: `computation:${text(c.id)}`,
          group: 'Computations',
          label: text(c.label, text(c.id)),
          hint: `${text(c.id)} v${String(c.version ?? '')}`,
          run: () => store.go({ name: 'system', tab: 'computations' }),
        });
      }
      for (const a of catalog.attributes.filter((a) => matches(`${text(a.label)} ${text(a.ident)}`, q)).slice(0, 4)) {
        out.push({
          id: `fact:${text(a.ident)}`,
          group: 'Facts',
          label: text(a.label, text(a.ident)),
          hint: String(a.live ?? ''),
          run: () => store.go({ name: 'search', q: `attr:${text(a.ident)}` }),
        });
      }
      if (gather) {
        for (const c of concepts.filter((c) => typeof c.label === 'string' && matches(c.label, q)).slice(0, 6)) {
          const label = c.label as string;
          out.push({ id: `concept:${c.id}`, group: 'Gather', label, hint: String(c.count ?? ''), run: () => store.openCompose(label, c.id) });
        }
      }
    }

    return out;
  }, [compose, q, layout, route, theme, plugins, blocks, stamp, space, things, catalog, store, pins, saved, unpinned, states, concepts, selected, offered]);

  // The notes found, apart: the server's answer changes them and leaves every other item as it was.
  const notesFound = useMemo(() => {
    const out: SearchItem[] = [];
    if (compose) return out;
    for (const { block_id } of notes.result?.items ?? []) {
      const block = blocks.get(block_id);
      if (!block) continue;
      const parent = block.parent_id ? blocks.get(block.parent_id) : undefined;
      out.push({
        id: `note:${block_id}`,
        group: 'Notes',
        label: truncate(firstLine(block.text) || 'File', 90),
        hint: parent ? truncate(firstLine(parent.text) || 'File', 28) : timeOrDate(block.created_at),
        nested: block.parent_id !== null,
        run: () => store.jump(block_id),
      });
    }
    return out;
  }, [compose, blocks, stamp, notes.result, store]);

  const items = useMemo(() => rankItems([...others, ...notesFound], q), [others, notesFound, q]);

  return { items, result: notes.result, loading: notes.loading, error: notes.error, retry: notes.retry };
}

/**
 * Opens another space: the edits waiting to be sent go out first with the keep-alive request, which outlives the
 * reload; they are also kept for this space, which is the only one they are ever sent to.
 */
async function switchSpace(store: AppStore, id: string): Promise<void> {
  try {
    store.saveOnExit();
    await api.openSpace(id);
    reloadApp();
  } catch (e) {
    store.toast(errorMessage(e), 'error');
  }
}
