import { describe, expect, it } from 'vitest';
import {
  EVENT_PAGE,
  attentionWords,
  computationStatus,
  conditionWords,
  countWords,
  dependentsWords,
  eventOnWords,
  eventValueWords,
  everyWords,
  fromWords,
  lineageWords,
  offersOlder,
  opInferred,
  opWords,
  originChoices,
  runsWords,
  usageGroups,
  valueWords,
  whoWords,
  withNewest,
  withOlder,
  type EventLog,
  type SystemEvent,
} from './systemWords';

describe('type words', () => {
  it.each([
    [null, 'every block'],
    [{ fact: 'reading/title' }, 'has reading/title'],
    [{ fact: 'books/book', is: true }, 'books/book is true'],
    [{ fact: 'core/status', in: ['todo', 'doing'] }, 'core/status in "todo", "doing"'],
    [{ fact: 'core/due', lt: { param: 'today' } }, 'core/due < today'],
    [{ fact: 'core/due', gte: { param: 'today', days: -3 }, lte: { param: 'today', days: 7 } }, 'core/due ≤ today +7d and core/due ≥ today -3d'],
    [{ fact: 'x/n', gt: 5 }, 'x/n > 5'],
    [{ type: 'reading/Book' }, 'is a reading/Book'],
    [{ not: { fact: 'x/done' } }, 'not has x/done'],
    [{ all: [{ fact: 'a/x' }, { any: [{ type: 'T' }, { fact: 'b/y', is: 'z' }] }] }, 'has a/x and (is a T or b/y is "z")'],
    [{ odd: 1 }, '{"odd":1}'],
    ['weird', '"weird"'],
  ])('condition %j reads %s', (cond, words) => {
    expect(conditionWords(cond)).toBe(words);
  });

  it.each([
    [[{ text: 'firstLine' }], 'your words (first line)'],
    [[{ text: 'full' }], 'your words'],
    [[{ structure: 'parent' }], 'structure: parent'],
    [[{ fact: 'books/author' }, { type: 'books/Author', field: 'name' }], 'books/author → books/Author.name'],
    [[{ fact: 'books/author' }, { type: 'books/Author' }], 'books/author → is a books/Author'],
    [[], '—'],
    [undefined, '—'],
  ])('lineage %j reads %s', (lineage, words) => {
    expect(lineageWords(lineage)).toBe(words);
  });

  it('names where instances come from and who reads the type', () => {
    expect([fromWords('block'), fromWords(undefined), fromWords({ entity: 'person' })]).toEqual(['blocks', 'blocks', 'entities ({"entity":"person"})']);
    expect(dependentsWords([])).toBe('No other type reads it yet');
    expect(dependentsWords([{ type: 'books/Book', fields: ['by', 'author'] }, { type: 'x/Shelf', fields: ['items'] }])).toBe(
      'Read by books/Book (by, author), x/Shelf (items)',
    );
  });

  it('writes an attribute value type with its cardinality and options', () => {
    expect(valueWords({ id: 'a', ident: 'a', valueType: 'enum', cardinality: 'many', options: ['x', 'y'] })).toBe('enum, many (x, y)');
    expect(valueWords({ id: 'a', ident: 'a', valueType: 'text', cardinality: 'one', options: [] })).toBe('text');
  });
});

describe('computation words', () => {
  it.each([
    [90_000, 'every 2 min'],
    [60_000, 'every 1 min'],
    [150_000, 'every 3 min'],
    [null, null],
    [0, null],
  ])('a schedule of %j ms reads %j', (every, words) => {
    expect(everyWords(every)).toBe(words);
  });

  it('picks the status in order: running, failing, queued, idle', () => {
    expect(computationStatus({ id: 'c', running: true, lastError: 'x', pending: 3 })).toEqual({ text: 'Running', tone: 'accent' });
    expect(computationStatus({ id: 'c', lastError: 'x', pending: 3 })).toEqual({ text: 'Failing', tone: 'danger' });
    expect(computationStatus({ id: 'c', pending: 3 })).toEqual({ text: '3 queued', tone: 'warning' });
    expect(computationStatus({ id: 'c', pending: 0 })).toEqual({ text: 'Idle', tone: 'success' });
  });

  it('counts runs, skips and failures', () => {
    expect(runsWords({ id: 'c', runs: 4, skipped: 1, failed: 0 })).toBe('4 run(s) · 1 skipped');
    expect(runsWords({ id: 'c', runs: 4, skipped: 0, failed: 2 })).toBe('4 run(s) · 0 skipped · 2 failed');
  });
});

describe('usage words', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0k'],
    [1234, '1.2k'],
    [9999, '9.9k'],
    [10_000, '10k'],
    [12_345, '12k'],
  ])('a count of %i reads %s', (n, words) => {
    expect(countWords(n)).toBe(words);
  });

  it('groups rows by owner, the owner with most calls first', () => {
    const row = (owner: string, purpose: string, calls: number) => ({ owner, purpose, model: 'm', calls, cached: 0, tokensIn: 0, tokensOut: 0, ms: 0 });
    const groups = usageGroups({
      owners: [{ owner: 'b', label: 'Bee', by: 'plugin' }],
      rows: [row('a', 'x', 5), row('b', 'y', 3), row('b', 'z', 4)],
      byDay: [],
      recent: [],
    });
    expect(groups.map((g) => [g.owner, g.label, g.by, g.rows.length])).toEqual([
      ['b', 'Bee', 'plugin', 2],
      ['a', 'a', null, 1],
    ]);
  });
});

describe('event words', () => {
  const event = (over: Partial<SystemEvent>): SystemEvent => ({
    seq: 1,
    tx: 1,
    depth: 0,
    at: 0,
    origin: 'user',
    name: 'block.updated',
    attribute: null,
    entity: 'B0000000000000000000000001',
    value: null,
    ...over,
  });
  const blocks = new Map([
    ['B0000000000000000000000001', 'Groceries\nEggs'],
    ['B0000000000000000000000002', ''],
    ['B0000000000000000000000003', `${'a'.repeat(60)}`],
  ]);
  const text = (id: string) => blocks.get(id) ?? null;

  it('offers Older only after a full page', () => {
    expect(EVENT_PAGE).toBe(100);
    expect(offersOlder(Array.from({ length: 100 }))).toBe(true);
    expect(offersOlder(Array.from({ length: 99 }))).toBe(false);
    expect(offersOlder([])).toBe(false);
  });

  describe('the loaded log', () => {
    // Events `from` down to `to` (seqs), newest first, as the server pages them.
    const seqs = (from: number, to: number) => Array.from({ length: from - to + 1 }, (_, i) => event({ seq: from - i }));
    const any = JSON.stringify(['', '']);
    // 150 events read as a first page and one "Older" page.
    const paged = (): EventLog => withOlder(withNewest(null, any, seqs(150, 51)), any, 51, seqs(50, 1))!;
    const seqsOf = (log: EventLog | null) => log?.events.map((e) => e.seq);

    it('keeps the pages read with Older when the newest page is read again, each event once', () => {
      const log = paged();
      expect([log.events.length, log.more]).toEqual([150, false]);
      // Three new events: the newest page now ends at 54, and 1 to 53 stay below it.
      const again = withNewest(log, any, seqs(153, 54));
      expect(seqsOf(again)).toEqual(seqs(153, 1).map((e) => e.seq));
      expect(again.more).toBe(false);
      // The same page again changes nothing; Older still follows a full older page.
      expect(seqsOf(withNewest(again, any, seqs(153, 54)))).toEqual(seqsOf(again));
      const full = withOlder(withNewest(null, any, seqs(300, 201)), any, 201, seqs(200, 101))!;
      expect(withNewest(full, any, seqs(305, 206)).more).toBe(true);
    });

    it.each([
      ['more new events than a page holds came in between', any, seqs(400, 301), 100, true],
      ['the newest page is not full (the log was cleared)', any, seqs(3, 1), 3, false],
      ['other filters are chosen', JSON.stringify(['user', '']), seqs(150, 51), 100, true],
    ])('starts again from the newest page when %s', (_, filter, page, length, more) => {
      const log = withNewest(paged(), filter, page);
      expect(seqsOf(log)).toEqual(page.map((e) => e.seq));
      expect([log.events.length, log.more]).toEqual([length, more]);
    });

    it('appends an older page only where it fits', () => {
      const first = withNewest(null, any, seqs(150, 51));
      expect(first.more).toBe(true);
      // Fits: read before the oldest event shown, under the same filters.
      expect(seqsOf(withOlder(first, any, 51, seqs(50, 1)))).toEqual(seqs(150, 1).map((e) => e.seq));
      // Read before a refetch started the log again, or under filters since changed: dropped.
      expect(withOlder(first, any, 40, seqs(39, 1))).toBe(first);
      expect(withOlder(first, JSON.stringify(['user', '']), 51, seqs(50, 1))).toBe(first);
      expect(withOlder(null, any, 51, seqs(50, 1))).toBeNull();
    });
  });

  it.each([
    ['user', 'you'],
    ['computation:reading.detect@1', 'reading.detect@1'],
    ['plugin:you.reading', 'plugin you.reading'],
    ['router', 'router'],
  ])('origin %s reads %s', (origin, words) => {
    expect(whoWords(origin)).toBe(words);
  });

  it('offers anyone, you, then every other origin seen once', () => {
    expect(originChoices(['user', 'plugin:a', 'plugin:a', 'computation:c@1']).map((o) => o.label)).toEqual([
      'By anyone',
      'By you',
      'By plugin:a',
      'By computation:c@1',
    ]);
  });

  it.each([
    [event({ name: 'block.updated', value: 'Eggs and milk' }), '“Eggs and milk”'],
    [event({ name: 'block.created', value: 'x'.repeat(50) }), `“${'x'.repeat(39)}…”`],
    [event({ name: 'fact.ended', value: 'replaced' }), 'replaced'],
    [event({ name: 'fact.asserted', value: 'B0000000000000000000000001' }), '→ Groceries'],
    [event({ name: 'fact.asserted', value: 'done' }), '“done”'],
    [event({ name: 'fact.asserted', value: 3 }), '3'],
    [event({ name: 'fact.asserted', value: { a: 'b'.repeat(50) } }), `{"a":"${'b'.repeat(33)}…`],
    [event({ name: 'block.deleted', value: null }), '∅'],
  ])('value of %j reads %s', (e, words) => {
    expect(eventValueWords(e, text)).toBe(words);
  });

  it("names the block an event is on by its first line, else the entity id's end", () => {
    expect(eventOnWords('B0000000000000000000000001', text)).toEqual({ text: 'Groceries', block: true });
    expect(eventOnWords('B0000000000000000000000002', text)).toEqual({ text: '(empty)', block: true });
    expect(eventOnWords('B0000000000000000000000003', text)).toEqual({ text: `${'a'.repeat(47)}…`, block: true });
    expect(eventOnWords('E_SOMEONE_12345678', text)).toEqual({ text: '12345678', block: false });
  });
});

describe('migration words', () => {
  it.each([
    [{ op: 'add', attribute: 'r/pages' }, 'Added r/pages'],
    [{ op: 'addField', type: 'r/Book', field: 'pages' }, 'Added field r/Book.pages'],
    [{ op: 'addValues', attribute: 'r/state', values: ['done', 'gone'] }, 'r/state can also be done, gone'],
    [{ op: 'rename', from: 'r/status', to: 'r/state' }, 'Renamed r/status → r/state'],
    [{ op: 'renameField', type: 'r/Book', from: 'by', to: 'author' }, 'Renamed field r/Book.by → author'],
    [{ op: 'convert', attribute: 'r/state', mapping: { 'in-progress': 'doing', finished: 'done' } }, 'Converted r/state: in-progress → doing, finished → done'],
    [{ op: 'extract', attribute: 'r/author', into: 'r/Author', name: 'name', ref: 'r/by' }, 'Made r/Author entities from r/author, linked by r/by'],
    [
      { op: 'extract', attribute: 'r/author', into: 'r/Author', name: 'name', ref: 'r/by', mergeBy: 'value' },
      'Made r/Author entities from r/author, linked by r/by (equal values are one entity)',
    ],
    [{ op: 'drop', attribute: 'r/old' }, 'Dropped r/old (its facts stay readable)'],
  ])('op %j reads %s', (op, words) => {
    expect(opWords(op)).toBe(words);
  });

  it('marks the last inferred ops as found, and counts readers needing attention', () => {
    const m = { id: '1', owner: 'p', from: 1, to: 2, at: 0, ops: [{ op: 'add', attribute: 'a' }, { op: 'drop', attribute: 'b' }], inferred: 1 };
    expect([opInferred(m, 0), opInferred(m, 1)]).toEqual([false, true]);
    expect(opInferred({ ...m, inferred: 0 }, 1)).toBe(false);
    const reader = (status: string) => ({ name: 'n', kind: 'type', owner: 'o', reads: 'b', status });
    expect(attentionWords([])).toBeNull();
    expect(attentionWords([reader('Needs attention'), reader('Safe')])).toBe('1 needs attention');
    expect(attentionWords([reader('Needs attention'), reader('Needs attention')])).toBe('2 need attention');
  });
});
