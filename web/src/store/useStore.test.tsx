// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { $, cleanup, render } from '../shared/ui/testRender';
import { AppStore } from './appStore';
import { fakeDetailsApi, fakeInterfaceApi, fakeStoreApi, testBlock } from './testApis';
import { useStore } from './useStore';

afterEach(cleanup);

function newStore(): AppStore {
  return new AppStore(fakeStoreApi(), fakeInterfaceApi(), fakeDetailsApi());
}

describe('useStore', () => {
  it('re-renders a component when what its selector reads changes, and not at other changes of the store', () => {
    const store = newStore();
    const renders = { loaded: 0, text: 0, writes: 0 };
    function Loaded() {
      renders.loaded++;
      return <p id="loaded">{useStore((s) => (s.loaded ? 'yes' : 'no'), store)}</p>;
    }
    function Text({ id }: { id: string }) {
      renders.text++;
      return <p id="text">{useStore((s) => s.blocks.get(id)?.text ?? '-', store)}</p>;
    }
    function Writes() {
      renders.writes++;
      return <p id="writes">{useStore((s) => s.blocks.writes, store)}</p>;
    }
    const view = (id: string) => (
      <>
        <Loaded />
        <Text id={id} />
        <Writes />
      </>
    );
    const { rerender } = render(view('a'));
    expect(renders).toEqual({ loaded: 1, text: 1, writes: 1 });

    // Changes of what none of them reads (a save's answers, the sync state): nothing renders again.
    act(() => {
      store.changed();
      store.changed();
    });
    expect(renders).toEqual({ loaded: 1, text: 1, writes: 1 });

    // A block written: the map is the same object, its write count is not; the line reading it shows the new text.
    act(() => {
      store.blocks.set('a', testBlock('a', 1, { text: 'first' }));
      store.changed();
    });
    expect([$('#text').textContent, $('#writes').textContent]).toEqual(['first', '1']);
    expect(renders).toEqual({ loaded: 1, text: 2, writes: 2 });

    act(() => {
      store.loaded = true;
      store.changed();
    });
    expect($('#loaded').textContent).toBe('yes');
    expect(renders.loaded).toBe(2);

    // Other props read at once, with no change of the store.
    act(() => store.blocks.set('b', testBlock('b', 1, { text: 'second' })));
    rerender(view('b'));
    expect($('#text').textContent).toBe('second');
  });
});
