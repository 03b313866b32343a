// @vitest-environment happy-dom
import { act, Profiler } from 'react';
import { describe, expect, it, vi } from 'vitest';
import '../links';
import '../files';
import '../inbox';
import { $, $$, cleanup, render } from '../shared/ui/testRender';
import type { DerivedData } from '../store/types';
import { OutlineTree } from './OutlineTree';
import { block, fakeClockEachTest, storeWith } from './testStore';

fakeClockEachTest(undefined, cleanup);

describe("a note's lines and what features draw into them", () => {
  it('re-render on a change of the store only when what they draw changed, and then show it', async () => {
    // The server's derived data, answered again at every refresh.
    const spans: DerivedData['spans'] = [];
    const store = await storeWith(
      [block('Note'), block('a', { parent_id: 'Note', text: 'first words' }), block('b', { parent_id: 'Note', text: 'see the plan here' })],
      { derived: { spans } },
    );
    const rendered = vi.fn();
    render(
      <Profiler id="note" onRender={rendered}>
        <OutlineTree store={store} id="Note" />
      </Profiler>,
    );
    expect($$('.line-text').map((el) => el.textContent)).toEqual(['Note', 'first words', 'see the plan here']);

    // A change elsewhere (what the save's answers bring when nothing of these lines changed): nothing re-renders.
    rendered.mockClear();
    act(() => store.changed());
    await act(() => store.refreshDerived());
    expect(rendered).not.toHaveBeenCalled();

    // A link span reaching one line shows in it.
    spans.push({ id: 's1', block_id: 'b', start: 4, end: 12, quote: 'the plan', status: 'linked', target_id: 'a' });
    await act(() => store.refreshDerived());
    expect($('.line[data-block="b"] .ref').textContent).toBe('the plan');

    // An upload shows on its line while it runs, and goes when it ends (here it fails: the fake server has none).
    act(() => void store.attachFiles('a', [new File(['x'], 'plan.txt')]));
    expect($('.line[data-block="a"] .uploading').textContent).toContain('Uploading plan.txt');
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect($$('.line[data-block="a"] .uploading')).toHaveLength(0);
  });
});
