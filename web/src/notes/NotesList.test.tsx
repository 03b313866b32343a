// @vitest-environment happy-dom
import { act, Profiler } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { block, fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import { $, $$, cleanup, render } from '../shared/ui/testRender';
import { NotesList } from './NotesList';
import { keepRows, noteRows } from './notesLogic';

fakeClockEachTest(T0, cleanup);

const notes = () => [
  block('a', { text: 'Groceries', created_at: T0 - 3000, updated_at: T0 - 3000 }),
  block('a1', { parent_id: 'a', text: 'Eggs', created_at: T0 - 3000, updated_at: T0 - 3000 }),
  block('b', { text: 'Reading list', created_at: T0 - 2000, updated_at: T0 - 2000 }),
  block('c', { text: 'Trip', created_at: T0 - 1000, updated_at: T0 - 1000 }),
];

describe('the notes list', () => {
  it('builds and draws its rows again only when a note changed, not at every change of the store', async () => {
    const store = await storeWith(notes());
    const subtree = vi.spyOn(store, 'subtree');
    let commits = 0;
    render(
      <Profiler id="notes" onRender={() => commits++}>
        <NotesList store={store} />
      </Profiler>,
    );
    const titles = () => $$('.notes-row').map((row) => row.getAttribute('data-note-id'));
    expect(titles()).toEqual(['c', 'b', 'a']);
    const built = subtree.mock.calls.length;
    const drawn = commits;
    expect(built).toBeGreaterThan(0);

    // The palette opening and closing, a toast, a bare notice: nothing a row reads.
    act(() => store.openPalette());
    act(() => store.closeOverlays());
    act(() => void store.toast('Saved'));
    act(() => store.changed());
    expect(subtree.mock.calls.length).toBe(built);
    expect(commits).toBe(drawn);

    // A paragraph typed into one note: the rows are built again and the note moves to the top with its new line.
    vi.setSystemTime(T0 + 60_000);
    act(() => store.setText('a1', 'Eggs and milk', true));
    expect(subtree.mock.calls.length).toBeGreaterThan(built);
    expect(titles()).toEqual(['a', 'c', 'b']);
    expect($('[data-note-id="a"]').textContent).toContain('Eggs and milk');
  });

  it('keeps the rows that read as before as the same objects, and the list when none changed', async () => {
    const store = await storeWith(notes());
    const first = noteRows(store);
    expect(keepRows(first, noteRows(store))).toBe(first);

    store.setText('a1', 'Eggs and milk');
    const next = keepRows(first, noteRows(store));
    expect(next).not.toBe(first);
    const byId = (rows: typeof first, id: string) => rows.find((r) => r.note.id === id);
    expect(byId(next, 'b')).toBe(byId(first, 'b'));
    expect(byId(next, 'c')).toBe(byId(first, 'c'));
    expect(byId(next, 'a')).not.toBe(byId(first, 'a'));
    expect(byId(next, 'a')?.subtitle).toBe('Eggs and milk');

    // A note gone: the list changes, the rows left stay.
    store.blocks.delete('c');
    const fewer = keepRows(next, noteRows(store));
    expect(fewer.map((r) => r.note.id).sort()).toEqual(['a', 'b']);
    expect(byId(fewer, 'b')).toBe(byId(first, 'b'));
  });
});
