// Settings places and the decisions of the settings kit that need no browser: hashes, back targets, glyph choice
// and failure texts.
import { failureText } from '../feedback/AsyncButton';
import { currentLayout, type Layout } from '../../lib/layout';
import { routeHash, type Route } from '../../router/route';

/** A settings place: the segments after "#/settings". */
export type SettingsPath = readonly string[];

/** Where a row leads: a settings place, or the hash of any other page ("#/plugins/build"). */
export type RowTarget = SettingsPath | `#${string}`;

export type BackTarget = { label: string; path: SettingsPath } | { label: string; route: Route };

export function settingsHash(path: SettingsPath): string {
  return `#/settings/${path.map(encodeURIComponent).join('/')}`;
}

export function targetHash(to: RowTarget): string {
  return typeof to === 'string' ? to : settingsHash(to);
}

export function backHash(back: BackTarget): string {
  return 'path' in back ? settingsHash(back.path) : routeHash(back.route);
}

export function backRoute(back: BackTarget): Route {
  return 'path' in back ? { name: 'settings', path: [...back.path] } : back.route;
}

/**
 * The back a settings page shows: on compact a page without one on a non-empty settings path goes back to the
 * settings root; elsewhere a back to the settings root is dropped, since the settings navigation is on screen.
 */
export function resolveBack(back: BackTarget | null | undefined, layout: Layout, path: SettingsPath): BackTarget | null {
  if (layout === 'compact') {
    if (back) return back;
    return path.length > 0 ? { label: 'Settings', path: [] } : null;
  }
  if (back && 'path' in back && back.path.length === 0) return null;
  return back ?? null;
}

/** A failure's message, or the value as text. */
export function errorText(error: unknown): string {
  return failureText(error);
}

export function isCompact(): boolean {
  return currentLayout() === 'compact';
}

// ---- Glyphs ----

export type GlyphIcon =
  | 'book'
  | 'link'
  | 'globe'
  | 'hash'
  | 'text'
  | 'calendar'
  | 'list'
  | 'file'
  | 'image'
  | 'chart'
  | 'sparkles'
  | 'person'
  | 'mail'
  | 'tag'
  | 'music'
  | 'plug';

const ICON_NAMES: Readonly<Record<string, GlyphIcon>> = {
  book: 'book',
  books: 'book',
  reading: 'book',
  link: 'link',
  links: 'link',
  web: 'globe',
  globe: 'globe',
  count: 'hash',
  hash: 'hash',
  words: 'text',
  text: 'text',
  calendar: 'calendar',
  date: 'calendar',
  task: 'list',
  tasks: 'list',
  list: 'list',
  file: 'file',
  files: 'file',
  image: 'image',
  chart: 'chart',
  sparkles: 'sparkles',
  ai: 'sparkles',
  people: 'person',
  person: 'person',
  mail: 'mail',
  tag: 'tag',
  music: 'music',
};

// Each pattern matches at the start of a word, ignoring case.
const PATTERNS: readonly [RegExp, GlyphIcon][] = [
  [/\b(book|reading list|read list|author)/i, 'book'],
  [/\b(link|web address|url)/i, 'link'],
  [/\b(count|word|words|minutes)/i, 'hash'],
  [/\b(date|calendar|due)/i, 'calendar'],
  [/\b(task|todo|to-do)/i, 'list'],
  [/\b(file|pdf|image)/i, 'file'],
  [/\b(summar|ask|ai)/i, 'sparkles'],
  [/\b(people|person|contact)/i, 'person'],
];

/** The glyph of a thing: by its icon name when it has a known one, else by what its name and description say. */
export function glyphIcon(icon: string | undefined, name: string, about = ''): GlyphIcon {
  const named = icon ? ICON_NAMES[icon.toLowerCase()] : undefined;
  if (named) return named;
  const text = `${name} ${about}`;
  for (const [pattern, glyph] of PATTERNS) if (pattern.test(text)) return glyph;
  return 'plug';
}

export const GLYPH_TINTS = ['question', 'claim', 'source', 'idea', 'todo'] as const;

/** The kind colour a glyph is tinted with: a 32-bit hash (×31 plus each character's code), modulo 5. */
export function glyphTint(key: string): (typeof GLYPH_TINTS)[number] {
  let h = 0;
  for (let i = 0; i < key.length; i++) h = (Math.imul(h, 31) + key.charCodeAt(i)) >>> 0;
  return GLYPH_TINTS[h % GLYPH_TINTS.length];
}

/** The icon size of a glyph: 16 px, 20 px when large, or 44 % of a tile. */
export function glyphSize(large: boolean | undefined, tile: number | undefined): number {
  if (tile) return Math.round(tile * 0.44);
  return large ? 20 : 16;
}
