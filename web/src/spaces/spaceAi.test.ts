import { describe, expect, it } from 'vitest';
import {
  limitText,
  modelChoice,
  peerLabel,
  placementModel,
  placementModelOptions,
  previewConfirm,
  runsOnBody,
  runsOnChoice,
  sendsFrom,
  type AiPreview,
  type Computer,
  type SpaceAi,
} from './spaceAi';

const mine = { computer: { id: 'me' }, labels: { write: 'Qwen3 4B' }, profile: { write: 'local:qwen3-4b' } };
function view(over: Partial<SpaceAi> = {}, settings: Partial<SpaceAi['settings']> = {}): SpaceAi {
  return {
    kind: 'off',
    label: 'Off',
    detail: '',
    settings: { computer: null, runsOn: 'any', fallback: 'wait', cloud: 'off', plugins: {}, ...settings },
    thisComputer: null,
    here: { ok: false, reason: null },
    peers: [],
    space: { open: true },
    work: null,
    notes: 0,
    ...over,
  };
}
const computers: Computer[] = [
  { id: 'me', name: 'Desk', thisDevice: true },
  { id: 'c2', name: 'Studio PC', thisDevice: false },
];
const labels = (o: { options: { label: string }[] }) => o.options.map((x) => x.label);

describe('the space model choice', () => {
  it.each([
    ['off, no local models', view(), ['Tovrin private AI', 'Off'], 'off'],
    ['local models here', view({ thisComputer: mine }), ['Tovrin private AI', 'Qwen3 4B on Desk', 'Off'], 'off'],
    [
      "another computer's models",
      view({ kind: 'computer', label: 'Models on Studio PC', thisComputer: mine }, { computer: { id: 'c2', name: 'Studio PC' } }),
      ['Tovrin private AI', 'Models on Studio PC', 'Qwen3 4B on Desk', 'Off'],
      'current',
    ],
    ['this computer', view({ kind: 'computer', thisComputer: mine }, { computer: { id: 'me' } }), ['Tovrin private AI', 'Qwen3 4B on Desk', 'Off'], 'computer'],
    ['a provider key', view({ kind: 'own-key', label: 'Your Anthropic key' }), ['Tovrin private AI', 'Your Anthropic key', 'Off'], 'own-key'],
  ])('%s', (_, v, options, value) => {
    const choice = modelChoice(v, 'Desk');
    expect(labels(choice)).toEqual(options);
    expect(choice.value).toBe(value);
  });

  const preview = (estimate: AiPreview['estimate'], kind = 'tovrin', computer: string | null = null): AiPreview => ({
    same: false,
    kind,
    label: kind === 'off' ? 'Off' : 'Tovrin private AI',
    estimate,
    settings: { computer: computer ? { name: computer } : null },
  });
  it.each([
    [preview({ payer: 'none', notes: 4 }, 'off'), 'Turn off AI in Field?', 'Turn off', null, "Its notes won't be read, linked or filed."],
    [preview({ payer: 'tovrin', notes: 0 }), 'Switch Field to Tovrin private AI?', 'Switch', null, 'There are no notes to read yet.'],
    [preview({ payer: 'key', notes: 1, provider: 'Anthropic' }), 'Switch Field to Tovrin private AI?', 'Switch', '1 note', 'Its 1 note will be read again, on your Anthropic key.'],
    [preview({ payer: 'tovrin', notes: 3 }), 'Switch Field to Tovrin private AI?', 'Switch', '3 notes', 'Its 3 notes will be read again.'],
    [preview({ payer: 'device', notes: 2 }, 'computer', 'Desk'), 'Switch Field to Tovrin private AI?', 'Switch', 'Free', 'Its 2 notes will be read again on Desk.'],
    [preview({ payer: 'device', notes: 2 }, 'computer'), 'Switch Field to Tovrin private AI?', 'Switch', 'Free', 'Its 2 notes will be read again on that computer.'],
  ])('confirms %#', (p, title, confirm, figure, line) => {
    expect(previewConfirm(p, 'Field')).toEqual({ title, confirm, figure, line });
  });
});

describe('where a space runs', () => {
  it('offers every computer only once compute is known not to be ready', () => {
    expect(labels(runsOnChoice('any', computers, false))).toEqual(['Any of my devices', 'Only Desk', 'Only Studio PC']);
    expect(labels(runsOnChoice('any', computers, true))).toEqual(['Any of my devices', 'Tovrin Compute']);
    expect(labels(runsOnChoice('any', computers, null))).toEqual(['Any of my devices']);
    // A space run in Tovrin Compute can come back to the person's devices.
    expect(labels(runsOnChoice('cloud-only', computers, true))).toEqual(['Any of my devices', 'Tovrin Compute']);
    expect(labels(runsOnChoice({ device: 'c2', name: 'Studio PC' }, computers, true))).toEqual(['Any of my devices', 'Only Studio PC', 'Tovrin Compute']);
    const gone = runsOnChoice({ device: 'old', name: 'Old laptop' }, computers, false);
    expect(gone.value).toBe('device:old');
    expect(labels(gone)).toContain('Only Old laptop');
  });

  it('turns Tovrin Compute on in the same request when it is off', () => {
    expect(runsOnBody('cloud-only', computers, view())).toEqual({ runsOn: 'cloud-only', cloud: 'approval' });
    expect(runsOnBody('cloud-only', computers, view({}, { cloud: 'approval' }))).toEqual({ runsOn: 'cloud-only' });
    expect(runsOnBody('device:c2', computers, view())).toEqual({ runsOn: { device: 'c2', name: 'Studio PC' } });
    expect(runsOnBody('any', computers, view())).toEqual({ runsOn: 'any' });
  });
});

describe("a plugin's placement", () => {
  it.each([
    [undefined, 'space'],
    [{ profile: { write: 'tinfoil:gpt-oss-120b' } }, 'tovrin'],
    [{ profile: { write: 'local:qwen3-4b' } }, 'computer'],
    [{ profile: { write: 'openrouter:some-model' }, labels: { write: 'Some model' } }, 'own'],
  ])('model of %o is %s', (placed, value) => {
    expect(placementModel(placed, mine)).toBe(value);
  });

  it('names its own model only when it uses one', () => {
    const v = view({ thisComputer: mine });
    expect(labels({ options: placementModelOptions(undefined, v, 'Field', null) })).toEqual(['Same as Field', 'Tovrin private AI', 'Qwen3 4B on this device']);
    expect(labels({ options: placementModelOptions({ profile: { write: 'x:y' }, labels: { write: 'Y' } }, v, 'Field', 'Desk') }).at(-1)).toBe('Y');
  });

  it('sends effects from a chosen computer; all computers once compute is known not to be ready', () => {
    const none = sendsFrom(undefined, computers, false);
    expect([none.value, ...labels(none)]).toEqual(['none', 'Choose…', 'Desk (this one)', 'Studio PC']);
    expect(labels(sendsFrom(undefined, computers, null))).toEqual(['Choose…']);
    expect(labels(sendsFrom(undefined, computers, true))).toEqual(['Choose…', 'Tovrin Compute']);
    const chosen = sendsFrom({ effectsOn: { device: 'c2', name: 'Studio PC' } }, computers, true);
    expect([chosen.value, ...labels(chosen)]).toEqual(['device:c2', 'Studio PC', 'Tovrin Compute']);
    expect(labels(sendsFrom({ effectsOn: { device: 'gone', name: 'Old laptop' } }, computers, null))).toEqual(['Old laptop']);
  });

  it('shows its daily limit, or none', () => {
    expect(limitText(null)).toBe('None');
    expect(limitText(undefined)).toBe('None');
    expect(limitText(1200)).toBe(`${(1200).toLocaleString()} calls a day`);
  });
});

describe('device rows', () => {
  it('read online or offline only from the peers the open space knows', () => {
    const peers = [
      { id: 'a', kind: 'computer', online: true, ready: true },
      { id: 'b', kind: 'phone', online: false, ready: false },
    ];
    expect([peerLabel(peers, 'a'), peerLabel(peers, 'b'), peerLabel(peers, 'c'), peerLabel(null, 'a')]).toEqual(['Online', 'Offline', null, null]);
  });
});
