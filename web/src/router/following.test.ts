// @vitest-environment happy-dom
// The page follows the location, not each hashchange event's URL: when hashes change faster than the page handles
// the events, only the hash the location shows is applied, so no page runs for a hash the location no longer holds.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AppStore, type StoreApi } from '../store/appStore';
import { fakeDetailsApi, fakeInterfaceApi } from '../store/testApis';

const T0 = Date.UTC(2026, 11, 14, 9, 0, 0);
let stop = () => {};

function started() {
  const api = {
    postOps: vi.fn(async () => ({ created: [] })),
    getDerived: vi.fn(async () => ({})),
  } as unknown as StoreApi;
  const ui = fakeInterfaceApi();
  const store = new AppStore(api, ui, fakeDetailsApi());
  store.blocks.set('n1', {
    id: 'n1', text: 'Tide tables', parent_id: null, order_key: 'a0', session_id: null, entry_id: null,
    created_at: T0, updated_at: T0,
  });
  store.changed(true);
  stop = store.initRouting(window);
  return { store, ui };
}

/**
 * Writes the hashes one after the other, as code does faster than the page handles events; resolves once their
 * hashchange events (each naming its own hash, all delivered after the last write, as in a browser) are handled.
 */
function burst(hashes: string[]): Promise<void> {
  const handled = new Promise<void>((resolve) => {
    let left = hashes.length;
    const count = () => {
      if (--left > 0) return;
      window.removeEventListener('hashchange', count);
      resolve();
    };
    window.addEventListener('hashchange', count);
  });
  for (const hash of hashes) window.location.hash = hash;
  return handled;
}

afterEach(() => {
  stop();
  window.history.replaceState(null, '', '#/');
});

describe('hash changes faster than the page handles them', () => {
  it.each([
    ['a page', '#/plugins'],
    ['a "Needs you" link', '#/needs/job1'],
  ])('%s and then a note show the note, with its hash, and run nothing for the first', async (_, first) => {
    window.history.replaceState(null, '', '#/');
    const { store, ui } = started();
    const asked = vi.mocked(ui.getPlugins).mock.calls.length;
    await burst([first, '#/b/n1']);
    expect(store.route).toEqual({ name: 'block', id: 'n1' });
    expect(window.location.hash).toBe('#/b/n1');
    expect([store.popover, store.needsFocus]).toEqual([null, null]);
    expect(vi.mocked(ui.getPlugins).mock.calls.length).toBe(asked);
  });
});
