// The words of the developer tools: conditions, lineage and write meanings of types, migration ops, counts, the
// schedule of a computation and its status, and the event log's columns. Pure functions over the server's answers.
import { truncate } from '../lib/format';

// ---------------------------------------------------------------- answers as read

export interface TypeField {
  name: string;
  lineage?: LineageStep[];
  write?: string;
}

export type LineageStep = Record<string, unknown>;

export interface TypeInfo {
  id: string;
  label?: string;
  from?: unknown;
  where?: unknown;
  membership?: { attribute?: string } | null;
  owner?: string;
  title?: string | null;
  fields?: TypeField[];
  dependents?: { type: string; fields?: string[] }[];
}

export interface AttributeInfo {
  id: string;
  ident: string;
  label?: string;
  owner?: string;
  valueType?: string;
  cardinality?: string;
  options?: string[];
  aliases?: string[];
  live?: number;
  aligned?: { from: string; to: string; match?: string; owner?: string }[];
}

export interface ComputationInfo {
  id: string;
  label?: string;
  version?: unknown;
  interest?: string | null;
  on?: string[];
  every?: number | null;
  writes?: string[];
  blocks?: string[];
  running?: boolean;
  lastError?: string | null;
  pending?: number;
  runs?: number;
  skipped?: number;
  failed?: number;
  callsToday?: number;
  callsPerDay?: number | null;
  routed?: { relevant: number; considered: number } | null;
  ai?: { calls?: number; cachedHits?: number; entries?: number; cache?: boolean } | null;
  lastRunAt?: number | null;
  lastWroteAt?: number | null;
}

export interface SystemEvent {
  seq: number;
  tx: number;
  depth: number;
  at: number;
  origin: string;
  name: string;
  attribute: string | null;
  entity: string;
  value: unknown;
}

export type MigrationOp = Record<string, unknown> & { op: string };

export interface MigrationImpact {
  name: string;
  kind: string;
  owner: string;
  reads: string;
  status: string;
  reasons?: string[];
}

export interface MigrationInfo {
  id: string;
  owner: string;
  from: number;
  to: number;
  at: number;
  note?: string | null;
  ops: MigrationOp[];
  inferred?: number;
  impact?: MigrationImpact[];
}

export interface UsageAnswer {
  owners: { owner: string; label?: string; by?: string }[];
  rows: { owner: string; purpose: string; model: string; calls: number; cached: number; tokensIn: number; tokensOut: number; ms: number }[];
  byDay: { day: string; calls: number; cached: number }[];
  recent: { at: number; owner: string; purpose: string; cached: boolean; provider: string; ms: number; tokensIn: number; tokensOut: number }[];
}

// ---------------------------------------------------------------- types

const json = (value: unknown) => JSON.stringify(value) ?? 'undefined';
const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** "blocks", or "entities (<from as JSON>)". */
export function fromWords(from: unknown): string {
  return from === undefined || from === 'block' ? 'blocks' : `entities (${json(from)})`;
}

const COMPARISONS: readonly [string, string][] = [
  ['lt', '<'],
  ['lte', '≤'],
  ['gt', '>'],
  ['gte', '≥'],
];

function operandWords(operand: unknown): string {
  if (isObject(operand) && operand.param === 'today') {
    const days = operand.days;
    if (typeof days === 'number' && days !== 0) return `today ${days > 0 ? '+' : '-'}${Math.abs(days)}d`;
    return 'today';
  }
  return json(operand);
}

/** A type's condition in words: "every block" when there is none. */
export function conditionWords(cond: unknown): string {
  if (cond === null || cond === undefined) return 'every block';
  if (!isObject(cond)) return json(cond);
  if (Array.isArray(cond.all)) return cond.all.map(conditionWords).join(' and ');
  if (Array.isArray(cond.any)) return `(${cond.any.map(conditionWords).join(' or ')})`;
  if ('not' in cond) return `not ${conditionWords(cond.not)}`;
  if (typeof cond.type === 'string') return `is a ${cond.type}`;
  if (typeof cond.fact === 'string') {
    const fact = cond.fact;
    const compared = COMPARISONS.filter(([key]) => key in cond).map(([key, op]) => `${fact} ${op} ${operandWords(cond[key])}`);
    if (compared.length > 0) return compared.join(' and ');
    if ('is' in cond) return `${fact} is ${json(cond.is)}`;
    if (Array.isArray(cond.in)) return `${fact} in ${cond.in.map(json).join(', ')}`;
    return `has ${fact}`;
  }
  return json(cond);
}

/** One step of where a field's value comes from. */
export function lineageStepWords(step: LineageStep): string {
  if ('text' in step) return step.text === 'firstLine' ? 'your words (first line)' : 'your words';
  if ('structure' in step) return `structure: ${String(step.structure)}`;
  if ('fact' in step) return String(step.fact);
  if ('field' in step) return step.type ? `${String(step.type)}.${String(step.field)}` : String(step.field);
  return `is a ${String(step.type)}`;
}

/** A field's lineage joined by " → ", or "—" when it has none. */
export function lineageWords(lineage: readonly LineageStep[] | undefined): string {
  return lineage && lineage.length > 0 ? lineage.map(lineageStepWords).join(' → ') : '—';
}

export const WRITE_MEANINGS: Record<string, string> = {
  words: 'Editing it edits your words',
  fact: 'Stored as a fact',
  'fact-or-words': 'Rewrites your words where it was read from them, otherwise stored as a fact',
  move: 'Moves the block',
  'read-only': "Computed; can't be edited here",
};

/** "Read by <type> (<fields>), …" or "No other type reads it yet". */
export function dependentsWords(dependents: TypeInfo['dependents']): string {
  if (!dependents || dependents.length === 0) return 'No other type reads it yet';
  return `Read by ${dependents.map((d) => `${d.type} (${(d.fields ?? []).join(', ')})`).join(', ')}`;
}

// ---------------------------------------------------------------- attributes

/** "text, many (a, b)": the value type, its cardinality and its options. */
export function valueWords(a: AttributeInfo): string {
  const many = a.cardinality === 'many' ? ', many' : '';
  const options = a.options && a.options.length > 0 ? ` (${a.options.join(', ')})` : '';
  return `${a.valueType ?? ''}${many}${options}`;
}

/** The sections of the attributes tab: one per owner, in the order first seen, "Core" for "core". */
export function attributesByOwner(list: readonly AttributeInfo[]): { owner: string; title: string; items: AttributeInfo[] }[] {
  const groups = new Map<string, AttributeInfo[]>();
  for (const a of list) {
    const owner = a.owner ?? '';
    if (!groups.has(owner)) groups.set(owner, []);
    groups.get(owner)!.push(a);
  }
  return [...groups].map(([owner, items]) => ({ owner, title: owner === 'core' ? 'Core' : owner, items }));
}

// ---------------------------------------------------------------- computations

/** "every <n> min" for a scheduled computation (`every` in milliseconds), or null. */
export function everyWords(every: number | null | undefined): string | null {
  if (typeof every !== 'number' || !(every > 0)) return null;
  return `every ${Math.round(every / 60_000)} min`;
}

export type StatusTone = 'accent' | 'danger' | 'warning' | 'success';

/** The status tag: running, failing, queued or idle, in that order. */
export function computationStatus(c: ComputationInfo): { text: string; tone: StatusTone } {
  if (c.running) return { text: 'Running', tone: 'accent' };
  if (c.lastError) return { text: 'Failing', tone: 'danger' };
  if ((c.pending ?? 0) > 0) return { text: `${c.pending} queued`, tone: 'warning' };
  return { text: 'Idle', tone: 'success' };
}

/** "<runs> run(s) · <skipped> skipped", plus " · <failed> failed" when any failed. */
export function runsWords(c: ComputationInfo): string {
  const failed = (c.failed ?? 0) > 0 ? ` · ${c.failed} failed` : '';
  return `${c.runs ?? 0} run(s) · ${c.skipped ?? 0} skipped${failed}`;
}

/** The AI line, when any of its counts is not zero. */
export function aiWords(ai: ComputationInfo['ai']): string | null {
  if (!ai) return null;
  const { calls = 0, cachedHits = 0, entries = 0 } = ai;
  if (calls === 0 && cachedHits === 0 && entries === 0) return null;
  return `AI: ${calls} calls, ${cachedHits} cached · ${entries} held`;
}

/** Where a computation may write blocks of its own, in words. */
export function ownBlocksWords(blocks: readonly string[] | undefined): string | null {
  const parts: string[] = [];
  if (blocks?.includes('under')) parts.push('blocks under the note');
  if (blocks?.includes('home')) parts.push('in its home');
  return parts.length > 0 ? parts.join(' and ') : null;
}

// ---------------------------------------------------------------- usage

/** Counts of 1,000 and more as "<n.n>k", of 10,000 and more as "<n>k" (cut, never rounded up past what was counted). */
export function countWords(n: number): string {
  if (n >= 10_000) return `${Math.floor(n / 1000)}k`;
  if (n >= 1000) return `${(Math.floor(n / 100) / 10).toFixed(1)}k`;
  return String(n);
}

/** Seconds with one decimal, from milliseconds: "1.5s". */
export const secondsWords = (ms: number) => `${(ms / 1000).toFixed(1)}s`;

/** The usage rows grouped by owner, owners ordered by their total calls (most first). */
export function usageGroups(usage: UsageAnswer): { owner: string; label: string; by: string | null; rows: UsageAnswer['rows'] }[] {
  const groups = new Map<string, UsageAnswer['rows']>();
  for (const row of usage.rows) {
    if (!groups.has(row.owner)) groups.set(row.owner, []);
    groups.get(row.owner)!.push(row);
  }
  const total = (rows: UsageAnswer['rows']) => rows.reduce((n, r) => n + r.calls, 0);
  return [...groups]
    .sort((a, b) => total(b[1]) - total(a[1]))
    .map(([owner, rows]) => {
      const known = usage.owners.find((o) => o.owner === owner);
      return { owner, label: known?.label ?? owner, by: known?.by ?? null, rows };
    });
}

// ---------------------------------------------------------------- events

export const EVENT_PAGE = 100;

/** Whether a loaded page was full, so that older events may follow. */
export const offersOlder = (lastPage: readonly unknown[]) => lastPage.length === EVENT_PAGE;

/**
 * The part of the event log the tab has read under one choice of filters (`filter`): events newest first, with no
 * gap, and whether older ones may follow (the page that brought the oldest was full).
 */
export interface EventLog {
  filter: string;
  events: SystemEvent[];
  more: boolean;
}

/**
 * The log after its newest page was read again. The older events loaded before stay below the page, each once,
 * as long as the page reaches them; a page that does not (more new events than a page holds came in between, so
 * some may be missing) or that is not full (it holds every event there is) stands alone, as does one read under
 * other filters.
 */
export function withNewest(log: EventLog | null, filter: string, page: SystemEvent[]): EventLog {
  const fresh = { filter, events: page, more: offersOlder(page) };
  if (!log || log.filter !== filter || log.events.length === 0 || !fresh.more) return fresh;
  const oldest = page[page.length - 1].seq;
  if (log.events[0].seq < oldest) return fresh;
  const below = log.events.filter((e) => e.seq < oldest);
  return below.length === 0 ? fresh : { filter, events: [...page, ...below], more: log.more };
}

/**
 * The log with the page read with "Older" (`before` = the seq of the oldest event it had then) appended. An answer
 * that no longer fits (the filters changed, or a refetch started the log again meanwhile) is dropped.
 */
export function withOlder(log: EventLog | null, filter: string, before: number, page: SystemEvent[]): EventLog | null {
  if (!log || log.filter !== filter || log.events[log.events.length - 1]?.seq !== before) return log;
  return { filter, events: [...log.events, ...page.filter((e) => e.seq < before)], more: offersOlder(page) };
}

export const EVENT_KINDS: readonly { id: string; label: string }[] = [
  { id: '', label: 'Any kind' },
  { id: 'block.*', label: 'Blocks' },
  { id: 'fact.*', label: 'Facts' },
  { id: 'fact.asserted', label: 'Facts set' },
  { id: 'fact.ended', label: 'Facts ended' },
  { id: 'schema.*', label: 'Schema changes' },
  { id: 'entity.*', label: 'Entities' },
];

/** Who made a change: "you" for the person; else the origin without "computation:", "plugin:" shown as "plugin ". */
export function whoWords(origin: string): string {
  if (origin === 'user') return 'you';
  if (origin.startsWith('computation:')) return origin.slice('computation:'.length);
  if (origin.startsWith('plugin:')) return `plugin ${origin.slice('plugin:'.length)}`;
  return origin;
}

/** The "Who" filter: anyone, you, then every other origin seen. */
export function originChoices(seen: readonly string[]): { id: string; label: string }[] {
  const others = [...new Set(seen)].filter((o) => o !== 'user');
  return [{ id: '', label: 'By anyone' }, { id: 'user', label: 'By you' }, ...others.map((o) => ({ id: o, label: `By ${o}` }))];
}

const firstLine = (text: string) => text.split('\n')[0] ?? '';

/** The value column: a text in curly quotes, other values as JSON (each cut to 40), null as "∅". */
function valueText(value: unknown): string {
  if (value === null || value === undefined) return '∅';
  if (typeof value === 'string') return `“${truncate(value, 40)}”`;
  return truncate(json(value), 40);
}

/** What the Value column shows; `blockText` gives a known block's text (for a fact that points at a block). */
export function eventValueWords(e: SystemEvent, blockText: (id: string) => string | null): string {
  if (e.name === 'fact.ended') return typeof e.value === 'string' ? e.value : valueText(e.value);
  if (e.name === 'fact.asserted' && typeof e.value === 'string') {
    const text = blockText(e.value);
    if (text !== null) return `→ ${truncate(firstLine(text), 40)}`;
  }
  return valueText(e.value);
}

/** The On column: a block's first line cut to 48 ("(empty)" when empty), else the entity id's last 8 characters. */
export function eventOnWords(entity: string, blockText: (id: string) => string | null): { text: string; block: boolean } {
  const text = blockText(entity);
  if (text === null) return { text: entity.slice(-8), block: false };
  const line = firstLine(text).trim();
  return { text: line === '' ? '(empty)' : truncate(line, 48), block: true };
}

export const eventTitle = (e: SystemEvent) => `#${e.seq} · tx ${e.tx} · depth ${e.depth}`;

// ---------------------------------------------------------------- migrations

/** One migration op in words. */
export function opWords(op: MigrationOp): string {
  const s = (key: string) => String(op[key] ?? '');
  switch (op.op) {
    case 'add':
      return `Added ${s('attribute')}`;
    case 'addField':
      return `Added field ${s('type')}.${s('field')}`;
    case 'addValues':
      return `${s('attribute')} can also be ${(Array.isArray(op.values) ? op.values : []).join(', ')}`;
    case 'rename':
      return `Renamed ${s('from')} → ${s('to')}`;
    case 'renameField':
      return `Renamed field ${s('type')}.${s('from')} → ${s('to')}`;
    case 'convert': {
      const mapping = isObject(op.mapping) ? Object.entries(op.mapping) : [];
      return `Converted ${s('attribute')}: ${mapping.map(([a, b]) => `${a} → ${String(b)}`).join(', ')}`;
    }
    case 'extract':
      return `Made ${s('into')} entities from ${s('attribute')}, linked by ${s('ref')}${op.mergeBy === 'value' ? ' (equal values are one entity)' : ''}`;
    case 'drop':
      return `Dropped ${s('attribute')} (its facts stay readable)`;
    default:
      return json(op);
  }
}

/** Whether op `index` of a migration was found by comparing manifests (the last `inferred` ones). */
export const opInferred = (m: MigrationInfo, index: number) => index >= m.ops.length - (m.inferred ?? 0);

/** The red tag of a migration: how many of its readers need attention, or null. */
export function attentionWords(impact: readonly MigrationImpact[] | undefined): string | null {
  const n = (impact ?? []).filter((i) => i.status === 'Needs attention').length;
  if (n === 0) return null;
  return n === 1 ? '1 needs attention' : `${n} need attention`;
}

export const IMPACT_TONES: Record<string, StatusTone> = {
  Safe: 'success',
  'Safe, with a note': 'accent',
  Adapted: 'accent',
  'Needs attention': 'danger',
};
