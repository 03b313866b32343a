// What a gathered page shows of its data: per section the paragraphs that still exist and whose ancestors are not
// gathered too (a gathered parent already shows its children), and the meta line counting paragraphs and notes.
import type { AppStore } from '../store/appStore';

export interface GatheredItem {
  id: string;
  /** The first line of its note when it is nested, else null. */
  note: string | null;
  created: number | null;
}

export interface GatheredSection {
  role: string;
  label: string;
  items: GatheredItem[];
}

type Blocks = Pick<AppStore, 'blocks' | 'path'>;

interface RawSection {
  role?: unknown;
  label?: unknown;
  items?: unknown;
}

function rawSections(data: unknown): RawSection[] {
  const sections = (data as { sections?: unknown } | null)?.sections;
  return Array.isArray(sections) ? (sections.filter((s) => s && typeof s === 'object') as RawSection[]) : [];
}

/** Every gathered block id, in order, whether it still exists or not. */
export function gatheredIds(data: unknown): string[] {
  return rawSections(data).flatMap((s) =>
    (Array.isArray(s.items) ? s.items : [])
      .map((i) => (i as { block_id?: unknown } | null)?.block_id)
      .filter((id): id is string => typeof id === 'string'),
  );
}

export function gatheredSections(store: Blocks, data: unknown): GatheredSection[] {
  const ids = new Set(gatheredIds(data).filter((id) => store.blocks.has(id)));
  const out: GatheredSection[] = [];
  for (const s of rawSections(data)) {
    const items: GatheredItem[] = [];
    for (const raw of Array.isArray(s.items) ? s.items : []) {
      const id = (raw as { block_id?: unknown } | null)?.block_id;
      if (typeof id !== 'string' || !ids.has(id)) continue;
      const ancestors = store.path(id);
      if (ancestors.some((a) => ids.has(a))) continue;
      const root = ancestors.length > 0 ? store.blocks.get(ancestors[0]) : undefined;
      items.push({
        id,
        note: root ? (root.text.split('\n')[0] ?? '') || 'Note' : null,
        created: store.blocks.get(id)?.created_at ?? null,
      });
    }
    if (items.length > 0) out.push({ role: String(s.role ?? ''), label: String(s.label ?? ''), items });
  }
  return out;
}

/** "<n> paragraphs from <m> notes", counting every gathered paragraph that exists; null when there are none. */
export function gatherMeta(store: Blocks, data: unknown): string | null {
  const ids = [...new Set(gatheredIds(data))].filter((id) => store.blocks.has(id));
  if (ids.length === 0) return null;
  const notes = new Set(ids.map((id) => store.path(id)[0] ?? id));
  const n = ids.length;
  const m = notes.size;
  return `${n} ${n === 1 ? 'paragraph' : 'paragraphs'} from ${m} ${m === 1 ? 'note' : 'notes'}`;
}
