// The actions tray: which buttons a paragraph offers (the built-in UI halves' and the plugins'), in which order,
// whether each is active or pending, and running them. Use counts and last-use times are kept in local storage;
// optimistic states and running marks live only while a run is in flight.
import type { AppStore } from './surface';
import { errorMessage, type DetailsApi } from '../model/api';
import { readJsonObject, writeKey } from '../../lib/storage';
import { countingFact, type Fact } from '../../lib/factDisplay';

const USE_KEY = 'tovrin.actionUse';
const USED_KEY = 'tovrin.actionUsed';
const KEPT_BLOCKS = 200;
const FRESH_FOR = 60_000;

/** The request whose results a paragraph is shown in (a plugin view's input). */
export interface TrayRequest {
  plugin: string;
  id: string;
}

/** A paragraph button of a built-in UI half. */
export interface BuiltInAction {
  id: string;
  label: string;
  success?: string;
  icon?: string;
  when?: { attribute: string; is?: unknown; isNot?: unknown }[];
  effect?: { type: 'setFact'; attribute: string; value: unknown };
}

export interface BuiltInHalf {
  id: string;
  name: string;
  blockActions?: BuiltInAction[];
}

export interface OfferedAction {
  key: string;
  id: string;
  pluginId: string;
  pluginName: string;
  blockId: string;
  label: string;
  icon: string | null;
  builtin: boolean;
  /** Whether the fact it sets is there; null when it sets none. */
  active: boolean | null;
  pending: boolean;
  /** When the open request it waits on began. */
  since: number | null;
  ask: string | null;
  /** Records the use, then runs it (a built-in only while it is still offered). */
  run: () => Promise<void>;
}

interface Declared {
  id?: unknown;
  label?: unknown;
  icon?: unknown;
  activeLabel?: unknown;
  activeIcon?: unknown;
  set?: { fact?: unknown; value?: unknown; toggle?: unknown } | null;
  run?: unknown;
  when?: { has?: unknown; hasNot?: unknown; type?: unknown } | null;
}

interface ListedPlugin {
  id?: unknown;
  name?: unknown;
  ui?: { blockActions?: unknown; asks?: unknown } | null;
}

const NONE: OfferedAction[] = [];
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export const TRAY_MEMBERS = ['builtInHalves', 'offeredActions', 'actionSignature'] as const satisfies readonly (keyof TraySlice)[];

export class TraySlice {
  /** The built-in UI halves whose buttons the tray offers; the registry of UI halves fills it. */
  builtInHalves: () => readonly BuiltInHalf[] = () => [];
  /** Keys offered on each block the last time, oldest block first. */
  private offered = new Map<string, Set<string>>();
  /** When each "<block>|<key>" first appeared. */
  private firstSeen = new Map<string, number>();
  /** Optimistic active state and running mark per "<key>|<block>|<request>". */
  private optimistic = new Map<string, boolean>();
  /** Runs in flight per state: a second press while the first runs keeps the optimistic state until both end. */
  private running = new Map<string, number>();

  constructor(
    private readonly app: AppStore,
    private readonly api: DetailsApi,
  ) {}

  /** The buttons a paragraph offers, in order: built-ins first, then the plugins'. */
  offeredActions(blockId: string, request: TrayRequest | null = null): OfferedAction[] {
    const app = this.app;
    const halves = this.builtInHalves().filter((h) => app.isPluginEnabled(h.id));
    const plugins = (Array.isArray(app.plugins?.plugins) ? app.plugins.plugins : []) as ListedPlugin[];
    const withUi = plugins.filter((p) => p?.ui && typeof p.id === 'string' && app.isPluginEnabled(p.id));
    if (halves.length === 0 && withUi.length === 0) return NONE;
    if (!app.blocks.has(blockId)) return NONE;
    const facts = (app.index.facts.get(blockId) ?? []) as unknown as Fact[];
    if (facts.some((f) => f.newer === true)) return NONE;

    const builtins = this.builtIns(blockId, halves, facts);
    const own = this.pluginActions(blockId, request, withUi, facts);
    this.noteOffered(blockId, [...builtins, ...own].map((a) => a.key));

    const now = Date.now();
    const uses = readJsonObject(USE_KEY);
    const used = readJsonObject(USED_KEY);
    const fresh = (a: OfferedAction) => now - (this.firstSeen.get(`${blockId}|${a.key}`) ?? 0) <= FRESH_FOR;
    const count = (a: OfferedAction) => (typeof uses[a.key] === 'number' ? (uses[a.key] as number) : 0);
    const last = (a: OfferedAction) => (typeof used[a.key] === 'number' ? (used[a.key] as number) : 0);
    const ordered = (list: OfferedAction[], cmp: (a: OfferedAction, b: OfferedAction) => number) =>
      list.map((a, i) => ({ a, i })).sort((x, y) => cmp(x.a, y.a) || x.i - y.i).map((x) => x.a);
    return [
      ...ordered(builtins, (a, b) => Number(fresh(b)) - Number(fresh(a)) || count(b) - count(a)),
      ...ordered(own, (a, b) => last(b) - last(a) || a.pluginName.localeCompare(b.pluginName)),
    ];
  }

  /** A short text that changes whenever what a paragraph's buttons show changes. */
  actionSignature(blockId: string, request: TrayRequest | null = null): string {
    const list = this.offeredActions(blockId, request);
    if (list.length === 0) return '';
    return list.map((a) => `${a.key}:${a.label}:${a.icon}:${a.active}:${a.pending}`).join('\n');
  }

  private builtIns(blockId: string, halves: readonly BuiltInHalf[], facts: Fact[]): OfferedAction[] {
    const out: OfferedAction[] = [];
    for (const half of halves) {
      for (const action of half.blockActions ?? []) {
        if (!this.holds(action, facts)) continue;
        const key = `${half.id}:${action.id}`;
        out.push({
          key,
          id: action.id,
          pluginId: half.id,
          pluginName: half.name,
          blockId,
          label: action.label,
          icon: text(action.icon),
          builtin: true,
          active: null,
          pending: this.running.has(`${key}|${blockId}|`),
          since: null,
          ask: null,
          run: () => this.runBuiltIn(half.id, action, blockId),
        });
      }
    }
    return out;
  }

  private holds(action: BuiltInAction, facts: Fact[]): boolean {
    return (action.when ?? []).every((c) => {
      const counting = countingFact(facts, c.attribute);
      const value = counting ? counting.value : null;
      if ('is' in c) return same(value, c.is);
      if ('isNot' in c) return !same(value, c.isNot);
      return true;
    });
  }

  private pluginActions(
    blockId: string,
    request: TrayRequest | null,
    plugins: ListedPlugin[],
    facts: Fact[],
  ): OfferedAction[] {
    const kind = (this.app.index.ai.get(blockId) as { kind?: unknown } | undefined)?.kind;
    const out: OfferedAction[] = [];
    for (const plugin of plugins) {
      const pluginId = plugin.id as string;
      const pluginName = text(plugin.name) ?? pluginId;
      const asks = Array.isArray(plugin.ui?.asks) ? (plugin.ui.asks as Record<string, unknown>[]) : [];
      const declared = Array.isArray(plugin.ui?.blockActions) ? (plugin.ui.blockActions as Declared[]) : [];
      for (const d of declared) {
        const id = text(d?.id);
        const label = text(d?.label);
        if (!id || !label) continue;
        const set = d.set && typeof d.set.fact === 'string' ? d.set : null;
        const forRequest = set?.value === '$request';
        if (forRequest && request?.plugin !== pluginId) continue;
        const when = d.when ?? {};
        if (typeof when.has === 'string' && !facts.some((f) => f.attribute === when.has)) continue;
        if (typeof when.hasNot === 'string' && facts.some((f) => f.attribute === when.hasNot)) continue;
        if (typeof when.type === 'string' && kind !== when.type) continue;

        const key = `${pluginId}:${id}`;
        const state = `${key}|${blockId}|${request?.id ?? ''}`;
        const value = forRequest ? request!.id : set && 'value' in set ? set.value : true;
        let active: boolean | null = null;
        if (set) {
          const optimistic = this.optimistic.get(state);
          active =
            optimistic ??
            facts.some((f) => f.attribute === set.fact && same(typeof f.ref === 'string' ? f.ref : f.value, value));
        }
        const open = asks.find((a) => a?.action === id && a?.key === blockId && (a?.done === null || a?.done === undefined));
        const since = open ? [open.since, open.at, open.createdAt].find((t) => typeof t === 'number') : undefined;
        out.push({
          key,
          id,
          pluginId,
          pluginName,
          blockId,
          label: active ? (text(d.activeLabel) ?? label) : label,
          icon: active ? (text(d.activeIcon) ?? text(d.icon)) : text(d.icon),
          builtin: false,
          active,
          pending: this.running.has(state) || open !== undefined,
          since: typeof since === 'number' ? since : null,
          ask: open && typeof open.id === 'string' ? open.id : null,
          run: () => this.runPluginAction(pluginId, id, blockId, request, state, set?.toggle === true, active),
        });
      }
    }
    return out;
  }

  private noteOffered(blockId: string, keys: string[]): void {
    const before = this.offered.get(blockId);
    const now = Date.now();
    for (const key of keys) {
      if (!before?.has(key)) this.firstSeen.set(`${blockId}|${key}`, now);
    }
    for (const key of before ?? []) {
      if (!keys.includes(key)) this.firstSeen.delete(`${blockId}|${key}`);
    }
    this.offered.delete(blockId);
    this.offered.set(blockId, new Set(keys));
    while (this.offered.size > KEPT_BLOCKS) {
      const oldest = this.offered.keys().next().value as string;
      for (const key of this.offered.get(oldest) ?? []) this.firstSeen.delete(`${oldest}|${key}`);
      this.offered.delete(oldest);
    }
  }

  private async runBuiltIn(halfId: string, action: BuiltInAction, blockId: string): Promise<void> {
    const key = `${halfId}:${action.id}`;
    // A button from a stale menu whose condition stopped holding does nothing.
    if (!this.offeredActions(blockId).some((a) => a.key === key)) return;
    const uses = readJsonObject(USE_KEY);
    uses[key] = (typeof uses[key] === 'number' ? (uses[key] as number) : 0) + 1;
    writeKey(USE_KEY, JSON.stringify(uses));
    const effect = action.effect;
    if (!effect || effect.type !== 'setFact') return;
    const state = `${key}|${blockId}|`;
    this.begin(state);
    try {
      await this.api.postFact({ entity: blockId, attribute: effect.attribute, value: effect.value });
      await this.app.refreshDerived();
      this.app.toast(action.success || 'Saved', 'success');
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
    } finally {
      this.end(state);
    }
  }

  private begin(state: string): void {
    this.running.set(state, (this.running.get(state) ?? 0) + 1);
    this.app.changed();
  }

  private end(state: string): void {
    const left = (this.running.get(state) ?? 1) - 1;
    if (left > 0) {
      this.running.set(state, left);
    } else {
      this.running.delete(state);
      this.optimistic.delete(state);
    }
    this.app.changed();
  }

  private async runPluginAction(
    pluginId: string,
    id: string,
    blockId: string,
    request: TrayRequest | null,
    state: string,
    toggle: boolean,
    active: boolean | null,
  ): Promise<void> {
    const used = readJsonObject(USED_KEY);
    used[`${pluginId}:${id}`] = Date.now();
    writeKey(USED_KEY, JSON.stringify(used));
    this.optimistic.set(state, toggle ? !(this.optimistic.get(state) ?? active ?? false) : true);
    this.begin(state);
    try {
      const reply = (await this.api.runPluginAction(pluginId, id, {
        block: blockId,
        ...(request ? { request: request.id } : {}),
      })) as { pending?: unknown } | null;
      if (reply?.pending) await this.app.loadPlugins();
      await this.app.refreshDerived();
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
    } finally {
      this.end(state);
    }
  }
}
