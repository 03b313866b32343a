// What the details pane decides without a browser: which facts are shown and which are relations, what the person
// can do with a fact, the "Written … by …" line and the words of earlier answers.
import { relativeTime, truncate } from '../lib/format';
import { dateTime } from '../lib/format';
import type { Block } from '../api/types';
import { attributeLabel, isYours, type AttributeDef, type Fact, type TagSetting } from '../lib/factDisplay';

/** A found fact below this confidence is marked as unsure. */
export const UNSURE_BELOW = 0.75;

export function isRelation(fact: Pick<Fact, 'attribute' | 'ref'>): boolean {
  const a = fact.attribute;
  return a === 'core/refers-to' || a === 'core/concept' || a.startsWith('core/rel.') || (typeof fact.ref === 'string' && fact.ref !== '');
}

/** The facts shown as rows (known attributes whose tag setting is not "hidden") and the relations. */
export function splitFacts(
  facts: readonly Fact[],
  attributes: ReadonlyMap<string, AttributeDef>,
  settings: ReadonlyMap<string, TagSetting>,
): { shown: Fact[]; relations: Fact[] } {
  const shown: Fact[] = [];
  const relations: Fact[] = [];
  for (const fact of facts) {
    if (isRelation(fact)) relations.push(fact);
    else if (attributes.has(fact.attribute) && settings.get(fact.attribute)?.show !== 'hidden') shown.push(fact);
  }
  return { shown, relations };
}

export type FactAction =
  | { kind: 'set'; label: string; value: unknown; toast: string; title?: string }
  | { kind: 'form'; label: string; input: 'date' | 'number' | 'text'; prefill: string; title?: string }
  | { kind: 'open'; label: string; id: string; title?: string }
  | { kind: 'ask'; label: string; computation: string; title?: string };

/** What the person can do with an opened fact row, in order. */
export function factActions(
  fact: Fact,
  attr: AttributeDef,
  o: { yours: boolean; blockExists: (id: string) => boolean },
): FactAction[] {
  const out: FactAction[] = [];
  const label = attributeLabel(attr);
  if (o.yours) out.push({ kind: 'set', label: 'Clear mine', value: null, toast: 'Cleared what you set' });
  const type = attr.valueType;
  if (type === 'bool') {
    if (fact.value === true) {
      out.push({ kind: 'set', label: label.toLowerCase() === 'task' ? 'Not a task' : 'Not this', value: false, toast: 'Changed' });
    } else if (fact.value === false) {
      out.push({ kind: 'set', label: `Yes, ${label.toLowerCase()}`, value: true, toast: 'Changed' });
    }
  } else if (type !== 'ref' && type !== 'json') {
    const text = fact.value === null || fact.value === undefined ? '' : String(fact.value);
    out.push(
      type === 'date'
        ? { kind: 'form', label: 'Change date…', input: 'date', prefill: text.slice(0, 10) }
        : { kind: 'form', label: 'Not this…', input: type === 'number' ? 'number' : 'text', prefill: text },
    );
  }
  const ref = typeof fact.ref === 'string' ? fact.ref : null;
  if (type === 'ref' && ref !== null && o.blockExists(ref)) out.push({ kind: 'open', label: 'Open referenced paragraph', id: ref });
  const computation = /^computation:(.+)@[^@]*$/.exec(fact.source);
  if (!o.yours && computation) {
    out.push({
      kind: 'ask',
      label: ' Ask again',
      computation: computation[1],
      title: 'Forget what it remembered about this paragraph and ask again',
    });
  }
  return out;
}

/** "Written <date> by <who>", with " · edited <relative time>" when it was changed more than a minute later. */
export function writtenLine(block: Pick<Block, 'created_at' | 'updated_at' | 'author' | 'made_by_label' | 'author_label'>, now = Date.now()): string {
  const own = block.author === undefined || block.author === null || block.author === 'user';
  const who = own ? 'you' : block.made_by_label || block.author_label || 'a plugin';
  let line = `Written ${dateTime(block.created_at)} by ${who}`;
  if (block.updated_at - block.created_at > 60_000) line += ` · edited ${relativeTime(block.updated_at, now)}`;
  return line;
}

/** The quote of a paragraph in the pane. */
export function quoteText(text: string, hasFiles: boolean): string {
  if (text !== '') return text;
  return hasFiles ? 'A file' : 'Empty paragraph';
}

/** An earlier answer: "<label>: was <value> · <who> · replaced <relative time>". */
export function earlierAnswer(
  label: string | null,
  value: string,
  who: string,
  endedAt: number,
  now = Date.now(),
): string {
  return `${label ?? 'A fact'}: was ${value} · ${who} · replaced ${relativeTime(endedAt, now)}`;
}

/** How a thing is named in a link: its first line, else a concept's label, else the last 8 characters of its id. */
export function thingName(id: string, o: { line: string | null; concept: string | null }): string {
  const name = o.line && o.line !== '' ? o.line : o.concept && o.concept !== '' ? o.concept : id.slice(-8);
  return truncate(name, 100);
}

export { isYours };
