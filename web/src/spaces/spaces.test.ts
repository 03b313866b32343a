import { describe, expect, it } from 'vitest';
import { journeyNeeds, newJourney, parseJourney, type NeedFacts } from './journey';
import { spaceAiBody, swipeStep } from './SpaceSetupFlow';
import { orderSpaces } from './SpaceSwitcher';
import { aiPopoverPlace, readingText, waitingJobsText } from './StatusBar';
import { needsCount, orderNeeds, type NeedItem } from '../needs/needsLogic';

describe('the setup draft', () => {
  const good = newJourney('space');
  it('reads back what it wrote and discards a draft out of range', () => {
    expect(parseJourney(JSON.stringify(good))).toEqual(good);
    expect(good.request).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    for (const bad of [{ ai: 'claude' }, { request: 'not-a-uuid' }, { request: good.request.toUpperCase() }, { name: 'x'.repeat(81) }, { sync: 'yes' }, { phase: 'done' }]) {
      expect(parseJourney(JSON.stringify({ ...good, ...bad }))).toBeNull();
    }
    expect(parseJourney(JSON.stringify({ ...good, lesson: 7, device: '', space: 5 }))).toMatchObject({ lesson: 0, device: null, space: null });
    expect(parseJourney('{')).toBeNull();
  });

  const facts: NeedFacts = { enrolled: true, signedIn: true, keys: [], models: false, computers: ['c1'], compute: true };
  it.each([
    [{ sync: true, ai: 'off', run: 'any', device: null }, { enrolled: false }, 'connect'],
    [{ sync: false, ai: 'tovrin', run: 'any', device: null }, { signedIn: false }, 'account'],
    [{ sync: false, ai: 'tovrin', run: 'any', device: null }, { signedIn: false, keys: ['tinfoil'] }, null],
    [{ sync: false, ai: 'anthropic', run: 'any', device: null }, {}, 'key'],
    [{ sync: false, ai: 'computer', run: 'any', device: null }, {}, 'models'],
    [{ sync: true, ai: 'tovrin', run: 'remote', device: 'c2' }, {}, 'remote'],
    [{ sync: true, ai: 'tovrin', run: 'remote', device: 'c1' }, {}, null],
    [{ sync: true, ai: 'tovrin', run: 'cloud', device: null }, { compute: false }, 'compute'],
  ] as const)('%o with %o needs %s', (draft, over, need) => {
    expect(journeyNeeds(draft, { ...facts, ...over })).toBe(need);
  });

  it('sends the AI choice as the space settings take it', () => {
    expect(spaceAiBody({ ai: 'anthropic', run: 'cloud', device: null }, null)).toEqual({
      models: { kind: 'own-key', provider: 'anthropic' },
      runsOn: 'cloud-only',
      cloud: 'approval',
      fallback: 'wait',
    });
    expect(spaceAiBody({ ai: 'tovrin', run: 'remote', device: 'c1' }, null).runsOn).toEqual({ device: 'c1', name: 'My computer' });
    expect(spaceAiBody({ ai: 'off', run: 'cloud', device: null }, null)).toMatchObject({ runsOn: 'any', cloud: 'off' });
  });
});

describe('the tour', () => {
  it.each([
    [-56, 0, 1],
    [56, 37, -1],
    [-55, 0, 0],
    [-90, 61, 0],
    [-90, 60, 1],
    [120, -100, 0],
  ])('a touch moved by (%d, %d) goes %d scenes on', (dx, dy, step) => {
    expect(swipeStep(dx, dy)).toBe(step);
  });
});

describe('spaces menu and status bar', () => {
  it('puts the current space first, then the last opened (else made), newest first', () => {
    const spaces = [
      { id: 'a', name: 'A', kind: 'local', createdAt: 5, lastOpenedAt: null },
      { id: 'b', name: 'B', kind: 'local', createdAt: 1, lastOpenedAt: 9 },
      { id: 'c', name: 'C', kind: 'local', createdAt: 7, lastOpenedAt: null },
    ];
    expect(orderSpaces(spaces, 'a').map((s) => s.id)).toEqual(['a', 'b', 'c']);
  });

  it('keeps the popover inside a narrow window', () => {
    expect(aiPopoverPlace({ left: 900, top: 780 }, { width: 1000, height: 800 })).toEqual({ left: 540, bottom: 28 });
    expect(aiPopoverPlace({ left: 4, top: 780 }, { width: 1000, height: 800 }).left).toBe(8);
  });

  it('says what is read and how many jobs wait', () => {
    expect(readingText(1, true, 3)).toBe('Reading 1 file');
    expect(readingText(0, true, 3)).toBe('Reading new paragraphs');
    expect(readingText(0, false, 1)).toBe('1 paragraph to read');
    expect(readingText(0, false, 0)).toBeNull();
    expect(waitingJobsText(2)).toBe('2 Tovrin Compute jobs wait for this desktop');
  });
});

describe('Needs-you order', () => {
  const item = (id: string, over: Partial<NeedItem> = {}): NeedItem => ({ id, kind: 'sync', line: id, ...over });
  it('puts warnings, then deadlines (earliest first), then the rest, then reminders; reminders do not count', () => {
    const items = [
      item('reminder', { reminder: true }),
      item('setup'),
      item('join-late', { until: 20 }),
      item('join-soon', { until: 10 }),
      item('alert', { warn: true }),
    ];
    expect(orderNeeds(items).map((i) => i.id)).toEqual(['alert', 'join-soon', 'join-late', 'setup', 'reminder']);
    expect(needsCount(items)).toBe(4);
  });
});
