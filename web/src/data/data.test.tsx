// @vitest-environment happy-dom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setEventSourceFactory } from '../api/events';
import { changeFeedOpen } from './changeFeed';
import { developerMode, setDeveloperMode } from './developer';
import {
  SpaceStatusStore,
  aiSummary,
  privacyChip,
  spaceMarkTone,
  spaceStatusLabel,
  type Space,
  type SyncStatus,
} from './spaceStatus';
import { useData, type DataResult } from './useData';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class FakeSource extends EventTarget {
  static open: FakeSource[] = [];
  closed = false;
  constructor(public url: string) {
    super();
    FakeSource.open.push(this);
  }
  close() {
    this.closed = true;
    FakeSource.open = FakeSource.open.filter((s) => s !== this);
  }
}

beforeEach(() => {
  FakeSource.open = [];
  setEventSourceFactory((url) => new FakeSource(url) as unknown as EventSource);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('space status labels', () => {
  const synced: Space = { id: 's1', name: 'Home', kind: 'synced' };
  const local: Space = { id: 's2', name: 'Work', kind: 'local' };
  const sync = (state: string, lastSyncAt: number | null = 1): SyncStatus => ({ state, lastSyncAt });
  const desktop = { phone: false, desktop: true, browserBuild: false };
  const remote = { phone: false, desktop: false, browserBuild: false };
  it.each<[string, Space | null, SyncStatus | null, boolean, number, typeof desktop, string, string]>([
    ['no space', null, null, true, 0, desktop, '', 'local'],
    ['local space here', local, sync('error'), true, 3, desktop, 'On this device', 'local'],
    ['local space seen from another browser', local, null, true, 0, remote, 'On the connected computer', 'local'],
    ['sync error', synced, sync('error'), true, 2, desktop, 'Sync error', 'warn'],
    ['offline', synced, sync('offline'), true, 2, desktop, 'Offline · kept here', 'warn'],
    ['offline without sync shown', synced, sync('offline'), false, 2, desktop, 'Synced · 2 devices', 'synced'],
    ['syncing, never synced', synced, sync('syncing', null), true, 1, desktop, 'Syncing…', 'local'],
    ['never synced, not ok', synced, sync('idle', null), true, 1, desktop, 'Waiting to sync', 'local'],
    ['never synced but ok', synced, sync('ok', null), true, 1, desktop, 'Synced · 1 device', 'synced'],
    ['one device', synced, sync('ok'), true, 1, desktop, 'Synced · 1 device', 'synced'],
    ['no live devices', synced, sync('ok'), true, 0, desktop, 'Synced', 'synced'],
  ])('%s', (_n, space, status, show, devices, flags, label, tone) => {
    expect(spaceStatusLabel(space, status, show, devices, flags)).toEqual({ label, tone });
  });

  it.each<[unknown, boolean | null, unknown]>([
    [null, null, { label: 'Unavailable', plain: true }],
    [{ privacy: 'device' }, null, { label: 'On this device', tone: 'green' }],
    [{ privacy: 'attested' }, true, { label: 'Verified enclave', tone: 'green' }],
    [{ privacy: 'attested' }, false, { label: 'Not verified, not sent', tone: 'amber' }],
    [{ privacy: 'attested' }, null, { label: 'Not checked yet', plain: true }],
    [{ privacy: 'provider' }, true, { label: 'Sent to provider' }],
  ])('privacy chip %j %s', (route, verified, chip) => {
    expect(privacyChip(route as never, verified)).toEqual(chip);
  });

  it.each<[unknown, unknown]>([
    [{ space: { kind: 'off' } }, { name: 'AI off', chip: { label: 'Choose where it runs', plain: true }, model: null, on: false }],
    [{ space: { kind: 'cloud', reason: 'No key yet' } }, { name: 'AI not running here', chip: { label: 'No key yet', plain: true }, model: null, on: false }],
    [
      { running: { generator: 'tovrin', privacy: 'attested', model: 'm1' }, tinfoil: { tovrin: { verified: true }, key: { verified: false } } },
      { name: 'Tovrin private AI', chip: { label: 'Verified enclave', tone: 'green' }, model: 'm1', on: true },
    ],
    [
      { running: { generator: 'tinfoil', privacy: 'attested' }, tinfoil: { tovrin: { verified: true }, key: { verified: false } } },
      { name: 'Your Tinfoil key', chip: { label: 'Not verified, not sent', tone: 'amber' }, model: null, on: true },
    ],
    [{ running: { generator: 'mystery', privacy: 'device' } }, { name: 'mystery', chip: { label: 'On this device', tone: 'green' }, model: null, on: true }],
  ])('AI summary of %j', (settings, summary) => {
    expect(aiSummary(settings)).toEqual(summary);
  });

  it('gives each space a stable mark tone from a 32-bit hash of its id', () => {
    let h = 0;
    const id = 'space-0123456789-abcdefghijklmnopqrstuvwxyz';
    for (const ch of id) h = Number((BigInt(h) * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n);
    expect(spaceMarkTone(id)).toBe(`t${h % 4}`);
    expect(spaceMarkTone('')).toBe('t0');
    expect(spaceMarkTone('b')).toBe('t2');
  });

  it('reads the developer flag as on only for "on", and off when storage fails', () => {
    expect(developerMode()).toBe(false);
    setDeveloperMode(true);
    expect(developerMode()).toBe(true);
    vi.stubGlobal('localStorage', {
      getItem: () => {
        throw new Error('denied');
      },
    });
    expect(developerMode()).toBe(false);
    vi.unstubAllGlobals();
  });
});

describe('space status polling', () => {
  function api() {
    return {
      getSpaces: vi.fn(async () => ({ spaces: [{ id: 's1', name: 'Home', kind: 'synced' }], current: 's1' })),
      getSync: vi.fn(async () => ({ status: { state: 'ok', lastSyncAt: 5 } })),
      getAiSettings: vi.fn(async () => ({ running: { generator: 'local', privacy: 'device' } })),
    };
  }

  it('polls every 5 s, every 15 s while hidden, and asks the AI settings every 30 s', async () => {
    vi.useFakeTimers();
    let hidden = false;
    const a = api();
    const store = new SpaceStatusStore(a, () => hidden);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.current?.name).toBe('Home');
    expect(store.sync).toEqual({ state: 'ok', lastSyncAt: 5 });
    expect(store.ai?.name).toBe('This computer');
    await vi.advanceTimersByTimeAsync(5000);
    expect(a.getSpaces).toHaveBeenCalledTimes(2);
    expect(a.getAiSettings).toHaveBeenCalledTimes(1);
    hidden = true;
    await vi.advanceTimersByTimeAsync(5000); // this poll schedules the next 15 s later
    expect(a.getSpaces).toHaveBeenCalledTimes(3);
    hidden = false;
    await vi.advanceTimersByTimeAsync(14_999);
    expect(a.getSpaces).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(a.getSpaces).toHaveBeenCalledTimes(4);
    expect(a.getAiSettings).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000); // exactly 30 s since the last ask: not yet
    expect(a.getAiSettings).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(a.getAiSettings).toHaveBeenCalledTimes(2);
    store.stop();
  });

  it('tells its readers only of answers that differ from what it holds', async () => {
    vi.useFakeTimers();
    const a = api();
    const store = new SpaceStatusStore(a, () => false);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    const told = vi.fn();
    store.subscribe(told);
    const held = { current: store.current, spaces: store.spaces, sync: store.sync, ai: store.ai };
    await store.refresh();
    expect(told).not.toHaveBeenCalled();
    expect({ current: store.current, spaces: store.spaces, sync: store.sync, ai: store.ai }).toEqual(held);
    expect(store.current).toBe(held.current);
    a.getSync.mockResolvedValue({ status: { state: 'ok', lastSyncAt: 9 } });
    await vi.advanceTimersByTimeAsync(5000);
    expect(told).toHaveBeenCalledTimes(1);
    expect(store.sync).toEqual({ state: 'ok', lastSyncAt: 9 });
    expect(store.current).toBe(held.current);
    store.stop();
  });

  it('keeps what it had when a request fails, and a refresh asks the AI settings at once without a new chain', async () => {
    vi.useFakeTimers();
    const a = api();
    const store = new SpaceStatusStore(a, () => false);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    a.getSync.mockRejectedValue(new Error('down'));
    a.getAiSettings.mockRejectedValue(new Error('down'));
    await store.refresh();
    expect(a.getAiSettings).toHaveBeenCalledTimes(2);
    expect(store.sync).toEqual({ state: 'ok', lastSyncAt: 5 });
    expect(store.ai?.name).toBe('This computer');
    await vi.advanceTimersByTimeAsync(5000);
    expect(a.getSpaces).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(4999);
    expect(a.getSpaces).toHaveBeenCalledTimes(3);
    store.stop();
  });

  it('asks again at once, the AI settings too, when the window gets the focus, and not after it stops', async () => {
    vi.useFakeTimers();
    const a = api();
    const store = new SpaceStatusStore(a, () => false);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect([a.getSpaces.mock.calls.length, a.getAiSettings.mock.calls.length]).toEqual([2, 2]);
    store.stop();
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    expect(a.getSpaces).toHaveBeenCalledTimes(2);
  });
});

describe('useData', () => {
  function mount(children: () => React.ReactNode) {
    const el = document.createElement('div');
    document.body.append(el);
    const root = createRoot(el);
    act(() => root.render(<>{children()}</>));
    return { root, el, unmount: () => act(() => root.unmount()) };
  }

  function Probe({ fetcher, out }: { fetcher: () => Promise<string>; out: (r: DataResult<string>) => void }) {
    const result = useData(fetcher);
    out(result);
    return <span>{result.data}</span>;
  }

  it('two components share one event stream, closed when both unmount; events fetch again', async () => {
    const f1 = vi.fn(async () => 'a');
    const f2 = vi.fn(async () => 'b');
    const one = mount(() => <Probe fetcher={f1} out={() => {}} />);
    const two = mount(() => <Probe fetcher={f2} out={() => {}} />);
    await act(async () => {});
    expect(FakeSource.open).toHaveLength(1);
    expect([f1.mock.calls.length, f2.mock.calls.length]).toEqual([1, 1]);
    await act(async () => {
      FakeSource.open[0].dispatchEvent(new Event('derived'));
    });
    expect([f1.mock.calls.length, f2.mock.calls.length]).toEqual([2, 2]);
    one.unmount();
    expect(changeFeedOpen()).toBe(true);
    two.unmount();
    expect(FakeSource.open).toHaveLength(0);
    expect(changeFeedOpen()).toBe(false);
  });

  it('keeps the earlier data when a later fetch fails, and drops answers of older runs', async () => {
    let last!: DataResult<string>;
    const answers: { resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
    const fetcher = vi.fn(() => new Promise<string>((resolve, reject) => answers.push({ resolve, reject })));
    const view = mount(() => <Probe fetcher={fetcher} out={(r) => (last = r)} />);
    await act(async () => answers[0].resolve('first'));
    expect([last.data, last.error]).toEqual(['first', null]);
    await act(async () => last.reload());
    await act(async () => last.reload());
    await act(async () => answers[2].reject(new Error('Server went away')));
    expect([last.data, last.error]).toEqual(['first', 'Server went away']);
    await act(async () => answers[1].resolve('stale'));
    expect(last.data).toBe('first');
    await act(async () => last.set('local'));
    expect(last.data).toBe('local');
    view.unmount();
  });
});

describe('the account seam', () => {
  it('starts an account store registered after the space status started, and follows its changes', async () => {
    const { setAccountSource } = await import('./account');
    const store = new SpaceStatusStore(
      { getSpaces: vi.fn(async () => ({})), getSync: vi.fn(async () => ({})), getAiSettings: vi.fn(async () => ({})) },
      () => false,
    );
    store.start();
    let notify = () => {};
    const source = { start: vi.fn(), liveDeviceCount: () => 2, subscribe: (fn: () => void) => ((notify = fn), () => {}) };
    setAccountSource(source);
    expect(source.start).toHaveBeenCalledTimes(1);
    const before = store.version;
    notify();
    expect(store.version).toBe(before + 1);
    expect(spaceStatusLabel({ id: 's', name: 'S', kind: 'synced' }, { state: 'ok', lastSyncAt: 1 })).toEqual({ label: 'Synced · 2 devices', tone: 'synced' });
    setAccountSource(null);
    store.stop();
  });
});
