import { describe, expect, it } from 'vitest';
import {
  downloadProgress,
  keyPlace,
  listedProviders,
  localModelsLabel,
  modelRowState,
  sizeText,
  type AiSettings,
  type CatalogModel,
  type LocalModelsState,
  type LocalStatus,
} from './aiLogic';

const GB = 1_000_000_000;
const MB = 1_000_000;

const writer: CatalogModel = { id: 'w', label: 'Writer', role: 'writer', default: true, size: 1.2 * GB, installed: false, note: '', license: 'MIT' };
const decider: CatalogModel = { id: 'd', label: 'Decider', role: 'decider', default: true, size: 300 * MB, installed: false, note: '', license: 'MIT' };

function models(status: Partial<LocalStatus>, installed: string[] = []): LocalModelsState {
  return {
    status: {
      phase: 'notInstalled',
      installed: { runtime: null, models: installed, bytes: 0 },
      download: null,
      writer: null,
      decider: null,
      gpu: null,
      variant: 'cpu',
      restarts: 0,
      error: null,
      ...status,
    },
    catalog: {
      models: [writer, decider].map((m) => ({ ...m, installed: installed.includes(m.id) })),
      runtime: { version: 'b1', size: 40 * MB, license: 'MIT' },
    },
  };
}

describe('AI settings texts', () => {
  it('sizes read in GB from a billion bytes, else whole MB of at least 1', () => {
    const cases: [number, string][] = [
      [1.5 * GB, '1.5 GB'],
      [GB, '1.0 GB'],
      [999_999_999, '1000 MB'],
      [400 * MB, '400 MB'],
      [1, '1 MB'],
    ];
    for (const [bytes, text] of cases) expect(sizeText(bytes)).toBe(text);
  });

  it('a download shows its percent and minutes left, and "Checking" with no time while verifying', () => {
    const d = { label: 'Writer', size: 1.5 * GB, done: 400 * MB, bytesPerSecond: 20 * MB, verifying: false };
    expect(downloadProgress(d)).toEqual({ checking: false, percent: 27, text: '400 MB of 1.5 GB · about 1 min left' });
    expect(downloadProgress({ ...d, bytesPerSecond: 0 }).text).toBe('400 MB of 1.5 GB');
    expect(downloadProgress({ ...d, bytesPerSecond: 1 * MB }).text).toBe('400 MB of 1.5 GB · about 18 min left');
    expect(downloadProgress({ ...d, verifying: true })).toEqual({ checking: true, percent: 100, text: 'Checking' });
  });

  it('the phone lists only Tinfoil; each host names where its keys are kept', () => {
    const host = { phone: false, desktop: false, browserBuild: false };
    expect(listedProviders({ ...host, phone: true })).toEqual(['tinfoil']);
    expect(listedProviders({ ...host, desktop: true })).toEqual(['tinfoil', 'anthropic', 'openrouter', 'jev']);
    expect(keyPlace({ ...host, desktop: true })).toBe('Windows Credential Manager');
    expect(keyPlace({ ...host, phone: true })).toBe("this iPhone's Keychain");
    expect(keyPlace({ ...host, browserBuild: true })).toBe('this browser’s protected storage');
    expect(keyPlace(host)).toBe("the connected computer's secret store");
  });

  it('the device page names the local models state', () => {
    const base: AiSettings['local'] = { supported: true, server: null, choice: { labels: { write: 'Writer' } } };
    const settings = (local: AiSettings['local']) => ({ local }) as AiSettings;
    expect(localModelsLabel(settings({ ...base, server: { write: { label: 'Served' } } }), 'stopped')).toBe('Served · Running');
    expect(localModelsLabel(settings(base), 'running')).toBe('Writer · Running');
    expect(localModelsLabel(settings({ ...base, choice: null }), 'error')).toBe('A model · Stopped');
    expect(localModelsLabel(settings(base), 'downloading')).toBe('Downloading');
    expect(localModelsLabel(settings(base), 'notInstalled')).toBe('Not set up');
  });
});

describe('local model rows', () => {
  it('read by phase: offer, progress, next, starting, running, downloaded', () => {
    const offer = models({});
    expect(modelRowState(offer, offer.catalog.models[0])).toEqual({ kind: 'download', size: 1.2 * GB + 300 * MB + 40 * MB });
    expect(modelRowState(offer, offer.catalog.models[1])).toEqual({ kind: 'size' });

    const download = { label: 'Writer', size: 1.54 * GB, done: 500 * MB, bytesPerSecond: 0, verifying: false };
    const busy = models({ phase: 'downloading', writer: 'w', decider: 'd', download });
    expect(modelRowState(busy, busy.catalog.models[0])).toMatchObject({ kind: 'progress', progress: { percent: 32 } });
    expect(modelRowState(busy, busy.catalog.models[1])).toEqual({ kind: 'next' });

    const restarting = models({ phase: 'starting', writer: 'w', decider: 'd', restarts: 2 }, ['w', 'd']);
    expect(modelRowState(restarting, restarting.catalog.models[0])).toEqual({ kind: 'starting', text: 'Restarting' });

    const running = models({ phase: 'running', writer: 'w', decider: 'd' }, ['w', 'd']);
    expect(modelRowState(running, running.catalog.models[0])).toEqual({ kind: 'running', meta: '1.2 GB · on the CPU' });
    const gpu = models({ phase: 'running', writer: 'w', decider: 'd', gpu: { name: 'RTX 4070' }, variant: 'cuda' }, ['w', 'd']);
    expect(modelRowState(gpu, gpu.catalog.models[1])).toEqual({ kind: 'running', meta: '300 MB · on RTX 4070' });

    // A failed start with the writer here offers no download; with none here it offers one again.
    const failed = models({ phase: 'error', writer: 'w' }, ['w']);
    expect(modelRowState(failed, failed.catalog.models[0])).toEqual({ kind: 'downloaded' });
    const failedEarly = models({ phase: 'error', writer: 'w' }, []);
    expect(modelRowState(failedEarly, failedEarly.catalog.models[0]).kind).toBe('download');
  });
});
