// What the page knows of the shell's updates: the last status (polled for the page's life once first used), the
// restart under way, and the three commands behind it.
import { useEffect, useSyncExternalStore } from 'react';
import { checkForUpdate, restartToUpdate, updateStatus } from '../api/hostActions';
import { appStore } from '../store/appStore';
import { readKey, removeKey, writeKey } from '../lib/storage';
import { failureText } from '../shared/feedback/AsyncButton';
import {
  INSTALLING_KEY,
  LATER_KEY,
  pollDelay,
  readStatus,
  readStoredInstalling,
  type Installing,
  type StoredInstalling,
  type UpdateStatus,
} from './updateLogic';

export interface UpdateShell {
  status: () => Promise<unknown>;
  check: () => Promise<unknown>;
  restart: () => Promise<unknown>;
}

export interface UpdateKeys {
  read: (key: string) => string | null;
  write: (key: string, value: string) => void;
  remove: (key: string) => void;
}

export const UNSAVED_EDITS =
  "Some of your edits couldn't be saved yet, so Tovrin didn't restart. They stay in this window and are sent when the notes server answers; restart once they're saved.";

const localKeys: UpdateKeys = { read: readKey, write: writeKey, remove: removeKey };

export class UpdateService {
  status: UpdateStatus | null = null;
  installing: Installing | null = null;
  version = 0;
  private listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private started = false;

  constructor(
    private shell: UpdateShell,
    /** Sends every pending edit; resolves whether none is left unsent. */
    private saveNow: () => Promise<boolean>,
    private keys: UpdateKeys = localKeys,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  /** Starts polling, once; it runs for the page's life. */
  start(): void {
    if (this.started) return;
    this.started = true;
    void this.poll();
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.started = false;
  }

  private schedule(): void {
    if (!this.started) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.poll(), pollDelay(this.status));
  }

  private async poll(): Promise<void> {
    try {
      this.store(await this.shell.status());
    } catch {
      // The last status stays shown.
    } finally {
      this.schedule();
    }
  }

  /** Keeps a status from the shell; a ready update is remembered so the next start can say what changed. */
  store(value: unknown): void {
    const status = readStatus(value);
    if (!status) return;
    this.status = status;
    if (status.state === 'ready' && status.version) {
      this.keys.write(INSTALLING_KEY, JSON.stringify({ version: status.version, notes: status.notes }));
    }
    this.changed();
  }

  /** Runs the shell's check now; its failure reaches the caller. */
  async checkNow(): Promise<void> {
    if (this.status) {
      this.status = { ...this.status, state: 'checking', error: null };
      this.changed();
    }
    this.schedule();
    this.store(await this.shell.check());
  }

  /**
   * Saves every pending edit, then asks the shell to restart into the downloaded update. Edits that could not be
   * sent would end with the program, so then it does not restart: the update stays ready for another try.
   */
  async restartAndInstall(): Promise<void> {
    this.installing = { version: this.status?.version ?? null, error: null };
    this.changed();
    if (!(await this.saveNow())) {
      this.installing = { version: this.installing.version, error: UNSAVED_EDITS };
      this.changed();
      return;
    }
    try {
      await this.shell.restart();
    } catch (e) {
      this.installing = { version: this.installing?.version ?? null, error: failureText(e) };
      this.changed();
    }
    try {
      this.store(await this.shell.status());
    } catch {
      // The last status stays shown.
    }
  }

  /** Leaves the failed restart's screen. */
  clearInstalling(): void {
    this.installing = null;
    this.changed();
  }

  storedInstalling(): StoredInstalling | null {
    return readStoredInstalling(this.keys.read(INSTALLING_KEY));
  }

  forgetInstalling(): void {
    this.keys.remove(INSTALLING_KEY);
    this.changed();
  }

  later(): string | null {
    return this.keys.read(LATER_KEY);
  }

  putOff(version: string): void {
    this.keys.write(LATER_KEY, version);
    this.changed();
  }
}

export const updateService = new UpdateService(
  { status: updateStatus, check: checkForUpdate, restart: restartToUpdate },
  async () => {
    await appStore.saveNow();
    return !appStore.saving;
  },
);

/** The last status; re-renders on every change. The first use starts the polling. */
export function useUpdateStatus(service: UpdateService = updateService): UpdateStatus | null {
  useUpdates(service);
  return service.status;
}

/** The service, re-rendering the caller on every change and starting the polling. */
export function useUpdates(service: UpdateService = updateService): UpdateService {
  useSyncExternalStore(service.subscribe, service.getVersion, service.getVersion);
  useEffect(() => service.start(), [service]);
  return service;
}

export const checkUpdateNow = (): Promise<void> => updateService.checkNow();
export const restartAndInstall = (): Promise<void> => updateService.restartAndInstall();
