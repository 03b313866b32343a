// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { block, fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import { lineShare } from '../actions/Tray';
import type { AppStore } from './appStore';
import { buildIndex } from './model/derived';

fakeClockEachTest();

const plugin = (id: string, name: string, blockActions: unknown[], asks: unknown[] = []) => ({ id, name, ui: { blockActions, asks } });
const fact = (attribute: string, value: unknown, more: Record<string, unknown> = {}) => ({
  id: `${attribute}=${JSON.stringify(value)}`,
  entity: 'p',
  attribute,
  value,
  ref: null,
  source: 'plugin:x',
  ...more,
});
const BLOCKS = [block('n'), block('p', { parent_id: 'n', text: 'A paragraph' })];
const keys = (store: AppStore, request: { plugin: string; id: string } | null = null) =>
  store.offeredActions('p', request).map((a) => a.key);

describe('offered actions', () => {
  it('offers nothing on a paragraph with a fact a newer plugin version changed, nor on an unknown one', async () => {
    const store = await storeWith(BLOCKS, {
      plugins: [plugin('x', 'X', [{ id: 'a', label: 'A' }])],
      derived: { facts: [fact('x/f', true, { newer: true })] },
    });
    expect(keys(store)).toEqual([]);
    expect(store.offeredActions('nope')).toEqual([]);
  });

  it('keeps to the conditions: has, hasNot, the reading\'s kind, and "$request" only for its plugin\'s request', async () => {
    const store = await storeWith(BLOCKS, {
      plugins: [
        plugin('x', 'X', [
          { id: 'has', label: 'Has', when: { has: 'x/f' } },
          { id: 'hasnot', label: 'Has not', when: { hasNot: 'x/f' } },
          { id: 'question', label: 'Question', when: { type: 'question' } },
          { id: 'claim', label: 'Claim', when: { type: 'claim' } },
          { id: 'pick', label: 'Pick', set: { fact: 'x/for', value: '$request' } },
        ]),
      ],
      derived: { facts: [fact('x/f', 1)], ai: [{ block_id: 'p', kind: 'question' }] },
    });
    expect(keys(store)).toEqual(['x:has', 'x:question']);
    expect(keys(store, { plugin: 'other', id: 'R' })).toEqual(['x:has', 'x:question']);
    expect(keys(store, { plugin: 'x', id: 'R' })).toEqual(['x:has', 'x:question', 'x:pick']);
  });

  it('leaves out turned-off plugins', async () => {
    const store = await storeWith(BLOCKS, { plugins: [plugin('x', 'X', [{ id: 'a', label: 'A' }])] });
    store.pluginStates = { x: { enabled: false } };
    expect(keys(store)).toEqual([]);
  });

  it('orders plugin buttons by last use, then plugin name, then declaration', async () => {
    const store = await storeWith(BLOCKS, {
      plugins: [
        plugin('z', 'Zebra', [{ id: 'one', label: 'One' }, { id: 'two', label: 'Two' }]),
        plugin('a', 'Aardvark', [{ id: 'three', label: 'Three' }]),
      ],
    });
    expect(keys(store)).toEqual(['a:three', 'z:one', 'z:two']);
    localStorage.setItem('tovrin.actionUsed', JSON.stringify({ 'z:two': T0 - 10, 'z:one': T0 - 20 }));
    expect(keys(store)).toEqual(['z:two', 'z:one', 'a:three']);
  });

  it('orders built-ins before plugins: those new on the paragraph within a minute first, then by use count', async () => {
    const store = await storeWith(BLOCKS, { plugins: [plugin('x', 'X', [{ id: 'a', label: 'A' }])] });
    window.__TOVRIN_TEST__ = { builtIns: true };
    try {
      const when = [{ attribute: 'core/status', isNot: 'done' }];
      store.builtInHalves = () => [
        { id: 'core.tasks', name: 'Tasks', blockActions: [{ id: 'task', label: 'Make a task', when }] },
        { id: 'core.cards', name: 'Cards', blockActions: [{ id: 'card', label: 'Make a card' }] },
      ];
      localStorage.setItem('tovrin.actionUse', JSON.stringify({ 'core.cards:card': 3 }));
      // Both appeared now: by use count.
      expect(keys(store)).toEqual(['core.cards:card', 'core.tasks:task', 'x:a']);
      // A minute on, a button that appears afresh goes first.
      vi.setSystemTime(T0 + 120_000);
      store.builtInHalves = () => [
        { id: 'core.tasks', name: 'Tasks', blockActions: [{ id: 'task', label: 'Make a task', when }] },
        { id: 'core.cards', name: 'Cards', blockActions: [{ id: 'card', label: 'Make a card' }, { id: 'new', label: 'New' }] },
      ];
      expect(keys(store)).toEqual(['core.cards:new', 'core.cards:card', 'core.tasks:task', 'x:a']);
    } finally {
      delete window.__TOVRIN_TEST__;
    }
  });

  it('shows three plugin buttons on the line and all of them in the paragraph menu', async () => {
    const eight = Array.from({ length: 8 }, (_, i) => ({ id: `b${i}`, label: `B${i}`, icon: 'star' }));
    const store = await storeWith(BLOCKS, { plugins: [plugin('x', 'X', eight)] });
    const { line, overflow } = lineShare(store.offeredActions('p'));
    expect(line.map((a) => a.id)).toEqual(['b0', 'b1', 'b2']);
    expect(overflow).toHaveLength(8);
  });
});

describe('running a button', () => {
  it('is active when the paragraph carries the fact it sets, by reference or value, with its active label', async () => {
    const store = await storeWith(BLOCKS, {
      plugins: [
        plugin('x', 'X', [
          { id: 'fav', label: 'Favourite', activeLabel: 'Favourited', icon: 'star', activeIcon: 'heart', set: { fact: 'x/on', value: 'E1' } },
          { id: 'run', label: 'Summarise', run: 'x.sum' },
        ]),
      ],
      derived: { facts: [fact('x/on', 'E1', { ref: 'E1' })] },
    });
    const [fav, run] = store.offeredActions('p');
    expect([fav.active, fav.label, fav.icon]).toEqual([true, 'Favourited', 'heart']);
    expect(run.active).toBeNull();
  });

  it('flips a toggle at each quick press and follows the facts once the runs are over', async () => {
    const answers: (() => void)[] = [];
    const runPluginAction = vi.fn(() => new Promise((resolve) => answers.push(() => resolve({ ok: true }))));
    const store = await storeWith(BLOCKS, {
      plugins: [plugin('x', 'X', [{ id: 'read', label: 'Read', set: { fact: 'x/read', toggle: true } }])],
      details: { runPluginAction },
    });
    const active = () => store.offeredActions('p')[0].active;
    expect(active()).toBe(false);
    const first = store.offeredActions('p')[0].run();
    expect(active()).toBe(true);
    const second = store.offeredActions('p')[0].run();
    expect(active()).toBe(false);
    expect(store.offeredActions('p')[0].pending).toBe(true);
    expect(runPluginAction).toHaveBeenCalledWith('x', 'read', { block: 'p' });
    answers.forEach((answer) => answer());
    await Promise.all([first, second]);
    // The server's facts (none here) decide once nothing is in flight.
    expect(active()).toBe(false);
    expect(store.offeredActions('p')[0].pending).toBe(false);
    expect(JSON.parse(localStorage.getItem('tovrin.actionUsed')!)).toEqual({ 'x:read': T0 });
  });

  it('shows a failure as an error toast and drops the optimistic state', async () => {
    const store = await storeWith(BLOCKS, {
      plugins: [plugin('x', 'X', [{ id: 'read', label: 'Read', set: { fact: 'x/read' } }])],
      details: { runPluginAction: vi.fn(async () => Promise.reject(new Error('Shelf is off in this space'))) },
    });
    await store.offeredActions('p')[0].run();
    expect(store.toasts.map((t) => [t.text, t.kind])).toEqual([['Shelf is off in this space', 'error']]);
    expect(store.offeredActions('p')[0].active).toBe(false);
  });

  it('does nothing for a built-in button whose condition stopped holding, and counts and sets one that holds', async () => {
    const postFact = vi.fn(async () => ({}));
    const store = await storeWith(BLOCKS, { details: { postFact } });
    window.__TOVRIN_TEST__ = { builtIns: true };
    try {
      const effect = { type: 'setFact' as const, attribute: 'core/status', value: 'done' };
      store.builtInHalves = () => [
        { id: 'core.tasks', name: 'Tasks', blockActions: [{ id: 'done', label: 'Done', success: 'Marked done', when: [{ attribute: 'core/status', isNot: 'done' }], effect }] },
      ];
      const [done] = store.offeredActions('p');
      store.index = buildIndex({ ...store.derived, facts: [fact('core/status', 'done', { source: 'user' })] });
      await done.run();
      expect(postFact).not.toHaveBeenCalled();

      store.index = buildIndex({ ...store.derived, facts: [] });
      await store.offeredActions('p')[0].run();
      expect(postFact).toHaveBeenCalledWith({ entity: 'p', attribute: 'core/status', value: 'done' });
      expect(JSON.parse(localStorage.getItem('tovrin.actionUse')!)).toEqual({ 'core.tasks:done': 1 });
      expect(store.toasts.map((t) => t.text)).toContain('Marked done');
    } finally {
      delete window.__TOVRIN_TEST__;
    }
  });
});
