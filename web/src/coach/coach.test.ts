// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { block, fakeClockEachTest, storeWith } from '../editor/testStore';
import type { AppStore } from '../store/appStore';
import { COACH_KEY, currentHint, dismissHint, startCoachMarks } from './coach';

let stop: (() => void) | null = null;
fakeClockEachTest(undefined, () => {
  stop?.();
  stop = null;
  document.body.innerHTML = '';
});

// The page has no layout here: an element counts as visible unless it (or an ancestor) is marked hidden.
beforeEach(() => {
  vi.spyOn(Element.prototype, 'getClientRects').mockImplementation(function (this: Element) {
    const shown = this.isConnected && !this.closest('[data-hidden]');
    return { length: shown ? 1 : 0 } as DOMRectList;
  });
});
afterEach(() => vi.restoreAllMocks());

const notes = (n: number) => Array.from({ length: n }, (_, i) => block(`n${i}`, { text: `Note ${i}` }));

function page({ fact = true } = {}) {
  document.body.innerHTML = `
    <aside class="sidebar"><button data-coach="search">Search</button></aside>
    <main>${fact ? '<div data-block="b1"><span data-coach="fact">due Mar 5</span></div>' : ''}<textarea></textarea></main>`;
}

async function settle() {
  await vi.advanceTimersByTimeAsync(50);
}

async function started(store: AppStore) {
  stop = startCoachMarks(store, document);
  await settle();
}

const press = (type: string, target: Element = document.body) =>
  target.dispatchEvent(new Event(type, { bubbles: true, cancelable: true }));

describe('coach marks', () => {
  it('shows the fact hint first, beside the paragraph that holds the fact', async () => {
    page();
    await started(await storeWith(notes(5)));
    expect(currentHint()).toEqual({ id: 'first-fact', text: 'Open a fact to see who said it', slot: 'fact:b1' });
  });

  it('reads the page only once the frame that shows a change was painted', async () => {
    page();
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((fn) => frames.push(fn));
    const boxes = vi.mocked(Element.prototype.getClientRects);
    stop = startCoachMarks(await storeWith(notes(5)), document);
    expect(frames).toHaveLength(1);
    boxes.mockClear();
    frames[0](0);
    expect([boxes.mock.calls.length, currentHint()]).toEqual([0, null]);
    await vi.advanceTimersByTimeAsync(0);
    expect(currentHint()?.id).toBe('first-fact');
    expect(boxes).toHaveBeenCalled();
  });

  it('makes the search hint due with five notes that have words, not with four', async () => {
    page({ fact: false });
    const four = await storeWith([...notes(4), block('blank', { text: '  ' })]);
    await started(four);
    expect(currentHint()).toBeNull();
    stop!();
    await started(await storeWith(notes(5)));
    expect(currentHint()).toMatchObject({ id: 'search', slot: 'nav' });
  });

  it('shows nothing while the person edits or a dialog is open', async () => {
    page();
    const store = await storeWith(notes(5));
    store.editingId = 'n0';
    await started(store);
    expect(currentHint()).toBeNull();
    store.editingId = null;
    document.body.insertAdjacentHTML('beforeend', '<div role="dialog" aria-modal="true"></div>');
    store.changed();
    await settle();
    expect(currentHint()).toBeNull();
    document.querySelector('[aria-modal]')!.remove();
    await settle();
    expect(currentHint()?.id).toBe('first-fact');
  });

  it('is dismissed for good by any key, and no other hint shows until the next start', async () => {
    page();
    const store = await storeWith(notes(5));
    await started(store);
    press('keydown');
    expect(currentHint()).toBeNull();
    expect(Object.keys(JSON.parse(localStorage.getItem(COACH_KEY)!))).toEqual(['first-fact']);
    store.changed();
    await settle();
    expect(currentHint()).toBeNull();

    // The next visit: the fact hint is stored as dismissed, so the search hint comes; its close button stores it.
    stop!();
    await started(store);
    expect(currentHint()?.id).toBe('search');
    dismissHint();
    expect(Object.keys(JSON.parse(localStorage.getItem(COACH_KEY)!)).sort()).toEqual(['first-fact', 'search']);
    stop!();
    await started(store);
    expect(currentHint()).toBeNull();
  });

  it('hides a hint whose anchor leaves the page without dismissing it, and shows it again when the anchor is back', async () => {
    page();
    await started(await storeWith(notes(1)));
    expect(currentHint()?.id).toBe('first-fact');
    document.querySelector('[data-block]')!.setAttribute('data-hidden', '');
    window.dispatchEvent(new Event('resize'));
    await settle();
    expect(currentHint()).toBeNull();
    document.querySelector('[data-block]')!.removeAttribute('data-hidden');
    window.dispatchEvent(new Event('resize'));
    await settle();
    expect(currentHint()?.id).toBe('first-fact');
    expect(localStorage.getItem(COACH_KEY)).toBeNull();
  });

  it('dismisses the search hint once the palette was opened, and reads an unreadable record as empty', async () => {
    localStorage.setItem(COACH_KEY, '{not json');
    page({ fact: false });
    const store = await storeWith(notes(5));
    await started(store);
    expect(currentHint()?.id).toBe('search');
    store.openPalette();
    await settle();
    expect(currentHint()).toBeNull();
    expect(Object.keys(JSON.parse(localStorage.getItem(COACH_KEY)!))).toEqual(['search']);
  });
});
