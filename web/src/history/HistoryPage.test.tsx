// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '../shared/ui/testRender';
import { AppStore } from '../store/appStore';
import { fakeDetailsApi, fakeInterfaceApi, fakeStoreApi, testBlock } from '../store/testApis';
import { HistoryPage } from './HistoryPage';

afterEach(cleanup);

const settle = () => act(async () => await new Promise((r) => setTimeout(r, 20)));

describe('HistoryPage', () => {
  it('names a change by its note as the note reads now, when the note is edited and the history is not read again', async () => {
    const now = Date.now();
    const change = { kind: 'edit', hlc: 'h1', text: 'milk', at: now, until: now, block_id: 'c' };
    const details = fakeDetailsApi({ getChanges: async () => ({ changes: [change], trash: [] }) });
    const store = new AppStore(fakeStoreApi(), fakeInterfaceApi(), details);
    store.blocks.set('n', testBlock('n', 1, { text: 'Groceries' }));
    store.blocks.set('c', testBlock('c', 2, { text: 'milk', parent_id: 'n' }));
    render(<HistoryPage store={store} />);
    await settle();
    expect(document.body.textContent).toContain('Groceries');

    // A text edit moves the blocks, not the history's tick.
    const tick = store.historyTick;
    act(() => {
      store.blocks.set('n', testBlock('n', 1, { text: 'Shopping' }));
      store.changed();
    });
    expect(store.historyTick).toBe(tick);
    expect(document.body.textContent).toContain('Shopping');
    expect(document.body.textContent).not.toContain('Groceries');
  });
});
