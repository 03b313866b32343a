// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { $$, cleanup, render } from '../shared/ui/testRender';
import { AppStore } from '../store/appStore';
import { fakeDetailsApi, fakeInterfaceApi, fakeStoreApi } from '../store/testApis';
import { InboxPage } from './InboxPage';

afterEach(cleanup);

describe('InboxPage', () => {
  it('offers as default assistant only the mention plugins on in this space, as they are turned off', async () => {
    const store = new AppStore(fakeStoreApi(), fakeInterfaceApi(), fakeDetailsApi());
    const mention = (id: string, name: string) => ({ id, name, ui: { mention: true } });
    store.plugins = { plugins: [mention('p.one', 'One'), mention('p.two', 'Two')] } as never;
    render(<InboxPage store={store} />);
    await act(async () => await new Promise((r) => setTimeout(r, 10)));
    const choices = () => $$<HTMLOptionElement>('.mention-assistant option').map((o) => o.textContent);
    expect(choices()).toContain('Two');

    // Turned off here: the listing stays the same object until it is read again.
    act(() => {
      store.pluginStates = { ...store.pluginStates, 'p.two': { enabled: false } };
      store.changed();
    });
    expect(choices()).toContain('One');
    expect(choices()).not.toContain('Two');
  });
});
