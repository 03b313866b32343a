// The developer flag of this browser profile.
import { readKey, writeKey } from '../store/storage';

export const DEVELOPER_KEY = 'tovrin.developer';

/** On only when stored "on"; off when storage fails. */
export function developerMode(): boolean {
  return readKey(DEVELOPER_KEY) === 'on';
}

export function setDeveloperMode(on: boolean): void {
  writeKey(DEVELOPER_KEY, on ? 'on' : 'off');
}
