// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { block, fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import { cleanup, render } from '../shared/ui/testRender';
import { NeedsYouPanel } from './NeedsYou';

fakeClockEachTest(T0, () => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('the Needs-you panel', () => {
  it('reads local storage when its items are built, not at every change of the application store', async () => {
    // The account, compute and space stores ask the server once they are used: no answer comes.
    vi.stubGlobal('fetch', () => new Promise(() => {}));
    const store = await storeWith([block('n', { text: 'A note' })]);
    const reads = vi.spyOn(localStorage, 'getItem');
    render(<NeedsYouPanel store={store} />);
    const built = reads.mock.calls.length;
    expect(reads.mock.calls.map(([k]) => k)).toContain('tovrin.first-seen');

    act(() => store.openPalette());
    act(() => store.closeOverlays());
    act(() => void store.toast('Saved'));
    act(() => store.changed());
    expect(reads.mock.calls.length).toBe(built);

    // What the items are built from: another note with text, local storage changed by another window.
    act(() => void store.writeNote('Another note'));
    expect(reads.mock.calls.length).toBeGreaterThan(built);
    const again = reads.mock.calls.length;
    act(() => void window.dispatchEvent(new StorageEvent('storage', { key: 'tovrin.first-seen' })));
    expect(reads.mock.calls.length).toBeGreaterThan(again);
  });
});
