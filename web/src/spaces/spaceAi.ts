// A space's AI settings as the notes server keeps them (`SpaceAi`), and the rules of the pages that change them: the
// model choice and its confirmation, where the work runs, and each plugin's placement. No browser needed here.
import type { Peer } from '../account/peers';
import type { ChoiceOption } from '../shared/settings';

export { peerLabel, type Peer } from '../account/peers';

export type DevicePlace = { device: string; name?: string | null };
export type RunsOn = 'any' | 'cloud-only' | DevicePlace;
export type PluginRunsOn = 'space' | 'cloud-only' | DevicePlace;
export type EffectsOn = 'cloud' | DevicePlace;

export interface PluginPlacement {
  profile?: { write?: string | null } | null;
  labels?: { write?: string | null } | null;
  runsOn?: PluginRunsOn;
  effectsOn?: EffectsOn;
}

export interface SpaceAi {
  kind: 'off' | 'tovrin' | 'computer' | 'own-key' | string;
  label: string;
  detail: string;
  settings: {
    computer: { id: string; name?: string | null } | null;
    runsOn: RunsOn;
    fallback: 'wait' | 'tovrin' | string;
    cloud: 'off' | 'approval' | 'standing' | string;
    plugins: Record<string, PluginPlacement>;
  };
  thisComputer: { computer: { id: string }; labels: { write: string }; profile: { write: string } } | null;
  here: { ok: boolean; reason?: string | null };
  peers: Peer[];
  space: { open: boolean };
  work: { claimed?: number; covered?: number; waiting?: number; lastWait?: number | null } | null;
  notes: number;
}

export interface AiPreview {
  same: boolean;
  kind: string;
  label: string;
  estimate: { payer: 'none' | 'key' | 'tovrin' | 'device' | string; notes: number; provider?: string | null };
  settings?: { computer?: { name?: string | null } | null } | null;
}

export interface Effect {
  id: string;
  plugin: string;
  label?: string | null;
  startedAt: number;
  error?: string | null;
  approval: string;
}

/** A computer of the account: a live device that is not a phone. */
export interface Computer {
  id: string;
  name: string | null;
  thisDevice: boolean;
}

export const PRIVATE_MODEL = 'tinfoil:gpt-oss-120b';
export const PRIVATE_AI = 'Tovrin private AI';
export const PHONE_PLATFORMS: ReadonlySet<string> = new Set(['ios', 'android']);

export function computersOf(devices: readonly { id: string; name?: string | null; platform?: string | null; revoked?: boolean; thisDevice?: boolean }[]): Computer[] {
  return devices
    .filter((d) => !d.revoked && !PHONE_PLATFORMS.has(d.platform ?? ''))
    .map((d) => ({ id: d.id, name: d.name ?? null, thisDevice: d.thisDevice === true }));
}

const deviceValue = (id: string) => `device:${id}`;
const isDevice = (p: unknown): p is DevicePlace => typeof p === 'object' && p !== null && typeof (p as DevicePlace).device === 'string';

// ---- Model choice ----

/** The "AI model" choices and the current one. */
export function modelChoice(view: SpaceAi, deviceName: string | null): { options: ChoiceOption[]; value: string } {
  const mine = view.thisComputer;
  const onThis = view.kind === 'computer' && mine !== null && view.settings.computer?.id === mine.computer.id;
  const options: ChoiceOption[] = [{ value: 'tovrin', label: PRIVATE_AI }];
  if (view.kind === 'computer' && !onThis) options.push({ value: 'current', label: view.label });
  if (mine) options.push({ value: 'computer', label: `${mine.labels.write} on ${deviceName ?? 'this device'}` });
  if (view.kind === 'own-key') options.push({ value: 'own-key', label: view.label });
  options.push({ value: 'off', label: 'Off' });
  const value = view.kind === 'computer' ? (onThis ? 'computer' : 'current') : view.kind;
  return { options, value };
}

const notesText = (n: number) => `${n} note${n === 1 ? '' : 's'}`;

/** What the confirmation of a model change says. */
export function previewConfirm(p: AiPreview, spaceName: string): { title: string; confirm: string; figure: string | null; line: string } {
  const off = p.kind === 'off';
  const title = off ? `Turn off AI in ${spaceName}?` : `Switch ${spaceName} to ${p.label}?`;
  const confirm = off ? 'Turn off' : 'Switch';
  const { payer, notes } = p.estimate;
  if (payer === 'none') return { title, confirm, figure: null, line: "Its notes won't be read, linked or filed." };
  if (!notes) return { title, confirm, figure: null, line: 'There are no notes to read yet.' };
  const again = `Its ${notes} note${notes === 1 ? '' : 's'} will be read again`;
  if (payer === 'key') return { title, confirm, figure: notesText(notes), line: `${again}, on your ${p.estimate.provider ?? 'provider'} key.` };
  // The private AI pays: the count of notes is the figure, as for a key.
  if (payer === 'tovrin') return { title, confirm, figure: notesText(notes), line: `${again}.` };
  return { title, confirm, figure: 'Free', line: `${again} on ${p.settings?.computer?.name ?? 'that computer'}.` };
}

// ---- Where the work runs ----

/** "Runs on" of a synced space. `computeReady` is null while not known. */
export function runsOnChoice(runsOn: RunsOn, computers: readonly Computer[], computeReady: boolean | null): { options: ChoiceOption[]; value: string } {
  const value = isDevice(runsOn) ? deviceValue(runsOn.device) : runsOn;
  const all: ChoiceOption[] = [{ value: 'any', label: 'Any of my devices' }];
  for (const c of computers) all.push({ value: deviceValue(c.id), label: `Only ${c.name ?? 'a computer'}` });
  if (isDevice(runsOn) && !computers.some((c) => c.id === runsOn.device)) {
    all.push({ value, label: `Only ${runsOn.name ?? 'a computer'}` });
  }
  if (computeReady === true || runsOn === 'cloud-only') all.push({ value: 'cloud-only', label: 'Tovrin Compute' });
  // "Any of my devices" stays offered, so that a space run in Tovrin Compute can come back to the person's devices.
  const options = computeReady === false ? all : all.filter((o) => o.value === value || o.value === 'cloud-only' || o.value === 'any');
  return { options, value };
}

/** The PUT body of a "Runs on" choice; Tovrin Compute turns Tovrin Compute on in the same request. */
export function runsOnBody(choice: string, computers: readonly Computer[], current: SpaceAi): Record<string, unknown> | null {
  if (choice === 'any') return { runsOn: 'any' };
  if (choice === 'cloud-only') return current.settings.cloud === 'off' ? { runsOn: 'cloud-only', cloud: 'approval' } : { runsOn: 'cloud-only' };
  if (!choice.startsWith('device:')) return null;
  const id = choice.slice('device:'.length);
  const kept = isDevice(current.settings.runsOn) && current.settings.runsOn.device === id ? current.settings.runsOn.name : null;
  const name = computers.find((c) => c.id === id)?.name ?? kept ?? 'a computer';
  return { runsOn: { device: id, name } };
}

// ---- A plugin's placement ----

/** The plugin's "Model" value: "space", "tovrin", "computer" or "own". */
export function placementModel(p: PluginPlacement | undefined, thisComputer: SpaceAi['thisComputer']): string {
  const write = p?.profile?.write;
  if (!write) return 'space';
  if (write === PRIVATE_MODEL) return 'tovrin';
  if (thisComputer && write === thisComputer.profile.write) return 'computer';
  return 'own';
}

export function placementModelOptions(
  p: PluginPlacement | undefined,
  view: SpaceAi,
  spaceName: string,
  deviceName: string | null,
): ChoiceOption[] {
  const options: ChoiceOption[] = [
    { value: 'space', label: `Same as ${spaceName}` },
    { value: 'tovrin', label: PRIVATE_AI },
  ];
  if (view.thisComputer) options.push({ value: 'computer', label: `${view.thisComputer.labels.write} on ${deviceName ?? 'this device'}` });
  if (placementModel(p, view.thisComputer) === 'own') options.push({ value: 'own', label: p?.labels?.write ?? p?.profile?.write ?? 'Its own model' });
  return options;
}

export function placementRunsOn(p: PluginPlacement | undefined, computers: readonly Computer[], spaceName: string, computeReady: boolean | null) {
  const runsOn = p?.runsOn ?? 'space';
  const value = isDevice(runsOn) ? deviceValue(runsOn.device) : runsOn;
  const options: ChoiceOption[] = [{ value: 'space', label: `Same as ${spaceName}` }];
  if (isDevice(runsOn)) {
    const listed = computers.find((c) => c.id === runsOn.device);
    options.push({ value, label: `Only ${listed ? (listed.name ?? 'a computer') : (runsOn.name ?? 'a computer')}` });
  }
  if (computeReady === true || runsOn === 'cloud-only') options.push({ value: 'cloud-only', label: 'Tovrin Compute' });
  return { options, value };
}

/** "Sends from": the computers the plugin's effects may be sent from. */
export function sendsFrom(p: PluginPlacement | undefined, computers: readonly Computer[], computeReady: boolean | null) {
  const effectsOn = p?.effectsOn;
  const value = effectsOn === undefined ? 'none' : isDevice(effectsOn) ? deviceValue(effectsOn.device) : effectsOn;
  const options: ChoiceOption[] = [];
  if (effectsOn === undefined) options.push({ value: 'none', label: 'Choose…' });
  const shown = computeReady === false ? computers : computers.filter((c) => isDevice(effectsOn) && c.id === effectsOn.device);
  for (const c of shown) {
    options.push({ value: deviceValue(c.id), label: c.thisDevice ? `${c.name ?? 'This device'} (this one)` : (c.name ?? 'A device') });
  }
  if (isDevice(effectsOn) && !computers.some((c) => c.id === effectsOn.device)) {
    options.push({ value, label: effectsOn.name ?? 'A device' });
  }
  if (computeReady === true || effectsOn === 'cloud') options.push({ value: 'cloud', label: 'Tovrin Compute' });
  return { options, value };
}

export function limitText(callsPerDay: number | null | undefined): string {
  if (typeof callsPerDay !== 'number') return 'None';
  return `${callsPerDay.toLocaleString()} calls a day`;
}
