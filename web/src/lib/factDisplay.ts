// How a fact reads: its value as text, its display text, who said it, which facts of a paragraph deserve a tag, the
// plugins' tag settings and the glyphs plugins may name. The details pane, the actions tray and the plugin pages
// read facts through these rules too.
import { truncate } from './format';

export type ValueType = 'text' | 'number' | 'date' | 'bool' | 'ref' | 'enum' | 'json';

export interface AttributeDef {
  ident: string;
  valueType: ValueType | string;
  cardinality?: string;
  owner?: string;
  label?: string | null;
  display?: string | null;
  options?: readonly string[] | null;
}

export interface Anchor {
  start: number;
  end: number;
  quote: string;
}

export interface Fact {
  id: string;
  entity: string;
  attribute: string;
  value: unknown;
  ref?: string | null;
  source: string;
  confidence?: number | null;
  anchor?: Anchor | null;
  createdAt?: number;
  /** A newer version of the plugin that wrote it changed it: the paragraph is read-only here. */
  newer?: boolean;
}

export type TagShow = 'tag' | 'quiet' | 'hidden';

/** A plugin's setting of how one of its facts shows (its `ui.blockTags` entry). */
export interface TagSetting {
  fact: string;
  label: string | null;
  icon: string | null;
  show: TagShow;
  pluginId: string;
}

/** The names plugins may give an icon; each is drawn as the lucide icon of the same name. */
export const GLYPHS = [
  'archive', 'bell', 'bookmark', 'bookmark-check', 'calendar-days', 'check', 'circle-check', 'clock', 'eye',
  'eye-off', 'flag', 'heart', 'inbox', 'layout-list', 'lightbulb', 'list', 'minus', 'newspaper', 'pin', 'plus',
  'quote', 'rss', 'sparkles', 'star', 'tag', 'thumbs-down', 'thumbs-up', 'x',
] as const;

export type Glyph = (typeof GLYPHS)[number];

export function isGlyph(name: unknown): name is Glyph {
  return typeof name === 'string' && (GLYPHS as readonly string[]).includes(name);
}

export type GlyphKind = 'date' | 'type' | 'link' | 'state' | 'plain';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DATE_START = /^(\d{4})-(\d{2})-(\d{2})/;

/** The attribute's label, else the part of its ident after the namespace. */
export function attributeLabel(attr: Pick<AttributeDef, 'ident' | 'label'>): string {
  if (typeof attr.label === 'string' && attr.label !== '') return attr.label;
  const slash = attr.ident.indexOf('/');
  return slash >= 0 ? attr.ident.slice(slash + 1) : attr.ident;
}

/** What a value-text needs to know beyond the fact: the first line of a referenced block, and the current year. */
export interface ValueContext {
  blockLine: (id: string) => string | undefined;
  year: number;
}

/** A block's first line, as references to it read. */
export function firstLine(text: string | undefined | null): string {
  return (text ?? '').split('\n')[0].trim();
}

export function valueText(attr: AttributeDef, fact: Pick<Fact, 'value' | 'ref'>, ctx: ValueContext): string {
  const value = fact.value;
  switch (attr.valueType) {
    case 'date': {
      const m = typeof value === 'string' ? DATE_START.exec(value) : null;
      if (!m) return value === null || value === undefined ? '' : String(value);
      const year = Number(m[1]);
      const month = Number(m[2]);
      if (month < 1 || month > 12) return String(value);
      const day = `${MONTHS[month - 1]} ${Number(m[3])}`;
      return year === ctx.year ? day : `${day}, ${year}`;
    }
    case 'bool':
      if (value === true) return attributeLabel(attr);
      if (value === false) return `not ${attributeLabel(attr).toLowerCase()}`;
      return '';
    case 'ref': {
      const ref = typeof fact.ref === 'string' && fact.ref !== '' ? fact.ref : typeof value === 'string' ? value : null;
      if (ref === null) return '';
      const line = ctx.blockLine(ref);
      return line === undefined ? ref : truncate(line, 40);
    }
    case 'json':
      return value === undefined ? '' : truncate(JSON.stringify(value), 40);
    default:
      return value === null || value === undefined ? '' : String(value);
  }
}

/** The attribute's display template filled in ("{label}: {value}" without one); only the first of each is replaced. */
export function displayText(attr: AttributeDef, fact: Pick<Fact, 'value' | 'ref'>, ctx: ValueContext): string {
  const template = typeof attr.display === 'string' && attr.display !== '' ? attr.display : '{label}: {value}';
  return template
    .replace('{label}', () => attributeLabel(attr))
    .replace('{value}', () => valueText(attr, fact, ctx));
}

/** Whether a fact is the person's: set by them, or by a button of a plugin they pressed. */
export function isYours(source: string): boolean {
  return source === 'user' || source.startsWith('plugin:');
}

/** Who said it: "You" for the person's facts, else the writer's name from the facts answer or the derived data. */
export function whoText(source: string, ...writers: (Record<string, unknown> | null | undefined)[]): string {
  if (isYours(source)) return 'You';
  for (const names of writers) {
    const name = names?.[source];
    if (typeof name === 'string' && name !== '') return name;
  }
  return 'Tovrin';
}

/** The longer form: a plugin's name followed by " plugin". */
export function whoLong(name: string): string {
  return name === 'You' || name === 'Tovrin' ? name : `${name} plugin`;
}

export function glyphKind(attr: AttributeDef): GlyphKind {
  if (attr.valueType === 'date') return 'date';
  if (attr.valueType === 'bool') return 'type';
  if (attr.valueType === 'ref') return 'link';
  if (attr.ident.endsWith('/status') || (attr.options?.length ?? 0) > 0) return 'state';
  return 'plain';
}

interface ListedPlugin {
  id?: unknown;
  ui?: { blockTags?: unknown } | null;
}

/**
 * Every plugin's tag settings by fact. When two plugins declare the same fact, the one whose id followed by "/"
 * begins the fact wins, else the first declared.
 */
export function tagSettings(plugins: readonly unknown[]): Map<string, TagSetting> {
  const map = new Map<string, TagSetting>();
  for (const raw of plugins) {
    const plugin = raw as ListedPlugin | null;
    const pluginId = typeof plugin?.id === 'string' ? plugin.id : '';
    const entries = plugin?.ui?.blockTags;
    if (!Array.isArray(entries)) continue;
    for (const e of entries) {
      const entry = e as { fact?: unknown; label?: unknown; icon?: unknown; show?: unknown } | null;
      if (!entry || typeof entry.fact !== 'string') continue;
      const fact = entry.fact;
      const setting: TagSetting = {
        fact,
        label: typeof entry.label === 'string' && entry.label !== '' ? entry.label : null,
        icon: typeof entry.icon === 'string' ? entry.icon : null,
        show: entry.show === 'quiet' || entry.show === 'hidden' ? entry.show : 'tag',
        pluginId,
      };
      const held = map.get(fact);
      const owns = (id: string) => id !== '' && fact.startsWith(`${id}/`);
      if (!held || (owns(pluginId) && !owns(held.pluginId))) map.set(fact, setting);
    }
  }
  return map;
}

/**
 * For each type with a membership attribute, the attributes its fields read (but that one). A field's fact is its
 * declaration's `def.fact`, else the fact step of its lineage.
 */
export function typeFieldFacts(types: unknown): Map<string, Set<string>> {
  const map = new Map<string, Set<string>>();
  for (const raw of Array.isArray(types) ? types : []) {
    const type = raw as { membership?: { attribute?: unknown } | null; fields?: unknown } | null;
    const member = type?.membership?.attribute;
    if (typeof member !== 'string') continue;
    const facts = map.get(member) ?? new Set<string>();
    for (const f of Array.isArray(type?.fields) ? type.fields : []) {
      const field = f as { def?: { fact?: unknown } | null; lineage?: unknown } | null;
      let fact: unknown = field?.def?.fact;
      if (typeof fact !== 'string' && Array.isArray(field?.lineage)) {
        fact = (field.lineage.find((step) => typeof (step as { fact?: unknown } | null)?.fact === 'string') as
          | { fact: string }
          | undefined)?.fact;
      }
      if (typeof fact === 'string' && fact !== member) facts.add(fact);
    }
    map.set(member, facts);
  }
  return map;
}

export interface TagInputs {
  attributes: ReadonlyMap<string, AttributeDef>;
  settings: ReadonlyMap<string, TagSetting>;
  /** Membership attribute to the facts its type's fields read. */
  typeFields: ReadonlyMap<string, ReadonlySet<string>>;
}

/** The facts of a paragraph that get a tag, in their order; facts of unknown attributes get none. */
export function taggedFacts(facts: readonly Fact[], { attributes, settings, typeFields }: TagInputs): Fact[] {
  const qualifying = facts.filter((f) => {
    const setting = settings.get(f.attribute);
    if (setting) return setting.show === 'tag';
    const display = attributes.get(f.attribute)?.display;
    return typeof display === 'string' && display !== '';
  });
  const ownerOf = (f: Fact) => attributes.get(f.attribute)?.owner ?? null;
  return qualifying.filter((fact) => {
    const attr = attributes.get(fact.attribute);
    if (!attr) return false;
    const fields = typeFields.get(fact.attribute);
    const flag = attr.valueType === 'bool' && attr.display === '{label}';
    if (!fields && !flag) return true;
    const others = qualifying.filter((o) => o !== fact);
    if (fields && others.some((o) => fields.has(o.attribute))) return false;
    const owner = ownerOf(fact);
    return !(owner !== null && owner !== 'core' && others.some((o) => ownerOf(o) === owner));
  });
}

/** The value that counts for an attribute: the person's first, then the most confident (none counts as 1), then the newest. */
export function countingFact(facts: readonly Fact[], attribute: string): Fact | null {
  let best: Fact | null = null;
  const rank = (f: Fact): [number, number, number] => [
    isYours(f.source) ? 1 : 0,
    typeof f.confidence === 'number' ? f.confidence : 1,
    f.createdAt ?? 0,
  ];
  for (const f of facts) {
    if (f.attribute !== attribute) continue;
    if (!best) {
      best = f;
      continue;
    }
    const [a, b] = [rank(f), rank(best)];
    if (a[0] > b[0] || (a[0] === b[0] && (a[1] > b[1] || (a[1] === b[1] && a[2] > b[2])))) best = f;
  }
  return best;
}

/** The title of a fact tag: its label, who said it, how sure (found facts) and the words it came from. */
export function tagTitle(label: string, fact: Fact, who: string): string {
  const parts = [label, who];
  if (!isYours(fact.source) && typeof fact.confidence === 'number') parts.push(`${Math.round(fact.confidence * 100)}%`);
  if (fact.anchor && typeof fact.anchor.quote === 'string') parts.push(`from “${truncate(fact.anchor.quote, 40)}”`);
  return parts.join(' · ');
}
