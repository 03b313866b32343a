// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { block, fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import { $, $$, cleanup, click, render } from '../shared/ui/testRender';
import { isYours, type AttributeDef, type Fact } from '../lib/factDisplay';
import { saveState } from '../actions/SaveStatus';
import { factActions, writtenLine } from './detailsLogic';
import { FactsList } from './FactsList';
import { spaceStatusStore } from '../data/spaceStatus';

fakeClockEachTest(T0, cleanup);
afterEach(() => vi.useRealTimers());

const attr = (valueType: string, label: string): AttributeDef => ({ ident: `x/${label.toLowerCase()}`, valueType, label, owner: 'x' });
const fact = (value: unknown, more: Partial<Fact> = {}): Fact => ({ id: 'f', entity: 'p', attribute: 'x/a', value, source: 'user', ...more });
const labels = (f: Fact, a: AttributeDef, yours = isYours(f.source)) =>
  factActions(f, a, { yours, blockExists: (id) => id === 'B1' }).map((x) => x.label);

describe('what the person can do with a fact', () => {
  it.each([
    ['a true task of theirs', fact(true), attr('bool', 'Task'), ['Clear mine', 'Not a task']],
    ['a false task found', fact(false, { source: 'computation:t@1' }), attr('bool', 'Task'), ['Yes, task', ' Ask again']],
    ['another true flag', fact(true), attr('bool', 'Pinned'), ['Clear mine', 'Not this']],
    ['a date', fact('2026-03-05T10:00'), attr('date', 'Due'), ['Clear mine', 'Change date…']],
    ['a number found by a plugin button', fact(3, { source: 'plugin:x' }), attr('number', 'Stars'), ['Clear mine', 'Not this…']],
    ['a reference to a paragraph', fact('B1', { ref: 'B1' }), attr('ref', 'See'), ['Clear mine', 'Open referenced paragraph']],
    ['a reference to a thing', fact('E1', { ref: 'E1', source: 'computation:r@2' }), attr('ref', 'See'), [' Ask again']],
    ['JSON', fact({ a: 1 }), attr('json', 'Raw'), ['Clear mine']],
  ])('%s', (_, f, a, want) => {
    expect(labels(f, a)).toEqual(want);
  });

  it('prefills a date with its day and asks the computation named in the source', () => {
    const [, form] = factActions(fact('2026-03-05T10:00'), attr('date', 'Due'), { yours: true, blockExists: () => false });
    expect(form).toMatchObject({ kind: 'form', input: 'date', prefill: '2026-03-05' });
    const [, ask] = factActions(fact(1, { source: 'computation:shelf.read@2' }), attr('number', 'N'), { yours: false, blockExists: () => false });
    expect(ask).toMatchObject({ kind: 'ask', computation: 'shelf.read', title: 'Forget what it remembered about this paragraph and ask again' });
  });
});

describe('the written line', () => {
  const b = (more: Record<string, unknown>) => ({ created_at: T0, updated_at: T0, author: 'user', made_by_label: null, author_label: null, ...more });
  it.each([
    ['the person\'s words', b({}), /^Written .+ by you$/],
    ['a plugin\'s, by its name', b({ author: 'x.tasks', made_by_label: 'Tasks' }), /by Tasks$/],
    ['an unnamed plugin\'s', b({ author: 'x.tasks' }), /by a plugin$/],
    ['edited within the minute', b({ updated_at: T0 + 60_000 }), /by you$/],
    ['edited later', b({ updated_at: T0 + 61_000 }), /by you · edited just now$/],
  ])('%s', (_, block, want) => {
    expect(writtenLine(block, T0 + 90_000)).toMatch(want);
  });
});

describe('the save status', () => {
  const flags = { desktop: true, phone: false, browserBuild: false };
  it.each([
    [{ offline: true, unsent: true, saving: true }, 'Edits waiting to save', 'Keep Tovrin open while it reconnects.'],
    [{ offline: true, unsent: false, saving: false }, 'Connection unavailable', 'Keep Tovrin open while it reconnects.'],
    [{ offline: false, unsent: true, saving: true }, 'Saving…', 'Saving your edits'],
    [{ offline: false, unsent: false, saving: false }, 'Saved', 'Saved on this device'],
  ])('%o', (o, text, title) => {
    expect(saveState({ ...o, space: null, sync: null }, flags)).toMatchObject({ text, title });
  });

  it('stops promising a reconnection once the desktop has stopped starting the server again', () => {
    const away = { offline: true, saving: false, space: null, sync: null };
    expect(saveState({ ...away, unsent: true, offlineFor: 59_000 }, flags).title).toBe('Keep Tovrin open while it reconnects.');
    const desktop = saveState({ ...away, unsent: true, offlineFor: 60_000 }, flags);
    expect(desktop.text).toBe('Restart Tovrin to save your edits');
    expect(desktop.title).not.toMatch(/reconnects/);
    const phone = saveState({ ...away, unsent: false, offlineFor: 60_000 }, { desktop: false, phone: true, browserBuild: false });
    expect(phone).toMatchObject({ text: 'Connection unavailable', title: 'Your edits are kept on this device and are saved once the connection is back.' });
  });

  it('names the connected computer in a plain browser and the sync state of a synced space', () => {
    const plain = { desktop: false, phone: false, browserBuild: false };
    const idle = { offline: false, unsent: false, saving: false, sync: null };
    expect(saveState({ ...idle, space: null }, plain).title).toBe('Saved on the connected computer');
    expect(saveState({ ...idle, space: { id: 's', name: 'Home', kind: 'local' } }, flags).title).toBe('Saved on this device');
    const synced = saveState({ ...idle, space: { id: 's', name: 'Home', kind: 'synced' }, sync: { state: 'syncing', lastSyncAt: 1 } }, flags);
    expect(synced.title).toBe('Saved on this device · Syncing…');
  });
});

describe('the facts list', () => {
  const attributes = [{ ident: 'x/n', valueType: 'number', label: 'Pages', owner: 'x' }];
  const answer = (confidence: number) => ({
    facts: [{ id: 'f1', entity: 'p', attribute: 'x/n', value: 10, ref: null, source: 'computation:x.read@1', confidence, anchor: null }],
    types: [],
    replaced: [],
    incoming: [],
    writers: { 'computation:x.read@1': 'Reader' },
  });

  async function shown(confidence: number) {
    const store = await storeWith([block('p')], {
      derived: { attributes },
      details: { getBlockFacts: vi.fn(async () => answer(confidence)) },
    });
    render(<FactsList store={store} id="p" kind="block" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    return $('.detail-fact');
  }

  it('marks a found fact unsure below 75 %, and names its writer as a plugin', async () => {
    expect((await shown(0.74)).textContent).toContain('74% sure');
    expect($('.detail-fact-who').textContent).toBe('Reader plugin');
    cleanup();
    expect((await shown(0.75)).textContent).not.toContain('sure');
  });

  it('asks the computation again about the paragraph and says so', async () => {
    const askComputationAgain = vi.fn(async () => ({ ok: true }));
    const store = await storeWith([block('p')], {
      derived: { attributes },
      details: { getBlockFacts: vi.fn(async () => answer(0.9)), askComputationAgain },
    });
    render(<FactsList store={store} id="p" kind="block" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    click($('.detail-fact-head'));
    const ask = $$<HTMLButtonElement>('.detail-fact-actions button').find((b) => b.textContent === ' Ask again')!;
    await act(async () => {
      click(ask);
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(askComputationAgain).toHaveBeenCalledWith('x.read', 'p');
    expect(store.toasts.map((t) => t.text)).toEqual(['Asked Reader again']);
  });

  it.each([
    ['waits for the AI while a model is there', ['p'], 'claude-x', 'Not read yet'],
    ['waits, but no model can read it', ['p'], null, 'Nothing known yet'],
    ['is read, with a model there', [], 'claude-x', 'Nothing known yet'],
  ])('with no facts, says what it knows of a paragraph that %s', async (_name, pending, claude, text) => {
    const store = await storeWith([block('p')], {
      derived: { attributes, pending, status: { claude, decider: null, embedder: null, lastError: null, working: false } },
      details: { getBlockFacts: vi.fn(async () => ({ ...answer(1), facts: [] })) },
    });
    render(<FactsList store={store} id="p" kind="block" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect($('.detail-none').textContent).toBe(text);
  });

  it("shows the space's AI privacy chip beside what Tovrin's own AI found, while the space's AI is on", async () => {
    const chipOf = async (writers: Record<string, string>, on: boolean) => {
      spaceStatusStore.update({ ai: { name: 'Tovrin private AI', chip: { label: 'Verified enclave', tone: 'green' }, model: null, on } });
      const store = await storeWith([block('p')], {
        derived: { attributes },
        details: { getBlockFacts: vi.fn(async () => ({ ...answer(0.9), writers })) },
      });
      render(<FactsList store={store} id="p" kind="block" />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10);
      });
      const chip = $$('.detail-fact-ai').map((e) => e.textContent);
      cleanup();
      return chip;
    };
    try {
      expect(await chipOf({}, true)).toEqual(['Verified enclave']);
      expect(await chipOf({}, false)).toEqual([]);
      expect(await chipOf({ 'computation:x.read@1': 'Reader' }, true)).toEqual([]);
    } finally {
      spaceStatusStore.update({ ai: null });
    }
  });
});
