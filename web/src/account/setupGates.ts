// What other parts of the app ask of the device setup before they sync or bring a space: whether this device is
// enrolled, else the setup flow opens.
import { deviceSetupStore } from './deviceSetupStore';

/** Starts syncing a space from elsewhere: "syncing" when this device is enrolled, else the flow opens. */
export async function syncSpace(space: { id: string; name: string }): Promise<'syncing' | 'flow'> {
  const account = await deviceSetupStore.refresh();
  if (account?.state === 'enrolled') return 'syncing';
  deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'sync', space } });
  return 'flow';
}

/** Whether spaces can be brought to this device now; otherwise the flow opens to set it up first. */
/** What a failed bring says under its row. */
export function bringErrorText(text: string): string {
  return /no snapshot/i.test(text) ? 'Nothing to bring yet. Open it on the device it came from.' : text;
}

export async function bringGate(): Promise<boolean> {
  const account = await deviceSetupStore.refresh();
  if (account?.state === 'enrolled') return true;
  deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'bring' } });
  return false;
}
