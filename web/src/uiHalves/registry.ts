// The UI halves: the parts of plugins that live in the page and contribute file viewers, paragraph buttons and
// views. The page carries a fixed set of built-in halves and every half found in the repository's plugins folder
// when the page was built; the registry lists them once, built-ins first in their fixed order, then the local
// halves by path.
import type { Viewer } from '../files/viewers';
import type { BuiltInAction } from '../store/slices/tray';
import type { ViewContribution } from '../views/registry';

export interface UiHalf {
  id: string;
  name: string;
  version: string;
  description: string;
  author?: string;
  blockActions?: BuiltInAction[];
  views?: ViewContribution[];
  viewers?: Viewer[];
}

export interface UiHalfRecord {
  plugin: UiHalf;
  source: 'builtin' | 'local';
  /** Null for built-ins; a local half's folder under "plugins/", e.g. "plugins/word-stats". */
  folder: string | null;
}

export const BUILT_IN_ORDER: readonly string[] = [
  'core.image',
  'core.media',
  'core.pdf',
  'core.text',
  'core.ocr',
  'core.info',
  'core.tasks',
  'core.library',
  'core.research',
  'core.cards',
];

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The folder ("plugins/<name>") of a `ui` module found at `path` (a path ending in "plugins/<name>/ui.<ext>"). */
export function folderOf(path: string): string | null {
  const m = /(?:^|\/)plugins\/([^/]+)\/ui\.[jt]sx?$/.exec(path);
  return m ? `plugins/${m[1]}` : null;
}

/**
 * The registry: the built-in halves in their fixed order, then the default export of each collected `ui` module
 * that has an id, sorted by path. `modules` maps each module's path to the module. A local half cannot take the
 * id of a built-in or of an earlier local half.
 */
export function buildUiHalfRegistry(builtIns: readonly UiHalf[], modules: Record<string, unknown>): UiHalfRecord[] {
  const rank = (id: string) => (BUILT_IN_ORDER.includes(id) ? BUILT_IN_ORDER.indexOf(id) : BUILT_IN_ORDER.length);
  const out: UiHalfRecord[] = [...builtIns]
    .map((plugin, i) => ({ plugin, i }))
    .sort((a, b) => rank(a.plugin.id) - rank(b.plugin.id) || a.i - b.i)
    .map(({ plugin }) => ({ plugin, source: 'builtin' as const, folder: null }));
  const taken = new Set(out.map((r) => r.plugin.id));
  for (const path of Object.keys(modules).sort()) {
    const folder = folderOf(path);
    const half = (modules[path] as { default?: unknown } | null)?.default;
    if (!folder || !isObject(half) || typeof half.id !== 'string' || half.id === '' || taken.has(half.id)) continue;
    taken.add(half.id);
    const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
    out.push({
      plugin: {
        ...(half as Partial<UiHalf>),
        id: half.id,
        name: text(half.name, half.id),
        version: text(half.version, ''),
        description: text(half.description, ''),
        viewers: Array.isArray(half.viewers) ? (half.viewers as Viewer[]) : [],
        views: Array.isArray(half.views) ? (half.views as ViewContribution[]) : [],
      },
      source: 'local',
      folder,
    });
  }
  return out;
}
