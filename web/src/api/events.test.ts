// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setApiHost } from './client';
import { openEventStream, openLocalModelsStream, setEventSourceFactory } from './events';
import { connectApp } from '../app/AppRoot';
import { AppStore, type StoreApi } from '../store/appStore';
import { fakeDetailsApi, fakeInterfaceApi, fakeStoreApi, testBlock } from '../store/testApis';
import type { StateSnapshot } from './types';

class FakeSource extends EventTarget {
  static last: FakeSource | null = null;
  closed = false;
  constructor(readonly url: string) {
    super();
    FakeSource.last = this;
  }
  close() {
    this.closed = true;
  }
  emit(type: string, data: string) {
    this.dispatchEvent(new MessageEvent(type, { data }));
  }
}

setEventSourceFactory((url) => new FakeSource(url) as unknown as EventSource);
afterEach(() => setApiHost(undefined));

describe('openEventStream', () => {
  it('opens the events URL with the token and passes events by name and notices parsed', () => {
    setApiHost({ base: 'http://127.0.0.1:9', token: 'abc' });
    const events: string[] = [];
    const notices: unknown[] = [];
    const close = openEventStream((name) => events.push(name), (n) => notices.push(n));
    const source = FakeSource.last!;
    expect(source.url).toBe('http://127.0.0.1:9/api/events?t=abc');
    source.emit('blocks', 'not even json');
    source.emit('derived', '');
    source.emit('status', '{}');
    source.emit('localModels', '{}');
    source.emit('notice', '{"text":"Hi","tone":"warn"}');
    source.emit('notice', '{broken');
    expect(events).toEqual(['blocks', 'derived', 'status']);
    expect(notices).toEqual([{ text: 'Hi', tone: 'warn' }]);
    close();
    expect(source.closed).toBe(true);
  });

  it('the local models stream passes only the status of localModels events', () => {
    const statuses: unknown[] = [];
    openLocalModelsStream((s) => statuses.push(s));
    FakeSource.last!.emit('blocks', '{}');
    FakeSource.last!.emit('localModels', '{"status":{"state":"running"}}');
    FakeSource.last!.emit('localModels', 'nope');
    expect(statuses).toEqual([{ state: 'running' }]);
  });
});

describe('the page’s subscription', () => {
  it.each([
    ['a warning notice is an error toast', '{"text":"Secrets are incomplete","tone":"warn"}', [['Secrets are incomplete', 'error']]],
    ['another tone is an info toast', '{"text":"Synced","tone":"info"}', [['Synced', 'info']]],
    ['a blank text shows nothing', '{"text":"   ","tone":"warn"}', []],
    ['a text that is not a string shows nothing', '{"text":5}', []],
  ])('%s', (_name, data, want) => {
    const api = { getState: () => new Promise(() => undefined) } as unknown as StoreApi;
    const store = new AppStore(api, fakeInterfaceApi(), fakeDetailsApi());
    const disconnect = connectApp(store, window);
    FakeSource.last!.emit('notice', data);
    expect(store.toasts.map((t) => [t.text, t.kind])).toEqual(want);
    disconnect();
    expect(FakeSource.last!.closed).toBe(true);
  });

  it('a blocks event schedules the block fetch and other events a derived refresh', () => {
    const api = { getState: () => new Promise(() => undefined) } as unknown as StoreApi;
    const store = new AppStore(api, fakeInterfaceApi(), fakeDetailsApi());
    const blocks = vi.spyOn(store, 'scheduleBlockChanges').mockImplementation(() => undefined);
    const refresh = vi.spyOn(store, 'scheduleRefresh').mockImplementation(() => undefined);
    const disconnect = connectApp(store, window);
    FakeSource.last!.emit('blocks', '');
    FakeSource.last!.emit('status', '');
    FakeSource.last!.emit('derived', '');
    expect(blocks).toHaveBeenCalledTimes(1);
    expect(refresh).toHaveBeenCalledTimes(2);
    disconnect();
  });

  it('a stream that opens again catches up on what it missed and sends what waits', () => {
    const api = { getState: () => new Promise(() => undefined) } as unknown as StoreApi;
    const store = new AppStore(api, fakeInterfaceApi(), fakeDetailsApi());
    const blocks = vi.spyOn(store, 'scheduleBlockChanges').mockImplementation(() => undefined);
    const refresh = vi.spyOn(store, 'scheduleRefresh').mockImplementation(() => undefined);
    const flush = vi.spyOn(store, 'flush').mockImplementation(async () => undefined);
    const disconnect = connectApp(store, window);
    const source = FakeSource.last!;
    source.dispatchEvent(new Event('open'));
    source.dispatchEvent(new Event('error'));
    source.dispatchEvent(new Event('open'));
    expect([blocks, refresh, flush].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
    disconnect();
  });

  it.each([
    ['a note added meanwhile is shown, and what is read out of it fetched', { seq: 6, blocks: [testBlock('late', 2)], gone: [] }, 1],
    ['nothing changed: nothing else is fetched', { seq: 5, blocks: [], gone: [] }, 0],
  ])('the first opening asks for the blocks changed since the first answer, once it is in: %s', async (_name, since, refreshes) => {
    let answer!: (s: StateSnapshot) => void;
    const api = fakeStoreApi({
      getState: vi.fn(() => new Promise<StateSnapshot>((resolve) => (answer = resolve))),
      getBlocksSince: vi.fn(async () => since),
    });
    const store = new AppStore(api, fakeInterfaceApi(), fakeDetailsApi());
    const disconnect = connectApp(store, window);
    FakeSource.last!.dispatchEvent(new Event('open'));
    await Promise.resolve();
    expect(api.getBlocksSince).not.toHaveBeenCalled();
    answer({ seq: 5, blocks: [testBlock('first', 1)], files: [], attachments: [] } as unknown as StateSnapshot);
    await vi.waitFor(() => expect(api.getBlocksSince).toHaveBeenCalledWith(5));
    await vi.waitFor(() => expect(store.blocks.has('late')).toBe(since.blocks.length > 0));
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(api.getDerived).toHaveBeenCalledTimes(refreshes);
    expect(store.blocks.has('first')).toBe(true);
    disconnect();
  });
});
