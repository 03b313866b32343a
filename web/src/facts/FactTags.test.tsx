// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { $$, cleanup, render } from '../shared/ui/testRender';
import { block, fakeClockEachTest, storeWith, T0 } from '../editor/testStore';
import { FactTags } from './FactTags';

fakeClockEachTest(T0, cleanup);

describe('fact tags', () => {
  it('follow the text of the paragraph a fact names', async () => {
    const store = await storeWith([block('b1'), block('b2', { text: 'Chapter one' })], {
      derived: {
        attributes: [{ ident: 'x/see', valueType: 'ref', owner: 'x', label: 'See', display: 'see {value}' }],
        facts: [{ id: 'f1', entity: 'b1', attribute: 'x/see', value: 'b2', ref: 'b2', source: 'user' }],
      },
    });
    render(<FactTags store={store} block={store.blocks.get('b1')!} mode="stream" />);
    const texts = () => $$('.fact-tag-text').map((el) => el.textContent);
    expect(texts()).toEqual(['see Chapter one']);
    const step = (change: () => void) => act(async () => {
      change();
      await vi.advanceTimersByTimeAsync(50);
    });
    await step(() => store.setText('b2', 'Chapter two'));
    expect(texts()).toEqual(['see Chapter two']);
    await step(() => store.remove('b2'));
    expect(texts()).toEqual(['see b2']);
  });
});
