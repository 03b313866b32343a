// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { $, $$, cleanup, click, render } from '../shared/ui/testRender';
import { NotePage } from '../notes/NotePage';
import { AppFrame } from '../chrome/AppFrame';
import { PageBar } from '../chrome/PageBar';
import { OutlineTree } from './OutlineTree';
import { block, fakeClockEachTest, storeWith, T0 } from './testStore';


const texts = (sel: string) => $$(sel).map((el) => el.textContent);

fakeClockEachTest(T0, cleanup);

const PLUGIN_KIDS = [
  block('Note'),
  block('mine', { parent_id: 'Note', text: 'my words' }),
  block('p1', { parent_id: 'Note', text: 'from plugin', made_by: 'x.tags', made_by_label: 'Tagger', author: 'x.tags' }),
  block('p2', { parent_id: 'Note', text: 'more plugin', made_by: 'x.tags', made_by_label: 'Tagger', author: 'x.tags' }),
  block('p3', { parent_id: 'Note', text: 'edited plugin', made_by: 'x.tags', made_by_label: 'Tagger', author: 'user' }),
];

describe('plugin blocks among the children', () => {
  it('fold into one row per plugin, except blocks the person edited, and the row opens the fold', async () => {
    const store = await storeWith(PLUGIN_KIDS);
    store.setPluginBlocksMode('x.tags', 'fold');
    render(<OutlineTree store={store} id="Note" />);
    expect(texts('.line-text')).toEqual(['Note', 'my words', 'edited pluginTagger · edited']);
    const row = $('.line.plugin-fold button');
    expect(row.textContent).toBe('2 from Tagger');
    expect(row.title).toBe("Folded: Tagger's blocks here. Click to show them in this note.");
    click(row);
    expect(texts('.line-text')).toHaveLength(5);
    expect($$('.plugin-fold')).toHaveLength(0);
  });

  it('"hide" leaves them out but still shows the edited one', async () => {
    const store = await storeWith(PLUGIN_KIDS);
    store.setPluginBlocksMode('x.tags', 'hide');
    render(<OutlineTree store={store} id="Note" />);
    expect(texts('.line-text')).toEqual(['Note', 'my words', 'edited pluginTagger · edited']);
    expect($$('.plugin-fold')).toHaveLength(0);
  });

  it('on a note page whose root is a plugin home every child shows, plugin-made ones included', async () => {
    const store = await storeWith([
      block('bh_tags', { text: 'Tagger', made_by: 'x.tags', made_by_label: 'Tagger' }),
      block('h1', { parent_id: 'bh_tags', text: 'kept', made_by: 'x.tags', made_by_label: 'Tagger', author: 'x.tags' }),
      block('h2', { parent_id: 'bh_tags', text: 'other', made_by: 'y.other', made_by_label: 'Other', author: 'y' }),
    ]);
    store.setPluginBlocksMode('y.other', 'hide');
    store.applyRoute({ name: 'block', id: 'bh_tags' });
    render(<NotePage store={store} id="bh_tags" />);
    expect(texts('.thread-body .line-text')).toEqual(['kept', 'otherOther']);
  });
});

describe('badges', () => {
  it('name the maker, mark edits, and stay away from unedited blocks in their own home', async () => {
    const store = await storeWith(PLUGIN_KIDS);
    render(<OutlineTree store={store} id="Note" />);
    const badges = $$('.made-by');
    expect(badges.map((b) => b.textContent)).toEqual(['Tagger', 'Tagger', 'Tagger · edited']);
    expect(badges[0].title).toBe('Made by Tagger. Edit it and the words are yours.');
    expect(badges[2].title).toBe("Made by Tagger. You've edited it, so the words are yours; it's still among Tagger's blocks.");
  });

  it('a block written by someone else shows a plain author badge', async () => {
    const store = await storeWith([block('n', { author: 'friend', author_label: 'Ana' })]);
    render(<OutlineTree store={store} id="n" />);
    expect($('.author-badge').title).toBe("Written by Ana. Edit it and it's yours.");
  });

  it('the badge menu switches the plugin to "hide"', async () => {
    const store = await storeWith(PLUGIN_KIDS);
    render(<OutlineTree store={store} id="Note" />);
    click($$('.made-by')[0]);
    const hide = $$('.ui-segmented button').find((b) => b.textContent === 'Hide')!;
    click(hide);
    expect(store.pluginBlocksMode('x.tags')).toBe('hide');
    expect(texts('.line-text')).toEqual(['Note', 'my words', 'edited pluginTagger · edited']);
  });
});

describe('plugin homes', () => {
  it('show as a home row with a preview of the newest children', async () => {
    const kids = Array.from({ length: 12 }, (_, i) =>
      block(`k${String(i).padStart(2, '0')}`, { parent_id: 'bh_t', made_by: 'x.t', author: 'x.t', created_at: T0 + i }),
    );
    const store = await storeWith([block('bh_t', { text: '  ', made_by: 'x.t', made_by_label: 'Tasks' }), ...kids]);
    render(<OutlineTree store={store} id="bh_t" />);
    expect($('.home-title').textContent).toBe('Tasks');
    expect($('.home-meta').textContent).toMatch(/^12 blocks · newest /);
    expect($('.home-row .made-by').title).toBe("Tasks's home: where it keeps its blocks.");
    const fold = $('.home-row .fold');
    expect(fold.title).toBe('Show the newest 10');
    click(fold);
    expect($$('.tree.home > .children > .tree')).toHaveLength(10);
    expect($('.home-all').textContent).toBe('All 12 in Tasks\'s home →');
    expect($('.home-row .fold').title).toBe('Close');
  });
});

describe('lines', () => {
  it('show the placeholder of their place and a fold toggle only with children', async () => {
    const store = await storeWith([block('n', { text: '' }), block('c', { parent_id: 'n', text: '' })]);
    render(<OutlineTree store={store} id="n" />);
    expect(texts('.placeholder')).toEqual(['Type a note', 'Type a note']);
    const fold = $('.fold');
    expect(fold.title).toBe('Collapse (Ctrl+↑)');
    click(fold);
    expect($('.fold').title).toBe('Show 1 sub-notes (Ctrl+↓)');
    expect($$('.line')).toHaveLength(1);
  });

  it('while edited show their placeholder only when empty, as they do when not edited', async () => {
    const store = await storeWith([block('n', { text: '' })]);
    render(<OutlineTree store={store} id="n" />);
    act(() => store.edit('n', 0));
    const area = $<HTMLTextAreaElement>('textarea.editor');
    const hint = () => area.getAttribute('placeholder');
    const type = (text: string) =>
      act(() => {
        area.value = text;
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
    const seen = [hint()];
    type('Milk');
    seen.push(hint());
    type('');
    seen.push(hint());
    expect(seen).toEqual(['Type a note', null, 'Type a note']);
  });

  it('turn into a text area while edited, which takes the focus and the caret asked for', async () => {
    const store = await storeWith([block('n', { text: 'hello world' })]);
    render(<OutlineTree store={store} id="n" />);
    act(() => store.edit('n', 5));
    const area = $<HTMLTextAreaElement>('textarea.editor');
    expect(document.activeElement).toBe(area);
    expect([area.selectionStart, area.selectionEnd]).toEqual([5, 5]);
    expect(store.focusRequest).toBeNull();
  });
});

describe('the note page', () => {
  it('offers "Keep writing" only when the last paragraph is not blank', async () => {
    const store = await storeWith([block('n'), block('a', { parent_id: 'n' })]);
    store.applyRoute({ name: 'block', id: 'n' });
    render(<NotePage store={store} id="n" />);
    expect($$('.keep-writing')).toHaveLength(1);
    // The op goes out at once; its answer changes the store again.
    await act(async () => {
      store.appendChild('n', '');
      await vi.runAllTimersAsync();
    });
    expect($$('.keep-writing')).toHaveLength(0);
  });

  it('has its head line as the page title, so the bar shows the title only once the head scrolled under it', async () => {
    const observed: { target: Element; report: (visible: boolean) => void }[] = [];
    class FakeObserver {
      constructor(private readonly callback: IntersectionObserverCallback) {}
      observe(target: Element) {
        observed.push({
          target,
          report: (visible) =>
            this.callback([{ target, isIntersecting: visible } as IntersectionObserverEntry], this as unknown as IntersectionObserver),
        });
      }
      disconnect() {}
      unobserve() {}
      takeRecords() {
        return [];
      }
    }
    vi.stubGlobal('IntersectionObserver', FakeObserver);
    try {
      const store = await storeWith([block('n', { text: 'Trip plans' }), block('a', { parent_id: 'n' })]);
      store.applyRoute({ name: 'block', id: 'n' });
      render(<AppFrame layout="wide" bar={<PageBar title="Trip plans" />} content={<NotePage store={store} id="n" />} />);
      const watched = observed[observed.length - 1];
      expect(watched?.target.classList.contains('thread-head')).toBe(true);
      act(() => watched.report(true));
      expect($$('.bar-title')).toHaveLength(0);
      act(() => watched.report(false));
      expect($('.bar-title').textContent).toBe('Trip plans');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('says when the note no longer exists', async () => {
    const store = await storeWith([]);
    render(<NotePage store={store} id="gone" />);
    expect($('.ui-empty').textContent).toContain('This note no longer exists');
    expect($('.ui-empty button').textContent).toBe('Back to Notes');
  });
});
