// @vitest-environment happy-dom
import { act, useRef } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as api from '../api/endpoints';
import { fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import type { AppStore } from '../store/appStore';
import { cleanup, render } from '../shared/ui/testRender';
import { QUERY_DELAY, useSearchModel, type SearchModel } from './searchModel';

vi.mock('../api/endpoints', async (original) => ({
  ...(await original<typeof import('../api/endpoints')>()),
  runQuery: vi.fn(() => new Promise(() => undefined)),
  searchEntities: vi.fn(() => new Promise(() => undefined)),
}));

fakeClockEachTest(T0, cleanup);
beforeEach(() => {
  // The page's clock (performance.now) moves with the timers too.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  vi.setSystemTime(T0);
  vi.clearAllMocks();
  // The space's status and the like ask the server too; here nothing answers them.
  vi.stubGlobal('fetch', () => new Promise(() => undefined));
});

// A surface whose render of a new query takes `drawMs` of the page's time, as a long list of items would.
function Palette({ store, query, drawMs }: { store: AppStore; query: string; drawMs: number }) {
  useSearchModel(store, query);
  const drawn = useRef('');
  if (drawn.current !== query) {
    drawn.current = query;
    vi.advanceTimersByTime(drawMs);
  }
  return null;
}

describe('the search model', () => {
  it('asks the server the set time after the query changed, however long the page took to draw the change', async () => {
    const store = await storeWith([]);
    const view = render(<Palette store={store} query="" drawMs={0} />);
    for (const drawMs of [0, 40]) {
      vi.clearAllMocks();
      const query = `garden ${drawMs}`;
      view.rerender(<Palette store={store} query={query} drawMs={drawMs} />);
      act(() => vi.advanceTimersByTime(QUERY_DELAY - drawMs - 1));
      expect(api.runQuery).not.toHaveBeenCalled();
      act(() => vi.advanceTimersByTime(1));
      expect(api.runQuery).toHaveBeenCalledWith(query);
      expect(api.searchEntities).toHaveBeenCalledWith(query);
    }
  });

  it('waits the whole time again when the history moves on', async () => {
    const store = await storeWith([]);
    render(<Palette store={store} query="garden" drawMs={0} />);
    act(() => vi.advanceTimersByTime(QUERY_DELAY));
    expect(api.runQuery).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(500));
    act(() => {
      store.historyTick += 1;
      store.changed();
    });
    act(() => vi.advanceTimersByTime(QUERY_DELAY - 1));
    expect(api.runQuery).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(1));
    expect(api.runQuery).toHaveBeenCalledTimes(2);
  });

  it('leaves the other items as they were when the notes come, and draws nothing for an answer of no things', async () => {
    const store = await storeWith([]);
    const answers: { notes?: (value: unknown) => void; things?: (value: unknown) => void } = {};
    vi.mocked(api.runQuery).mockImplementation(() => new Promise((resolve) => (answers.notes = resolve)));
    vi.mocked(api.searchEntities).mockImplementation(() => new Promise((resolve) => (answers.things = resolve)));
    const seen: SearchModel[] = [];
    function Probe() {
      seen.push(useSearchModel(store, 'notes'));
      return null;
    }
    render(<Probe />);
    act(() => vi.advanceTimersByTime(QUERY_DELAY));
    const action = () => seen[seen.length - 1].items.find((item) => item.id === 'notes');
    const before = action();
    expect(before).toBeDefined();
    await act(async () => answers.notes?.({ items: [], total: 0, filters: [] }));
    expect(seen[seen.length - 1].result).toEqual({ items: [], total: 0, filters: [] });
    expect(action()).toBe(before);
    const renders = seen.length;
    await act(async () => answers.things?.([]));
    expect(seen.length).toBe(renders);
  });
});
