// The rules of the plugin pages that need no browser: captions, the store's lines and row states, which sections
// and controls a plugin's page shows, and the install sheet's defaults, button and grant.

export interface PluginActivity {
  name?: string;
  runs?: number;
  at?: number | null;
  error?: string | null;
  errorAt?: number | null;
  sent?: { host: string; at: number; bytes: number }[];
  errors?: { message: string; at: number; count: number }[];
}

export interface PluginListing {
  id: string;
  name: string;
  version?: string | null;
  description?: string | null;
  author?: string | null;
  icon?: string | null;
  source?: 'builtin' | 'local' | 'store' | string;
  path?: string | null;
  enabled?: boolean;
  loaded?: boolean;
  runs?: string;
  approval?: 'needed' | 'more' | null;
  problem?: string | null;
  update?: string | null;
  cloud?: boolean | null;
  extractors?: { id: string; title: string; produces?: string[]; version?: number | string }[];
  contributes?: { kind: string; name: string; details?: string }[];
  data?: { blocks?: number; edited?: number; storeBytes?: number };
  work?: { kinds?: string[]; callsPerDay?: number | null };
  runner?: { here?: boolean; line?: string; state?: string; reason?: { kind: string; message: string } | null } | null;
  activity?: PluginActivity | null;
  types?: { id: string; label?: string }[];
  ui?: { views?: { id: string; label: string }[]; viewers?: unknown[] } | null;
}

export interface StorePlugin {
  id: string;
  name: string;
  summary?: string;
  author?: string;
  icon?: string;
  problem?: string | null;
  listed?: boolean;
  available?: boolean;
  installed?: string | null;
  update?: string | null;
  revoked?: string | null;
  space?: { on?: boolean; here?: boolean; synced?: boolean; runs?: string } | null;
  status?: { status?: string; reason?: string } | null;
}

export const needsApproval = (p: Pick<PluginListing, 'approval'>) => p.approval === 'needed' || p.approval === 'more';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** An extractor title as it reads inside a sentence: "PDF" stays, "Scanned pages" becomes "scanned pages". */
export function inSentence(title: string): string {
  return /^\p{Lu}\p{Ll}/u.test(title) ? title[0]!.toLowerCase() + title.slice(1) : title;
}

/** What a plugin offers, in a few words for its row. */
export function shortCaption(p: PluginListing): string {
  const parts: string[] = [];
  const views = Array.isArray(p.ui?.views) ? p.ui.views : [];
  if (views.length === 1) parts.push(`${views[0]!.label} view`);
  else if (views.length > 1) parts.push(`${views.length} views`);
  const facts = (p.contributes ?? []).filter((c) => c.kind === 'attribute').length;
  if (facts > 0) parts.push(plural(facts, 'fact', 'facts'));
  const extractors = p.extractors ?? [];
  if (extractors.length > 0) parts.push(`Reads ${extractors.map((e) => inSentence(e.title)).join(', ')}`);
  if (Array.isArray(p.ui?.viewers) && p.ui.viewers.length > 0) parts.push('Shows files');
  if (parts.length === 0 && (p.contributes ?? []).some((c) => c.kind === 'writes')) parts.push('Paragraphs of its own');
  return parts.slice(0, 2).join(' · ');
}

export function fallbackCaption(p: PluginListing): string {
  if (needsApproval(p)) return 'Asks before it runs';
  if (p.id === 'core.gather') return 'Gathered views of your notes';
  return shortCaption(p) || 'Built in';
}

/** The caption of a row on the "In this space" tab: the first that applies. */
export function spaceRowCaption(p: PluginListing, store: StorePlugin | null): string {
  if (store?.revoked) return `Off: ${store.revoked}`;
  if (p.problem) return p.problem;
  if (store?.problem && !p.enabled) return store.problem;
  if (p.approval === 'more') return 'Asks for more';
  if (p.approval === 'needed') return 'Asks before it runs';
  if (p.loaded && (p.work?.kinds ?? []).length === 0) return addsSentences(p.ui)[0]?.sentence ?? fallbackCaption(p);
  return p.runner?.line || fallbackCaption(p);
}

/** The line the browse tab shows for a store answer that is not "ok". */
export function storeStateLine(state: string): { text: string; danger: boolean; retry: boolean } | null {
  switch (state) {
    case 'ok':
      return null;
    case 'unavailable':
      return { text: "The store isn't available", danger: false, retry: false };
    case 'offline':
      return { text: "Can't reach the store", danger: true, retry: true };
    case 'untrusted':
      return { text: "The store's catalog didn't pass its check", danger: true, retry: true };
    default:
      return { text: 'Store out of date', danger: true, retry: true };
  }
}

/**
 * The state word of a store row. `onHere`: the plugin of that id is on in the current space by the plugin listing,
 * however it was installed (from the store or from the plugins folder).
 */
export function storeRowState(p: StorePlugin, runsHere: boolean, onHere = false): string | null {
  if (p.revoked) return 'Off';
  if (p.update) return 'Update';
  if (p.space?.on || onHere) return 'On';
  if (p.installed && runsHere) return 'Off';
  if (p.listed && p.available === false) return 'Unavailable';
  return null;
}

// The plugin page ---------------------------------------------------------------------------------------------

export type Section = 'about' | 'status' | 'did' | 'adds' | 'can' | 'approved' | 'runs' | 'data' | 'remove' | 'developers';

export interface StorePage extends StorePlugin {
  version?: string;
  can?: {
    work?: boolean;
    sentence?: string;
    items?: { kind: string; title: string; detail?: string; warn?: boolean }[];
    adds?: string[];
    previews?: AddsPreview[][];
  };
  canError?: string;
}

export interface PageState {
  nothingToRun: boolean;
  on: boolean;
  local: boolean;
  synced: boolean;
  update: string | null;
  control: 'switch' | null;
  install: boolean;
  needsSync: boolean;
  runsLine: string | null;
  /** The runner's state when the runs line is this computer's runner's (the line is then only for display). */
  runner: RunnerState | null;
  problem: string | null;
  did: boolean;
  sections: Section[];
  rerun: 'Run now' | 'Run again' | null;
}

/**
 * Which controls and sections a plugin's page shows, from its store page S, its listing entry L, whether plugins run
 * here, and, for a plugin that is part of the app, its in-app description W (whether it is on).
 */
export function pageState(S: StorePage | null, L: PluginListing | null, runsHere: boolean, W: { enabled: boolean } | null = null): PageState {
  const builtIn = L?.source === 'builtin';
  const nothingToRunHere = S?.can && typeof S.can.work === 'boolean' ? !S.can.work : L !== null && !builtIn && (L.work?.kinds ?? []).length === 0;
  const nothingToRun = nothingToRunHere && W === null;
  let on: boolean;
  if (W) on = W.enabled;
  else if (S?.space) on = Boolean(S.space.on) && (L ? Boolean(L.enabled) : true);
  else on = Boolean(L?.enabled);
  const local = runsHere && (S?.space?.here ?? true);
  const synced = S?.space?.synced ?? true;
  const update = local ? (S?.update ?? L?.update ?? null) : on ? (L?.update ?? null) : null;
  let control: 'switch' | null = null;
  if (W || on) control = 'switch';
  else if (S?.revoked) control = null;
  else if ((L !== null || S?.available === true) && (local || synced || nothingToRun)) control = 'switch';
  const install = control === 'switch' && !on && local && S !== null && !S.installed && !L?.loaded;
  const needsSync = !on && !local && Boolean(S?.space) && !synced && !nothingToRun;
  const runsLine = on && !W && !nothingToRun ? (S?.space?.runs ?? L?.runner?.line ?? null) : null;
  const runner = runsLine !== null && !S?.space?.runs && L?.runner?.state ? { state: L.runner.state, here: L.runner.here !== false } : null;
  const storeStatus = S?.status?.status && !S.installed ? (S.status.reason ?? `This version was ${S.status.status}`) : null;
  const problem = S?.revoked ?? storeStatus ?? S?.problem ?? L?.problem ?? null;
  const did = on && !nothingToRun && Boolean(L?.runner);
  const sections: Section[] = ['about'];
  if (runsLine || needsSync || problem || update) sections.push('status');
  if (did) sections.push('did');
  if (on && (W || L?.loaded || (L?.data?.blocks ?? 0) > 0)) sections.push('adds');
  sections.push('can');
  if (on && L && !builtIn) sections.push('approved');
  if (on && L && !nothingToRun) sections.push('runs');
  if ((L?.data?.blocks ?? 0) > 0 || (L?.data?.storeBytes ?? 0) > 0) sections.push('data');
  if (runsHere && (S?.installed || (L?.source === 'store' && L.loaded))) sections.push('remove');
  if (L?.loaded && !W) sections.push('developers');
  const kinds = L?.work?.kinds ?? [];
  const rerun = did && (kinds.includes('shared') || kinds.includes('index')) ? (L?.activity?.runs ? 'Run again' : 'Run now') : null;
  return { nothingToRun, on, local, synced, update, control, install, needsSync, runsLine, runner, problem, did, sections, rerun };
}

export interface RunnerState {
  state: string;
  here: boolean;
}

/**
 * The "Runs" fact of a plugin's page: from the runner's state when this computer's runner gives one, else read out of
 * the runs line (a store's sentence).
 */
export function runsFact(line: string | null, runner: RunnerState | null = null): string | null {
  if (!line) return null;
  if (runner?.state === 'running' && runner.here) return 'This computer';
  if (runner?.state === 'restarting') return 'Waiting';
  // A runner elsewhere (Tovrin Compute) says where in its sentence.
  if (runner?.here) return line;
  const where = /^Runs (?:on|in) (.+)$/.exec(line);
  if (where) return where[1] === 'this computer' ? 'This computer' : where[1]!;
  if (line.startsWith('Waiting')) return 'Waiting';
  if (line.startsWith('Not allowed')) return 'Not allowed';
  if (line.includes('is off')) return 'Off here';
  if (line.includes('synced')) return 'Needs sync';
  return line;
}

/** The toast after asking for a run that the page does not follow. */
export function rerunToast(name: string, again: boolean, elsewhere: boolean): string {
  return `${elsewhere ? `Asked to run ${name}` : `${name} is running`}${again ? ' again' : ''}`;
}

/** What a plugin's page lists of what it may do: the store page's items, else its asks as the server words them. */
export interface CanItem {
  kind: string;
  title: string;
  detail?: string;
  warn?: boolean;
}

/** The "Reads" fact from its read item: nothing, all your notes, or notes you pick. */
export function readsFact(items: readonly CanItem[]): string | null {
  const read = items.find((i) => i.kind === 'read');
  if (!read) return null;
  const words = `${read.title} ${read.detail ?? ''}`.toLowerCase();
  if (/\b(no note|nothing)\b/.test(read.title.toLowerCase())) return 'Nothing';
  if (words.includes('all your notes') || words.includes('every note')) return 'Your notes';
  return 'Notes you pick';
}

/** The "Sends" fact: how many hosts its network items name, or "Nothing". */
export function sendsFact(items: readonly CanItem[]): string {
  const n = items.filter((i) => i.kind === 'net' && !/\bnothing\b/i.test(i.title)).length;
  return n === 0 ? 'Nothing' : plural(n, 'host', 'hosts');
}

/** The rows of "What it adds" that a listing entry gives (label, meta, count), or none. */
export function addsRows(p: PluginListing): { label: string; meta: string; count: number }[] {
  const rows: { label: string; meta: string; count: number }[] = [];
  const views = Array.isArray(p.ui?.views) ? p.ui.views : [];
  if (views.length > 0) rows.push({ label: 'Views', meta: views.map((v) => v.label).join(', '), count: views.length });
  const facts = (p.contributes ?? []).filter((c) => c.kind === 'attribute');
  if (facts.length > 0) rows.push({ label: 'Facts', meta: facts.map((f) => f.details || f.name).join(', '), count: facts.length });
  const blocks = p.data?.blocks ?? 0;
  if (blocks > 0 || (p.contributes ?? []).some((c) => c.kind === 'writes')) rows.push({ label: 'Its paragraphs', meta: '', count: blocks });
  const extractors = p.extractors ?? [];
  if (extractors.length > 0) rows.push({ label: 'Reads files', meta: extractors.map((e) => e.title).join(', '), count: extractors.length });
  const viewers = Array.isArray(p.ui?.viewers) ? (p.ui.viewers as { title?: string }[]) : [];
  if (viewers.length > 0) rows.push({ label: 'Shows files', meta: viewers.map((v) => v.title ?? '').filter(Boolean).join(', '), count: viewers.length });
  return rows;
}

/** A store's size: bytes, whole kilobytes, or megabytes with one decimal. */
export function storeSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// The install sheet ---------------------------------------------------------------------------------------------

export interface SheetSecret {
  name: string;
  host: string;
  set: boolean;
  key: { id: string } | null;
  keys: { id: string; name: string; here: boolean }[];
  state?: string | null;
}

export interface InstallSheet {
  name: string;
  id: string;
  version: string | null;
  author: string | null;
  level: string;
  trust: 'sandbox' | 'full';
  granted: boolean;
  pending: string[] | null;
  problems: string[];
  warnings: string[];
  sentence: string;
  pick: { question: string; choices: { id: string; label: string; detail: string; blocks: number }[] } | null;
  sends: boolean;
  spaceBlocks: number;
  secrets: SheetSecret[];
  items: { kind: string; title: string; detail: string; warn: boolean; secret?: string }[];
  adds: string[];
  origin: string;
  computations: { id: string; label: string; words: string; detail: string; kind: string }[];
  sendsFrom: { chosen: string | null; choices: { id: string; name: string }[] } | null;
  agent: boolean;
  later: { title: string; detail: string }[];
}

/** What the person has chosen on the sheet. A secret's key is null for "A new key". */
export interface SheetChoices {
  pick: string | null;
  computer: string | null;
  keys: Record<string, string | null>;
  typed: Record<string, string>;
  agent: boolean;
}

export function sheetDefaults(sheet: InstallSheet): SheetChoices {
  const keys: Record<string, string | null> = {};
  for (const s of sheet.secrets) keys[s.name] = s.key?.id ?? s.keys[0]?.id ?? null;
  return {
    pick: sheet.pick?.choices[0]?.id ?? null,
    computer: sheet.sendsFrom ? (sheet.sendsFrom.chosen ?? sheet.sendsFrom.choices[0]?.id ?? null) : null,
    keys,
    typed: {},
    agent: false,
  };
}

export function sheetTitle(sheet: InstallSheet | null, done: boolean, spaceName: string | null): string {
  if (!sheet) return 'Plugin';
  if (done) return `${sheet.name} is on`;
  if (sheet.granted) return sheet.pending ? `${sheet.name} asks for more` : `What ${sheet.name} may do`;
  return spaceName ? `Turn on ${sheet.name} in ${spaceName}?` : `Turn on ${sheet.name}?`;
}

export function primaryLabel(sheet: InstallSheet, spaceName: string | null): string {
  if (sheet.granted) return sheet.pending ? 'Approve' : 'Save';
  return spaceName ? `Turn on in ${spaceName}` : 'Turn on';
}

/** Whether a secret has what it needs: a value kept already, a chosen key, or a typed value. */
const secretAnswered = (s: SheetSecret, c: SheetChoices) => s.set || c.keys[s.name] != null || (c.typed[s.name] ?? '').trim() !== '';

export function canSubmit(sheet: InstallSheet, c: SheetChoices): boolean {
  if (sheet.problems.length > 0) return false;
  if (sheet.pick && !sheet.pick.choices.some((x) => x.id === c.pick)) return false;
  return sheet.secrets.every((s) => secretAnswered(s, c));
}

/** The warning for a pick that holds more than half the space, for a plugin that sends data out. */
export function halfWarning(sheet: InstallSheet, pick: string | null): string | null {
  const choice = sheet.pick?.choices.find((x) => x.id === pick);
  if (!sheet.sends || !choice || choice.blocks * 2 <= sheet.spaceBlocks) return null;
  return `${choice.blocks} of ${sheet.spaceBlocks} paragraphs, and it can send things out`;
}

export interface GrantBody {
  scope?: string;
  secrets: Record<string, string>;
  keys: Record<string, string>;
  agent: boolean;
  effectsOn?: string;
}

/** The grant sent for the sheet: a chosen key goes under `keys`; with "A new key" (or no keys) the typed value goes under `secrets`. */
export function grantBody(sheet: InstallSheet, c: SheetChoices): GrantBody {
  const body: GrantBody = { secrets: {}, keys: {}, agent: sheet.agent && c.agent };
  if (sheet.pick && c.pick) body.scope = c.pick;
  if (sheet.sendsFrom && c.computer) body.effectsOn = c.computer;
  for (const s of sheet.secrets) {
    const typed = (c.typed[s.name] ?? '').trim();
    const key = c.keys[s.name];
    if (key != null) body.keys[s.name] = key;
    else if (typed !== '') body.secrets[s.name] = typed;
  }
  return body;
}

/** The done state's line. */
export function doneLine(sheet: InstallSheet, pick: string | null, fromStore: boolean): string {
  const label = sheet.pick?.choices.find((x) => x.id === pick)?.label;
  const first = label ? `It reads ${label}. ` : '';
  if (fromStore) return `${first}Its runner gets it from the store.`;
  if (sheet.level === 'nothing-leaves') return `${first}Nothing it reads leaves this device.`;
  return `${first}Each request it makes shows in its outbound log.`;
}

// What a plugin adds -----------------------------------------------------------------------------------------

/** One item a sentence of what a plugin adds would show: a button, a view or a tag, drawn inert. */
export interface AddsPreview {
  icon: string | null;
  label: string;
  tag?: boolean;
}

export interface AddsSentence {
  sentence: string;
  previews: AddsPreview[];
}

interface UiEntry {
  icon?: unknown;
  label?: unknown;
  when?: unknown;
  show?: unknown;
  set?: { value?: unknown } | null;
}

const adds = (n: number, one: string, many: string) => (n === 1 ? `Adds ${one}` : `Adds ${n} ${many}`);

/** The sentences of what a plugin's contribution points add to the notes, each with the items it would show. */
export function addsSentences(ui: unknown): AddsSentence[] {
  const u = (ui && typeof ui === 'object' ? ui : {}) as Record<string, unknown>;
  const list = (x: unknown) => (Array.isArray(x) ? (x.filter((e) => e && typeof e === 'object') as UiEntry[]) : []);
  const preview = (e: UiEntry): AddsPreview => ({ icon: typeof e.icon === 'string' ? e.icon : null, label: typeof e.label === 'string' ? e.label : '' });
  const out: AddsSentence[] = [];
  const actions = list(u.blockActions);
  const forRequest = actions.filter((a) => a.set?.value === '$request');
  const onParagraphs = actions.filter((a) => a.set?.value !== '$request');
  if (onParagraphs.length > 0) {
    const where = onParagraphs.every((a) => a.when) ? ' to some paragraphs' : ' to each paragraph';
    out.push({ sentence: `${adds(onParagraphs.length, 'a button', 'buttons')}${where}`, previews: onParagraphs.map(preview) });
  }
  if (forRequest.length > 0) {
    out.push({ sentence: `${adds(forRequest.length, 'a button', 'buttons')} to what its view shows`, previews: forRequest.map(preview) });
  }
  const views = list(u.views);
  if (views.length > 0) out.push({ sentence: adds(views.length, 'a view', 'views'), previews: views.map(preview) });
  const tags = list(u.blockTags).filter((t) => (t.show ?? 'tag') === 'tag');
  if (tags.length > 0) {
    out.push({
      sentence: 'Shows a tag under paragraphs it marks',
      previews: tags.map((t) => ({ icon: typeof t.icon === 'string' ? t.icon : 'tag', label: typeof t.label === 'string' && t.label !== '' ? t.label : 'Tag', tag: true })),
    });
  }
  if (u.mention && typeof u.mention === 'object') out.push({ sentence: 'Appears in the @ menu', previews: [] });
  return out;
}

/** The store page's sentences of what it adds, each with its previews. */
export function storeAdds(can: StorePage['can']): AddsSentence[] {
  return (can?.adds ?? []).map((sentence, i) => ({ sentence, previews: can?.previews?.[i] ?? [] }));
}

/** The glyph kind of a sentence of what a plugin adds. */
export function addsGlyph(sentence: string): 'button' | 'view' | 'tag' | 'plus' {
  if (/\bbuttons?\b/.test(sentence)) return 'button';
  if (/\bviews?\b/.test(sentence)) return 'view';
  if (/\btag\b/.test(sentence)) return 'tag';
  return 'plus';
}
