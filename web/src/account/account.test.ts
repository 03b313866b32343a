// @vitest-environment happy-dom
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/client';
import { pickRequest, scanMatches } from './approvalFlows';
import { DeviceSetupStore, INTENT_KEY, RecoveryCheckSchedule, cancelGroup, groupChanges, readIntent, WRONG_CANCEL_CODE } from './deviceSetupStore';
import { recoveryCodeState, rootCode } from './DevicesPage';
import { alertTitle, shownAlerts } from './notices';
import { confirmPresence, presenceRejection } from './presence';
import {
  codeEntryStatus,
  completeWord,
  joinQrText,
  parseJoinQr,
  parseRecoveryCode,
  pickCheckPositions,
  scanSizes,
  splitWords,
  wrongWords,
  WORDS,
} from './recoveryCode';
import { pdfText, recoveryKitPdf, wrapText } from './recoveryKitPdf';
import { setupDots, setupStep, EMPTY_PROGRESS, joinLine } from './setupLogic';
import { addedLine, holderReference, removedLine } from './texts';
import type { KeyHolder, RecoveryChange, SyncAccount } from './types';

const DAY = 86_400_000;
const HOUR = 3_600_000;

function holder(over: Partial<KeyHolder>): KeyHolder {
  return {
    id: 'h',
    kind: 'device',
    name: null,
    platform: 'windows',
    thisDevice: false,
    revoked: false,
    revokedAt: null,
    revokeReason: null,
    addedAt: Date.UTC(2026, 2, 4),
    approvedBy: 'self',
    rootFrom: null,
    seq: 1,
    ...over,
  };
}

function account(over: Partial<SyncAccount> = {}): SyncAccount {
  return {
    state: 'enrolled',
    user: 'u1',
    device: { id: 'd', name: 'Desk' },
    join: null,
    devices: [],
    holders: [],
    alerts: [],
    requests: [],
    pendingRecoveryChanges: [],
    recovery: true,
    codeCheck: false,
    rekeying: null,
    notices: [],
    g: 1,
    ...over,
  };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('DeviceSetupStore', () => {
  const api = (answers: (() => Promise<unknown>)[]) => {
    const calls = { sync: 0 };
    return {
      calls,
      getSyncAccount: () => {
        const next = answers[Math.min(calls.sync, answers.length - 1)];
        calls.sync++;
        return next();
      },
      getAccount: async () => ({ signedIn: true, expired: false, user: { email: 'ada@example.com' } }),
    };
  };

  it('shares one request between refreshes started together', async () => {
    const fake = api([async () => account()]);
    const store = new DeviceSetupStore(fake, () => false);
    const [a, b] = await Promise.all([store.refresh(), store.refresh()]);
    expect(fake.calls.sync).toBe(1);
    expect(a).toBe(b);
    expect(store.email).toBe('ada@example.com');
  });

  it('keeps the last account on a 503 and drops it on a 401 or a fault', async () => {
    const fail = (status: number, body: unknown) => async () => {
      throw new ApiError('no', status, body);
    };
    const fake = api([async () => account(), fail(503, null), fail(409, { fault: 'other-account' }), fail(401, null)]);
    const store = new DeviceSetupStore(fake, () => false);
    await store.refresh();
    await store.refresh();
    expect(store.status?.state).toBe('enrolled');
    expect(store.problem).toEqual({ status: 503, message: 'no', fault: null });
    await store.refresh();
    expect(store.status).toBeNull();
    expect(store.problem?.fault).toBe('other-account');
    await store.refresh();
    expect(store.problem?.status).toBe(401);
  });

  it('polls an enrolled account every 20 s, every 5 s while watched, and a waiting one every 3 s', async () => {
    vi.useFakeTimers();
    const fake = api([async () => account()]);
    const store = new DeviceSetupStore(fake, () => false);
    await store.refresh();
    const calls = () => fake.calls.sync;
    await vi.advanceTimersByTimeAsync(19_000);
    expect(calls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls()).toBe(2);
    const unwatch = store.watch();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls()).toBe(3);
    unwatch();
    unwatch();
    expect(store.watchers).toBe(0);
    store.set(account({ state: 'waiting' }));
    await vi.advanceTimersByTimeAsync(3_000);
    expect(calls()).toBe(4);
  });

  it('hides dismissed alerts per user and restores them', () => {
    const store = new DeviceSetupStore(api([async () => account()]), () => false);
    const alert = { kind: 'holder-added', holder: 'h2', g: 1, seq: 4, at: 1 };
    store.set(account({ alerts: [alert] }));
    store.dismissAlert(alert);
    expect(store.alerts()).toEqual([]);
    expect(store.dismissedAlerts()).toBe(1);
    expect(localStorage.getItem('tovrin.alerts-dismissed.u1')).toBe(JSON.stringify(['holder-added||1|h2|4']));
    store.restoreAlerts();
    expect(store.alerts()).toHaveLength(1);
  });
});

describe('the persisted intent', () => {
  it.each([
    [{ kind: 'bring' }, { kind: 'bring' }],
    [{ kind: 'sync', space: { id: 's1', name: 'Work' } }, { kind: 'sync', space: { id: 's1', name: 'Work' } }],
    [{ kind: 'sync', space: { id: 'x'.repeat(129), name: 'Work' } }, null],
    [{ kind: 'sync' }, null],
    [{ kind: 'other' }, null],
    ['not json', null],
  ])('%j reads as %j', (stored, want) => {
    localStorage.setItem(INTENT_KEY, typeof stored === 'string' ? stored : JSON.stringify(stored));
    expect(readIntent()).toEqual(want);
  });
});

describe('RecoveryCheckSchedule', () => {
  it('asks at day 7, 30 and 90, then half-yearly, never sooner than a week after an answer', () => {
    RecoveryCheckSchedule.codeMade('u', 0);
    expect(RecoveryCheckSchedule.nextCheck('u')).toBe(7 * DAY);
    RecoveryCheckSchedule.checkAnswered('u', 7 * DAY);
    expect(RecoveryCheckSchedule.nextCheck('u')).toBe(30 * DAY);
    RecoveryCheckSchedule.checkAnswered('u', 30 * DAY);
    RecoveryCheckSchedule.checkAnswered('u', 90 * DAY);
    expect(RecoveryCheckSchedule.nextCheck('u')).toBe(272 * DAY);
    RecoveryCheckSchedule.codeMade('late', 0);
    RecoveryCheckSchedule.checkAnswered('late', 100 * DAY);
    expect(RecoveryCheckSchedule.nextCheck('late')).toBe(107 * DAY);
    expect(RecoveryCheckSchedule.checkDue('late', 106 * DAY)).toBe(false);
    expect(RecoveryCheckSchedule.lastCheck('late')).toBe(100 * DAY);
    expect(RecoveryCheckSchedule.nextCheck('nobody')).toBeNull();
  });
});

describe('confirmPresence on the desktop', () => {
  const desktop = { desktop: true, phone: false };
  it.each([
    ['Command confirm_presence not found', 'resolves'],
    ['unknown command confirm_presence', 'resolves'],
    ['cancelled', 'PresenceCancelled'],
    ['Windows Hello is busy. Try again in a moment.', 'Windows Hello is busy. Try again in a moment.'],
    // A failure that only mentions "not found" is a real failure, not a shell without the command.
    ["Windows Hello didn't answer: Element not found.", "Windows Hello didn't answer: Element not found."],
  ])('a rejection "%s" %s', async (text, outcome) => {
    const result = confirmPresence('Approve Desk', { flags: desktop, invoke: async () => Promise.reject(new Error(text)) });
    if (outcome === 'resolves') await expect(result).resolves.toBeUndefined();
    else if (outcome === 'PresenceCancelled') await expect(result).rejects.toMatchObject({ name: 'PresenceCancelled', message: 'cancelled' });
    else await expect(result).rejects.toThrow(outcome);
  });
  it('passes the reason and counts any answer as confirmed', async () => {
    const seen: string[] = [];
    await confirmPresence('Remove Laptop', { flags: desktop, invoke: async (r) => { seen.push(r); return 'unavailable'; } });
    expect(seen).toEqual(['Remove Laptop']);
    expect(presenceRejection('CANCELED by the person')).toBe('cancelled');
  });
});

describe('the recovery code kit', () => {
  it('has the 2,048 words of the list, each of 3 to 8 letters', () => {
    expect(WORDS).toHaveLength(2048);
    expect(WORDS.every((w) => /^[a-z]{3,8}$/.test(w))).toBe(true);
  });

  it('reads codes, lists and join texts', () => {
    const code = Array.from({ length: 24 }, (_, i) => WORDS[i * 7]);
    expect(parseRecoveryCode(`  ${code.slice(0, 12).join('  ').toUpperCase()}\n${code.slice(12).join('\n')} `)).toBe(code.join(' '));
    expect(parseRecoveryCode(code.slice(1).join(' '))).toBeNull();
    expect(parseRecoveryCode(['ab', ...code.slice(1)].join(' '))).toBeNull();
    expect(splitWords('1. zoo, 2) zero; 3 zone')).toEqual(['zoo', 'zero', 'zone']);
    const id = 'ABCDEF0123456789ABCDEF0123456789';
    const text = joinQrText(id, ['able', 'acid', 'zoo', 'zone', 'zero']);
    expect(text).toBe(`tovrin-join:1:${id.toLowerCase()}:able.acid.zoo.zone.zero`);
    expect(parseJoinQr(` ${text} `)).toEqual({ reqId: id.toLowerCase(), words: ['able', 'acid', 'zoo', 'zone', 'zero'] });
    expect(joinQrText(id, ['able', 'acid', 'zoo', 'zone'])).toBeNull();
  });

  it.each([
    ['zo', 'zo'],
    ['zoo', 'zoo'],
    ['abando', 'abandon'],
    [' ABANDO ', 'abandon'],
  ])('completes "%s" to "%s"', (typed, want) => expect(completeWord(typed)).toBe(want));

  it('reports the entry: a word still being typed is not unknown yet', () => {
    expect(codeEntryStatus('abandon abil')).toMatchObject({ text: '2 of 24 words', tone: 'plain' });
    expect(codeEntryStatus('abandon abil ')).toMatchObject({ text: '“abil” isn\'t a recovery code word', tone: 'wrong' });
    expect(codeEntryStatus(Array(25).fill('zoo').join(' '))).toMatchObject({ text: '25 words: a code has 24', tone: 'wrong' });
    expect(codeEntryStatus(Array(24).fill('zoo').join(' '))).toMatchObject({ text: '24 of 24 words', tone: 'ok' });
  });

  it('draws three distinct ascending positions and names wrong answers by their number', () => {
    // Draws modulo 24 until three differ: 5, 5, 5, 7, 4.
    const draws = [29, 5, 29, 7, 100];
    expect(pickCheckPositions(24, () => draws.shift()!)).toEqual([4, 5, 7]);
    for (let i = 0; i < 50; i++) {
      const p = pickCheckPositions();
      expect(new Set(p).size).toBe(3);
      expect([...p].sort((a, b) => a - b)).toEqual(p);
    }
    const words = Array(24).fill('zoo');
    expect(wrongWords([0, 3], { 0: ' ZOO ', 3: 'zone' }, words)).toEqual({ 3: "That isn't word 4" });
  });

  it('reads big photos at growing sizes and small screenshots once', () => {
    expect(scanSizes(4000, 3000)).toEqual([
      { width: 1280, height: 960 },
      { width: 2048, height: 1536 },
      { width: 3072, height: 2304 },
    ]);
    expect(scanSizes(900, 600)).toEqual([{ width: 900, height: 600 }]);
  });
});

describe('the recovery kit PDF', () => {
  it('draws only what the standard fonts have and wraps at the width', () => {
    expect(pdfText('“José” – it’s (fine)')).toBe('"Jos?" - it\'s (fine)');
    expect(wrapText('aa bb cc', 5, (t) => t.length)).toEqual(['aa bb', 'cc']);
    expect(wrapText('toolongword x', 5, (t) => t.length)).toEqual(['toolongword', 'x']);
  });

  it('makes one page, and a blank kit holds numbered lines and no words', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'tovrin-kit-'));
    try {
      const file = join(dir, 'blank.pdf');
      writeFileSync(file, await recoveryKitPdf({ words: null, email: 'josé@example.com', at: Date.UTC(2026, 11, 13, 12) }));
      expect(execFileSync('pdfinfo', [file]).toString()).toMatch(/^Pages:\s+1$/m);
      const text = execFileSync('pdftotext', ['-layout', file, '-']).toString();
      expect(text).toContain('For jos?@example.com');
      expect(text).toContain('Printed December 13, 2026');
      expect(text).toContain('Type the 24 words.');
      expect(text).not.toContain('scan the QR code');
      expect(text).toMatch(/\b24\b/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 60_000);
});

describe('approving a device', () => {
  const now = 1_000;
  const req = (reqId: string, words: string[]) => ({ reqId, name: 'Phone', platform: 'ios', words, approveBy: now + 60_000 });
  const a = req('a'.repeat(32), ['able', 'acid', 'zoo', 'zone', 'zero']);
  const b = req('b'.repeat(32), ['bag', 'ball', 'bar', 'base', 'bean']);
  const none = req('c'.repeat(32), []);

  it.each([
    ['its own words approve the shown request', a, a.words, [a, b], a],
    ['the words of another pending request approve that one', a, b.words, [a, b], b],
    ['with a request that gave no words, the server checks them', a, ['x', 'y', 'z', 'w', 'v'], [a, none], a],
    ['words matching no request approve none', a, ['x', 'y', 'z', 'w', 'v'], [a, b], null],
  ])('%s', (_name, shown, typed, all, want) => {
    expect(pickRequest(shown, typed, all, now)).toBe(want);
  });

  it('matches a scan by id and words, or by id alone for a request without words', () => {
    expect(scanMatches({ reqId: a.reqId, words: a.words }, a)).toBe(true);
    expect(scanMatches({ reqId: a.reqId, words: b.words }, a)).toBe(false);
    expect(scanMatches({ reqId: none.reqId, words: b.words }, none)).toBe(true);
  });
});

describe('recovery-code changes', () => {
  const change = (id: string, by: string, add?: string): RecoveryChange => ({ id, by, add, remove: 'r', requestedAt: 0, dueAt: 72 * HOUR });

  it('groups changes of one device adding one code, and cancels each member', async () => {
    const groups = groupChanges([change('1', 'd1', 'c1'), change('2', 'd2', 'c2'), change('3', 'd1', 'c1'), change('4', 'd1')]);
    expect(groups.map((g) => g.map((c) => c.id))).toEqual([['1', '3'], ['2'], ['4']]);
    const sent: string[] = [];
    const result = await cancelGroup(groups[0], null, async (id) => {
      sent.push(id);
      return account({ user: id });
    });
    expect(sent).toEqual(['1', '3']);
    expect(result.user).toBe('3');
  });

  it('skips a failing member only when a code was typed for several', async () => {
    const failFirst = async (id: string) => {
      if (id === '1') throw new Error('wrong code');
      return account({ user: id });
    };
    const group = [change('1', 'd1', 'c1'), change('3', 'd1', 'c1')];
    await expect(cancelGroup(group, null, failFirst)).rejects.toThrow('wrong code');
    await expect(cancelGroup(group, 'words', failFirst)).resolves.toMatchObject({ user: '3' });
    await expect(cancelGroup(group, 'words', async () => Promise.reject(new Error('no')))).rejects.toThrow(WRONG_CANCEL_CODE);
  });
});

describe('texts of holders and alerts', () => {
  const me = holder({ id: 'me', name: 'Desk', thisDevice: true });
  const phone = holder({ id: 'p', platform: 'ios', approvedBy: 'me' });
  const code = holder({ id: 'c', kind: 'recovery', approvedBy: 'me', platform: null });

  it('names holders and who added them', () => {
    const all = [me, phone, code];
    expect(holderReference('me', all)).toBe('this computer');
    expect(holderReference('zz', all)).toBe("a device your account doesn't list");
    expect(addedLine(phone, all, Date.UTC(2026, 5, 1))).toMatch(/^Added by this computer on Mar 4$/);
    expect(addedLine(me, all, Date.UTC(2026, 5, 1))).toMatch(/^Set up your account on Mar 4$/);
    expect(addedLine(holder({ approvedBy: 'recovery' }), all, Date.UTC(2027, 5, 1))).toMatch(/^Added with your recovery code on Mar 4, 2026$/);
    expect(removedLine(holder({ kind: 'recovery', revoked: true, revokedAt: null, revokeReason: 'code-rotated' }))).toBe('Removed · replaced by a new code');
    expect(removedLine(holder({ revoked: true, revokeReason: 'unknown' }))).toBe('Revoked');
  });

  it('titles an alert by its code before its kind', () => {
    expect(alertTitle({ kind: 'holder-added', code: 'code-unbound', at: 0 }, [])).toBe("Your recovery code doesn't vouch for this account");
    expect(alertTitle({ kind: 'holder-added', holder: 'p', at: 0 }, [holder({ id: 'p', name: 'Pixel' })])).toBe('“Pixel” was added to your account');
    expect(alertTitle({ kind: 'holder-added', holder: 'gone', at: 0 }, [])).toBe('Something new was added to your account');
  });

  it('hides a recovery-change alert while its change is pending', () => {
    const alert = { kind: 'recovery-change', rid: 'x', at: 5 };
    expect(shownAlerts([alert], { pendingRecoveryChanges: [{ id: 'x', by: 'd', requestedAt: 0, dueAt: 1 }] })).toEqual([]);
    expect(shownAlerts([alert], { pendingRecoveryChanges: [] })).toEqual([alert]);
  });

  it('labels recovery codes: being replaced, old format, new, root and newer', () => {
    const now = Date.UTC(2026, 5, 1);
    const root = holder({ id: 'r1', kind: 'recovery', rootFrom: now - DAY, seq: 2 });
    const newer = holder({ id: 'r2', kind: 'recovery', rootFrom: now - HOUR, seq: 5 });
    const fresh = holder({ id: 'r3', kind: 'recovery', rootFrom: now + HOUR, seq: 6 });
    const old = holder({ id: 'r4', kind: 'recovery', rootFrom: null, seq: 7 });
    const status = account({ holders: [root, newer, fresh, old] });
    expect(rootCode(status)?.id).toBe('r1');
    expect([root, newer, fresh, old].map((h) => recoveryCodeState(h, status, now).label)).toEqual(['Root', 'Newer', 'New', 'Old format']);
    const replacing = account({ holders: [root], pendingRecoveryChanges: [{ id: 'c', remove: 'r1', by: 'd', requestedAt: 0, dueAt: now }] });
    expect(recoveryCodeState(root, replacing, now).label).toBe('Being replaced');
  });
});

describe('the device setup flow', () => {
  const signedIn = { ...EMPTY_PROGRESS, signedIn: true, user: 'u1' };
  it.each([
    ['unknown sign-in', EMPTY_PROGRESS, null, { kind: 'device' }, 'checking'],
    ['signed out', { ...EMPTY_PROGRESS, signedIn: false }, null, { kind: 'device' }, 'signin'],
    ['sign-in only', signedIn, null, { kind: 'account' }, 'ready'],
    ['another user\'s account', signedIn, account({ user: 'u2' }), { kind: 'device' }, 'checking'],
    ['a new account', signedIn, account({ state: 'new' }), { kind: 'device' }, 'secure'],
    ['a removed device', signedIn, account({ state: 'revoked' }), { kind: 'device' }, 'blocked'],
    ['enrolled, to sync a space', signedIn, account(), { kind: 'sync', space: { id: 's', name: 'S' } }, 'sync'],
    ['enrolled, for approvals, notifications off', { ...signedIn, status: { enabled: false, delivery: 'toast', permission: 'default' } }, account(), { kind: 'approvals' }, 'notifications'],
    ['enrolled, for approvals, notifications unavailable', { ...signedIn, status: { enabled: false, delivery: 'unavailable', permission: 'default' } }, account(), { kind: 'approvals' }, 'ready'],
  ] as const)('%s: %s', (_name, progress, status, intent, want) => {
    expect(setupStep(progress, { status, problem: null }, intent)).toBe(want);
  });

  it('shows sign-in, the mode\'s steps and Done as dots', () => {
    expect(setupDots({ kind: 'sync', space: { id: 's', name: 'S' } }, true, 'code').map((d) => d.label)).toEqual(['Sign in', 'Recovery code', 'Check', 'Done']);
    expect(setupDots({ kind: 'bring' }, false, 'approve').map((d) => d.label)).toEqual(['Approve', 'Notes']);
  });

  it('reads a join request that ran out as run out before the next poll', () => {
    const left = () => 'soon';
    expect(joinLine({ reqId: 'r', words: [], approveBy: 10, state: 'open' }, 11, left).text).toBe('Ran out after 15 minutes');
    expect(joinLine({ reqId: 'r', words: [], approveBy: 10, state: 'open' }, 5, left).text).toBe('Waiting · soon');
    expect(joinLine({ reqId: 'r', words: [], approveBy: 10, state: 'denied' }, 5, left).text).toBe('Denied on your other device');
  });
});
