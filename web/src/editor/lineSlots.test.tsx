// @vitest-environment happy-dom
import { act, Profiler } from 'react';
import { describe, expect, it, vi } from 'vitest';
import '../links';
import '../attachments';
import '../inbox';
import { $, $$, cleanup, key, render } from '../shared/ui/testRender';
import type { DerivedData } from '../api/types';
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
  it('follow typing in the edited line: the mention picker opens, narrows and closes with the typed text and caret', async () => {
    const store = await storeWith([block('Note'), block('a', { parent_id: 'Note', text: 'Ask' })], {
      plugins: [
        { id: 'x.asker', name: 'Asker', ui: { mention: true } },
        { id: 'x.guide', name: 'Guide', ui: { mention: true } },
      ],
    });
    render(<OutlineTree store={store} id="Note" />);
    act(() => store.edit('a', 'end'));
    const area = $<HTMLTextAreaElement>('textarea.editor');
    const type = (text: string, caret = text.length) =>
      act(() => {
        area.value = text;
        area.setSelectionRange(caret, caret);
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
    const options = () => $$('[role="option"] .mention-name').map((el) => el.textContent);

    type('Ask @');
    expect(options()).toEqual(['Asker', 'Guide']);
    expect(area.getAttribute('aria-controls')).toBe($('[role="listbox"]').id);
    type('Ask @gu');
    expect(options()).toEqual(['Guide']);
    // The caret back before the "@": no query there.
    type('Ask @gu', 3);
    expect(options()).toEqual([]);
    type('Ask @gux');
    expect(options()).toEqual([]);
    type('Ask @a');
    expect(options()).toEqual(['Asker']);
    key(area, 'Escape');
    expect(options()).toEqual([]);
    expect(area.hasAttribute('aria-controls')).toBe(false);
    // The typing reached the store all along.
    expect(store.blocks.get('a')?.text).toBe('Ask @a');
  });

  it('take a typed key without rendering or changing the document, unless the mention picker may show something', async () => {
    const store = await storeWith([block('Note'), block('a', { parent_id: 'Note', text: 'Plan' }), block('b', { parent_id: 'Note' })], {
      plugins: [{ id: 'x.asker', name: 'Asker', ui: { mention: true } }],
    });
    const rendered = vi.fn();
    render(
      <Profiler id="note" onRender={rendered}>
        <OutlineTree store={store} id="Note" />
      </Profiler>,
    );
    act(() => store.edit('a', 'end'));
    const area = $<HTMLTextAreaElement>('textarea.editor');
    expect(area.value).toBe('Plan');
    const changes = new MutationObserver(() => {});
    changes.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const type = (text: string) =>
      act(() => {
        area.value = text;
        area.setSelectionRange(text.length, text.length);
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });

    rendered.mockClear();
    for (const text of ['Plan ', 'Plan i', 'Plan it']) type(text);
    expect(rendered).not.toHaveBeenCalled();
    expect(changes.takeRecords()).toEqual([]);
    expect(store.blocks.get('a')?.text).toBe('Plan it');

    // An "@" may open the picker: that key renders it, and so does the key that closes it again.
    type('Plan it @');
    expect($$('[role="option"]')).toHaveLength(1);
    type('Plan it @ ');
    expect($$('[role="option"]')).toHaveLength(0);
    rendered.mockClear();
    type('Plan it @ n');
    expect(rendered).not.toHaveBeenCalled();
    changes.disconnect();
  });
});
