// Plugins: the plugin list and each plugin's state, the asks that point at blocks, turning plugins on and off, and
// the plugin store's update count.
import type { AppStore } from './surface';
import { errorMessage, type InterfaceApi } from '../model/api';

const STORE_CHECK_INTERVAL = 21_600_000;

/** Built-in plugins that count as off unless the test hook turns them on. */
export const BUILT_IN_PLUGINS: readonly string[] = ['core.tasks', 'core.library', 'core.cards', 'core.research', 'core.gather'];

declare global {
  interface Window {
    __TOVRIN_TEST__?: { builtIns?: boolean };
  }
}

/** The built-in test switch: the built-in plugins count as unavailable without it. */
export function builtInsOn(): boolean {
  return typeof window !== 'undefined' && window.__TOVRIN_TEST__?.builtIns === true;
}

export interface PluginList {
  plugins?: unknown[];
  states?: Record<string, unknown>;
  [key: string]: unknown;
}

export interface MentionRequest {
  plugin: unknown;
  pluginId: string;
  ask: unknown;
}

export const PLUGINS_MEMBERS = [
  'plugins', 'pluginStates', 'mentionRequests', 'storeUpdates', 'storeCheckedAt', 'loadPlugins', 'isPluginEnabled',
  'setPluginEnabled', 'rerunPlugin', 'reloadPlugins', 'clearPluginStore', 'checkStoreUpdates', 'noteStoreListing',
] as const satisfies readonly (keyof PluginsSlice)[];

export class PluginsSlice {
  plugins: PluginList | null = null;
  pluginStates: Record<string, unknown> = {};
  mentionRequests = new Map<string, MentionRequest[]>();
  storeUpdates = 0;
  storeCheckedAt = 0;
  private pluginsSeq = 0;

  constructor(
    private readonly app: AppStore,
    private readonly ui: InterfaceApi,
  ) {}

  async loadPlugins(): Promise<void> {
    const seq = ++this.pluginsSeq;
    let reply: PluginList;
    try {
      reply = (await this.ui.getPlugins()) as PluginList;
    } catch {
      return;
    }
    if (seq !== this.pluginsSeq || !reply || typeof reply !== 'object') return;
    const requests = new Map<string, MentionRequest[]>();
    for (const plugin of Array.isArray(reply.plugins) ? reply.plugins : []) {
      const asks = (plugin as { ui?: { asks?: unknown } })?.ui?.asks;
      if (!Array.isArray(asks)) continue;
      const pluginId = (plugin as { id?: unknown }).id;
      for (const ask of asks) {
        const blockId = (ask as { mention?: { block?: unknown } })?.mention?.block;
        if (typeof blockId !== 'string' || blockId === '') continue;
        const list = requests.get(blockId) ?? [];
        if (list.some((r) => r.plugin === plugin)) continue;
        list.push({ plugin, ask, pluginId: typeof pluginId === 'string' ? pluginId : '' });
        requests.set(blockId, list);
      }
    }
    this.plugins = reply;
    this.pluginStates = reply.states && typeof reply.states === 'object' ? { ...reply.states } : {};
    this.mentionRequests = requests;
    this.app.changed();
  }

  /**
   * Whether the listing waits on the server: a plugin has an open ask, or a store plugin is on but neither loaded
   * nor showing its interface yet.
   */
  awaitingServer(): boolean {
    for (const plugin of Array.isArray(this.plugins?.plugins) ? this.plugins.plugins : []) {
      const p = plugin as { id?: unknown; source?: unknown; loaded?: unknown; ui?: { asks?: unknown } | null } | null;
      if (!p) continue;
      const asks = Array.isArray(p.ui?.asks) ? p.ui.asks : [];
      if (asks.some((a) => (a as { done?: unknown } | null)?.done == null)) return true;
      if (p.source === 'store' && typeof p.id === 'string' && this.isPluginEnabled(p.id) && !p.loaded && !p.ui) {
        return true;
      }
    }
    return false;
  }

  isPluginEnabled(id: string): boolean {
    if (BUILT_IN_PLUGINS.includes(id) && !builtInsOn()) return false;
    const state = this.pluginStates[id];
    if (state === false) return false;
    if (state && typeof state === 'object' && (state as { enabled?: unknown }).enabled === false) return false;
    return true;
  }

  async setPluginEnabled(id: string, name: string, on: boolean): Promise<void> {
    const app = this.app;
    const old = this.pluginStates[id];
    this.pluginStates = {
      ...this.pluginStates,
      [id]: old && typeof old === 'object' ? { ...(old as object), enabled: on } : { enabled: on },
    };
    app.changed();
    try {
      await this.ui.putPlugin(id, { enabled: on });
    } catch (e) {
      this.pluginStates = { ...this.pluginStates, [id]: old };
      app.toast(errorMessage(e), 'error');
      await this.loadPlugins();
      return;
    }
    app.toast(`${name} turned ${on ? 'on' : 'off'}`, 'success');
    app.bumpHistory();
    await this.loadPlugins();
    app.scheduleRefresh(300);
  }

  async rerunPlugin(id: string, name: string): Promise<void> {
    try {
      await this.ui.rerunPlugin(id);
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return;
    }
    this.app.toast(`${name} is reading your files again`, 'success');
    this.app.bumpHistory();
    await this.loadPlugins();
  }

  async reloadPlugins(): Promise<void> {
    let reply: { added?: unknown; failed?: unknown } | null;
    try {
      reply = (await this.ui.reloadPlugins()) as typeof reply;
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return;
    }
    const failed = Array.isArray(reply?.failed) ? reply.failed : [];
    const added = Array.isArray(reply?.added) ? reply.added : [];
    if (failed.length > 0) {
      this.app.toast(`${failed.length} plugin folder(s) failed to load`, 'error');
    } else if (added.length > 0) {
      const names = added.map((a) =>
        typeof a === 'string' ? a : String((a as { name?: unknown; id?: unknown })?.name ?? (a as { id?: unknown })?.id ?? ''),
      );
      this.app.toast(`Loaded ${names.join(', ')}`, 'success');
    } else {
      this.app.toast('No new background plugins found. UI halves load on their own.', 'info');
    }
    await this.loadPlugins();
  }

  async clearPluginStore(id: string, name: string): Promise<void> {
    try {
      const reply = (await this.ui.clearPluginStore(id)) as { cleared?: unknown } | null;
      const n = typeof reply?.cleared === 'number' ? reply.cleared : 0;
      this.app.toast(`Cleared ${n} saved item${n === 1 ? '' : 's'} from ${name}'s store`, 'success');
    } catch (e) {
      this.app.toast(`Couldn't clear ${name}'s store: ${errorMessage(e)}`, 'error');
    }
    await this.loadPlugins();
  }

  async checkStoreUpdates(force = false): Promise<void> {
    const now = Date.now();
    if (!force && this.storeCheckedAt !== 0 && now - this.storeCheckedAt < STORE_CHECK_INTERVAL) return;
    this.storeCheckedAt = now;
    try {
      this.noteStoreListing(await this.ui.getStoreListing());
    } catch {
      // The next check tries again.
    }
  }

  noteStoreListing(listing: { plugins?: unknown } | null | undefined): void {
    const plugins = Array.isArray(listing?.plugins) ? listing.plugins : [];
    this.storeUpdates = plugins.filter((p) => {
      const update = (p as { update?: unknown } | null)?.update;
      return update !== undefined && update !== null && update !== false;
    }).length;
    this.app.changed();
  }
}
