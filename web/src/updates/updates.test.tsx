// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { $, $$, cleanup, click, render } from '../shared/ui/testRender';
import { INSTALLING_KEY, LATER_KEY, aboutNote, downloadPercent, readStatus, releaseNoteLines, updatePrompt, versionNewer, type UpdateStatus } from './updateLogic';
import { UNSAVED_EDITS, UpdateService, type UpdateKeys } from './updateService';
import { AboutUpdateRows, UpdatePrompts, UpdateStatusItem } from './UpdateViews';

afterEach(() => cleanup());

const flush = () => act(async () => {});

function status(over: Partial<UpdateStatus> = {}): UpdateStatus {
  return { current: '0.4.0', state: 'idle', version: null, notes: null, error: null, checkedAt: null, downloaded: 0, total: null, ...over };
}

function memoryKeys(initial: Record<string, string> = {}): UpdateKeys & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    read: (k) => data[k] ?? null,
    write: (k, v) => void (data[k] = v),
    remove: (k) => void delete data[k],
  };
}

function service(answers: { status?: unknown; check?: () => Promise<unknown>; restart?: () => Promise<unknown> } = {}, keys = memoryKeys()) {
  // Without a given answer the shell reports what the page last stored, so polling changes nothing.
  const shell = {
    status: vi.fn<() => Promise<unknown>>(async () => answers.status ?? svc.status ?? status()),
    check: vi.fn<() => Promise<unknown>>(answers.check ?? (async () => status({ state: 'upToDate', checkedAt: 0 }))),
    restart: vi.fn<() => Promise<unknown>>(answers.restart ?? (async () => null)),
  };
  const saveNow = vi.fn(async () => true);
  const svc: UpdateService = new UpdateService(shell, saveNow, keys);
  return { svc, shell, saveNow, keys };
}

describe('update rules', () => {
  it.each([
    ['0.1.10', '0.1.9', true],
    ['0.2', '0.2.0', false],
    ['0.2.0', '0.2', false],
    ['1.0', '0.9.9', true],
    ['0.3.1', '0.3.2', false],
  ])('%s is newer than %s: %s', (a, b, want) => {
    expect(versionNewer(a, b)).toBe(want);
  });

  it('splits release notes into lines without bullets', () => {
    expect(releaseNoteLines('- Faster search\n\n  • Calmer sync \n* Fixes\n')).toEqual(['Faster search', 'Calmer sync', 'Fixes']);
    expect(releaseNoteLines(null)).toEqual([]);
  });

  it.each([
    [{ downloaded: 50, total: 200 }, 25],
    [{ downloaded: 1, total: 3 }, 33],
    [{ downloaded: 500, total: 200 }, 100],
    [{ downloaded: 500, total: null }, null],
  ])('download progress %j', (s, want) => {
    expect(downloadPercent(s)).toBe(want);
  });

  it('reads only statuses with a current version and a known state', () => {
    expect(readStatus({ state: 'idle' })).toBeNull();
    expect(readStatus({ current: '1.0', state: 'sleeping' })).toBeNull();
    expect(readStatus({ current: '1.0', state: 'ready', version: '1.1', downloaded: -3 })).toMatchObject({ downloaded: 0, total: null });
  });

  it.each([
    ['the restart under way first', status({ state: 'ready', version: '0.5.0' }), { version: '0.5.0', error: null }, null, null, 'installing', false],
    ['what changed after the restart', status({ current: '0.5.0' }), null, { version: '0.5.0', notes: 'x' }, null, 'updated', false],
    ['the same version written differently', status({ current: '0.5.0' }), null, { version: '0.5', notes: null }, null, 'updated', false],
    ['an older stored version is forgotten', status({ current: '0.5.0' }), null, { version: '0.4.9', notes: null }, null, null, true],
    ['a newer stored version waits', status({ state: 'ready', version: '0.6.0' }), null, { version: '0.6.0', notes: null }, null, 'ready', false],
    ['an update put off shows no card', status({ state: 'ready', version: '0.6.0' }), null, null, '0.6.0', null, false],
    ['a newer update than the one put off', status({ state: 'ready', version: '0.7.0' }), null, null, '0.6.0', 'ready', false],
  ] as const)('prompt: %s', (_name, s, installing, stored, later, kind, forget) => {
    const got = updatePrompt(s, installing, stored, later);
    expect(got.prompt?.kind ?? null).toBe(kind);
    expect(got.forget).toBe(forget);
  });

  it.each([
    [status(), 'Checks when it opens, and every six hours'],
    [status({ state: 'checking' }), 'Looking for updates'],
    [status({ state: 'downloading', version: '0.5.0' }), 'Downloading 0.5.0'],
    [status({ state: 'ready', version: '0.5.0' }), '0.5.0 is ready; quitting installs it too'],
    [status({ state: 'upToDate', checkedAt: 5 }), 'Up to date · checked DAY'],
    [status({ state: 'upToDate' }), 'Up to date'],
    [status({ state: 'error' }), "Couldn't update: unknown error"],
  ])('about note %#', (s, want) => {
    expect(aboutNote(s, () => 'DAY')).toBe(want);
  });
});

describe('UpdateService', () => {
  it('polls every 1.5 s while busy and every 30 s otherwise; a failing poll keeps the last status', async () => {
    vi.useFakeTimers();
    try {
      let answer: unknown = status({ state: 'downloading', version: '0.5.0', downloaded: 1, total: 4 });
      const { svc, shell } = service();
      shell.status.mockImplementation(async () => {
        if (answer instanceof Error) throw answer;
        return answer;
      });
      svc.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(shell.status).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1500);
      expect(shell.status).toHaveBeenCalledTimes(2);
      answer = status({ state: 'ready', version: '0.5.0' });
      await vi.advanceTimersByTimeAsync(1500);
      expect(svc.status?.state).toBe('ready');
      answer = new Error('gone');
      await vi.advanceTimersByTimeAsync(29_999);
      expect(shell.status).toHaveBeenCalledTimes(3);
      await vi.advanceTimersByTimeAsync(1);
      expect(shell.status).toHaveBeenCalledTimes(4);
      expect(svc.status?.state).toBe('ready');
      svc.stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('remembers a ready update for the next start', () => {
    const { svc, keys } = service();
    svc.store(status({ state: 'ready', version: '0.5.0', notes: 'Faster' }));
    expect(JSON.parse(keys.data[INSTALLING_KEY])).toEqual({ version: '0.5.0', notes: 'Faster' });
  });

  it('shows a check as checking at once; its failure reaches the caller', async () => {
    const { svc } = service({ check: async () => Promise.reject(new Error('No network')) });
    svc.store(status({ state: 'error', error: 'old' }));
    const run = svc.checkNow();
    expect(svc.status).toMatchObject({ state: 'checking', error: null });
    await expect(run).rejects.toThrow('No network');
    svc.stop();
  });

  it('saves before it restarts, and keeps a failed restart on screen', async () => {
    const order: string[] = [];
    const { svc, saveNow, shell } = service({ restart: async () => Promise.reject('The installer could not start.') });
    saveNow.mockImplementation(async () => {
      order.push('save');
      return true;
    });
    shell.restart.mockImplementation(async () => {
      order.push('restart');
      throw 'The installer could not start.';
    });
    svc.store(status({ state: 'ready', version: '0.5.0' }));
    await svc.restartAndInstall();
    expect(order).toEqual(['save', 'restart']);
    expect(svc.installing).toEqual({ version: '0.5.0', error: 'The installer could not start.' });
    expect(shell.status).toHaveBeenCalled();
  });

  it('does not restart while edits are left unsent, and restarts on the next try once they are sent', async () => {
    const { svc, saveNow, shell } = service();
    svc.store(status({ state: 'ready', version: '0.5.0' }));
    saveNow.mockResolvedValueOnce(false);
    await svc.restartAndInstall();
    expect(shell.restart).not.toHaveBeenCalled();
    expect(svc.installing).toEqual({ version: '0.5.0', error: UNSAVED_EDITS });
    // The update is still downloaded: the screen does not say it is fetched again.
    render(<UpdatePrompts service={svc} />);
    await flush();
    expect($('.update-error').textContent).toBe(UNSAVED_EDITS);
    expect($('[role="alertdialog"]').textContent).not.toContain('downloads the update again');
    act(() => svc.clearInstalling());
    await svc.restartAndInstall();
    expect(shell.restart).toHaveBeenCalledTimes(1);
    expect(svc.installing).toEqual({ version: '0.5.0', error: null });
    svc.stop();
  });
});

describe('update views', () => {
  it('offers a ready update; "Later" hides the card and keeps the status-bar button', async () => {
    const { svc, keys } = service();
    svc.store(status({ state: 'ready', version: '0.5.0', notes: '- One\n- Two' }));
    render(
      <>
        <UpdateStatusItem service={svc} />
        <UpdatePrompts service={svc} />
      </>,
    );
    await flush();
    const card = $('[role="dialog"][aria-label="Update ready"]');
    expect($('h2', card).textContent).toBe('Tovrin 0.5.0 is ready');
    expect($$('ul.update-notes li', card).map((li) => li.textContent)).toEqual(['One', 'Two']);
    click($$('button', card).find((b) => b.textContent === 'Later')!);
    expect(keys.data[LATER_KEY]).toBe('0.5.0');
    expect($$('[aria-label="Update ready"]')).toEqual([]);
    expect($('.update-pill').textContent).toBe('Restart to update');
    svc.stop();
  });

  it('shows the overlay while restarting and its failure with a way back', async () => {
    const { svc } = service({ restart: async () => Promise.reject(new Error('The installer could not start.')) });
    svc.store(status({ state: 'ready', version: '0.5.0' }));
    render(<UpdatePrompts service={svc} />);
    await flush();
    click($$('button').find((b) => b.textContent === 'Restart now')!);
    expect($('[role="alertdialog"]').getAttribute('aria-label')).toBe('Updating Tovrin');
    expect($('[role="alertdialog"] h2').textContent).toBe('Updating to Tovrin 0.5.0');
    await flush();
    expect($('[role="alertdialog"] h2').textContent).toBe("The update didn't install");
    expect($('.update-error').textContent).toBe('The installer could not start.');
    click($$('button').find((b) => b.textContent === 'Back to your notes')!);
    expect($$('[role="alertdialog"]')).toEqual([]);
    svc.stop();
  });

  it('says what changed once after the restart, and forgets an older stored version silently', async () => {
    const keys = memoryKeys({ [INSTALLING_KEY]: JSON.stringify({ version: '0.5.0', notes: 'Faster search' }) });
    const { svc } = service({}, keys);
    svc.store(status({ current: '0.5.0' }));
    render(<UpdatePrompts service={svc} />);
    await flush();
    expect($('[aria-label="Tovrin was updated"] h2').textContent).toBe("You're on Tovrin 0.5.0");
    click($$('button').find((b) => b.textContent === 'Got it')!);
    expect(keys.data[INSTALLING_KEY]).toBeUndefined();
    expect($$('[aria-label="Tovrin was updated"]')).toEqual([]);

    keys.data[INSTALLING_KEY] = JSON.stringify({ version: '0.4.2', notes: null });
    act(() => svc.store(status({ current: '0.5.0' })));
    expect(keys.data[INSTALLING_KEY]).toBeUndefined();
    expect($$('.update-card')).toEqual([]);
  });

  it('shows a download without a known size in the status bar and the About row', async () => {
    const { svc } = service();
    svc.store(status({ state: 'downloading', version: '0.5.0', downloaded: 10 }));
    render(
      <>
        <UpdateStatusItem service={svc} />
        <AboutUpdateRows service={svc} flags={{ desktop: true, phone: false, browserBuild: false, phoneBuild: null }} />
      </>,
    );
    await flush();
    expect($('.update-progress').textContent).toBe(' Downloading update…');
    expect($('.update-row-progress').textContent).toBe('Downloading');
    svc.stop();
  });

  it.each([
    ['a browser', { desktop: false, phone: false, browserBuild: true, phoneBuild: null }, 'VersionIn your browser'],
    ['a phone without build information', { desktop: false, phone: true, browserBuild: false, phoneBuild: null }, 'VersionFrom the App Store'],
    ['a phone build', { desktop: false, phone: true, browserBuild: false, phoneBuild: { version: '2.1', build: '40' } }, 'Version2.1 (40)'],
  ])('About on %s', (_name, flags, text) => {
    render(<AboutUpdateRows flags={flags} />);
    expect(document.body.textContent).toBe(text);
  });

  it('puts a failed check from the About row in its note until the next check', async () => {
    vi.useFakeTimers();
    try {
      let fail = true;
      const { svc } = service({
        status: status(),
        check: async () => {
          if (fail) throw new Error('No network');
          return status({ state: 'upToDate' });
        },
      });
      svc.store(status());
      render(<AboutUpdateRows service={svc} flags={{ desktop: true, phone: false, browserBuild: false, phoneBuild: null }} />);
      await act(() => vi.advanceTimersByTimeAsync(0));
      click($$('button').find((b) => b.textContent === 'Check')!);
      expect($('button[aria-busy="true"]').textContent).toBe('Checking');
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect($('.st-meta [role="alert"]').textContent).toBe('No network');
      // The shell's next answer, 1.5 s later, ends the checking state; the failure stays until the next check.
      await act(() => vi.advanceTimersByTimeAsync(1500));
      expect($('.st-meta [role="alert"]').textContent).toBe('No network');
      fail = false;
      click($$('button').find((b) => b.textContent === 'Check')!);
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect($('.st-meta').textContent).toBe('Up to date');
      svc.stop();
    } finally {
      vi.useRealTimers();
    }
  });

});
