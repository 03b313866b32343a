// Approving a new device from an enrolled one: "add-device" (waits for the new device's request) and "approve" (a
// given pending request). The person types the five words the new device shows.
import { useState } from 'react';
import * as endpoints from '../api/endpoints';
import { hostFlags } from '../host/host';
import { Flow, FlowError, FlowStep, LiveStatus, useAutoAdvance } from '../shared/flow';
import { Button } from '../shared/ui/controls';
import { useNow, timeLeft } from '../lib/layout';
import { PlatformIcon } from '../shared/ui/PlatformIcon';
import { deviceSetupStore, useAccountWatch, useDeviceSetup } from './deviceSetupStore';
import { WordCheckFields } from './kit';
import { confirmPresence, presenceReason } from './presence';
import { scanWithCamera, wrongWordText } from './recoveryCode';
import { errorMessage, runStep } from './recoveryFlows';
import { isPhone, platformName } from './texts';
import type { JoinRequest, SyncAccount } from './types';

const POSITIONS = [0, 1, 2, 3, 4];

export function requestName(r: Pick<JoinRequest, 'name' | 'platform'>): string {
  return r.name || (isPhone(r.platform) ? 'A phone' : 'A computer');
}

const norm = (words: readonly string[]) => words.map((w) => w.trim().toLowerCase());
const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((w, i) => w === b[i]);

export interface Scanned {
  reqId: string;
  words: string[];
}

export function scanMatches(scan: Scanned, r: JoinRequest): boolean {
  const id = r.reqId.toLowerCase() === scan.reqId;
  return r.words.length === 0 ? id : id && same(norm(r.words), norm(scan.words));
}

/**
 * Which request typed words approve: this one when its words are these; else another pending, unexpired request
 * with these words; else this one when some pending request gave no words (the server checks them); else none.
 */
export function pickRequest(shown: JoinRequest, typed: readonly string[], all: readonly JoinRequest[], now: number): JoinRequest | null {
  const words = norm(typed);
  if (same(norm(shown.words), words)) return shown;
  const live = all.filter((r) => r.approveBy > now);
  const other = live.find((r) => r.reqId !== shown.reqId && same(norm(r.words), words));
  if (other) return other;
  if (live.some((r) => r.words.length === 0)) return shown;
  return null;
}

type Answer = { added: boolean; name: string } | null;

/** The approve step, then the answered step; `onDone` runs 900 ms after the answer. */
export interface ApproveStepsProps {
  request: JoinRequest;
  scan: Scanned | null;
  onScan?: (s: Scanned) => void;
  /** Called when this step answers the request, before the answered step shows. */
  onAnswer: (r: JoinRequest) => void;
  onDone: () => void;
  dots?: { id: string; label: string }[];
}

export function ApproveSteps({ request, scan, onScan, onAnswer, onDone, dots = [] }: ApproveStepsProps) {
  const store = useDeviceSetup();
  const now = useNow(1000);
  const [values, setValues] = useState<Record<number, string>>(() =>
    scan && scanMatches(scan, request) ? Object.fromEntries(scan.words.map((w, i) => [i, w])) : {},
  );
  const [errors, setErrors] = useState<Record<number, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<'approve' | 'deny' | null>(null);
  const [answer, setAnswer] = useState<Answer>(null);
  useAutoAdvance(answer !== null, onDone);
  const name = requestName(request);
  const ranOut = request.approveBy <= now;
  const disagrees = scan !== null && !scanMatches(scan, request);
  const filled = POSITIONS.every((p) => (values[p] ?? '').trim() !== '');

  if (answer) {
    return answer.added ? (
      <FlowStep id="answered" dots={dots} at="approve" title={`${answer.name} is added`} body="It can open your synced spaces now." success center />
    ) : (
      <FlowStep id="answered" dots={dots} at="approve" title={`${answer.name} wasn't added`} center />
    );
  }

  const approve = async () => {
    const typed = POSITIONS.map((p) => values[p] ?? '');
    const picked = pickRequest(request, typed, store.status?.requests ?? [], Date.now());
    if (!picked) {
      const want = norm(request.words);
      const got = norm(typed);
      setErrors(Object.fromEntries(POSITIONS.filter((p) => got[p] !== want[p]).map((p) => [p, wrongWordText(p)])));
      return;
    }
    setBusy('approve');
    setError(null);
    await runStep(async () => {
      await confirmPresence(presenceReason.approve(requestName(picked)));
      const account = (await endpoints.approveDeviceRequest(picked.reqId, { words: norm(typed) })) as SyncAccount;
      onAnswer(request);
      deviceSetupStore.set(account);
      setAnswer({ added: true, name: requestName(picked) });
    }, setError);
    setBusy(null);
  };
  const deny = async () => {
    setBusy('deny');
    setError(null);
    try {
      const account = (await endpoints.denyDeviceRequest(request.reqId, {})) as SyncAccount;
      onAnswer(request);
      deviceSetupStore.set(account);
      setAnswer({ added: false, name });
    } catch (e) {
      setError(errorMessage(e));
    }
    setBusy(null);
  };
  const scanCode = async () => {
    try {
      const found = await scanWithCamera('join');
      if (found && typeof found !== 'string') onScan?.(found);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  return (
    <FlowStep
      id="approve"
      dots={dots}
      title={`Approve ${name}`}
      body={`Type the five words ${name} shows.`}
      busy={busy !== null}
      secondary={
        <Button variant="ghost" disabled={busy !== null} onClick={() => void deny()}>
          {busy === 'deny' ? 'Denying…' : 'Deny'}
        </Button>
      }
      primary={
        <Button variant="primary" disabled={!filled || busy !== null || ranOut || disagrees} aria-busy={busy === 'approve' || undefined} onClick={() => void approve()}>
          {busy === 'approve' ? 'Approving…' : 'Approve'}
        </Button>
      }
    >
      <WordCheckFields
        positions={POSITIONS}
        values={values}
        errors={errors}
        complete
        disabled={busy !== null}
        onSubmit={() => void approve()}
        onChange={(next, changed) => {
          setValues(next);
          setErrors((old) => Object.fromEntries(Object.entries(old).filter(([k]) => !changed.includes(Number(k)))));
        }}
      />
      <div className="dv-requester">
        <PlatformIcon platform={request.platform} />
        <span className="dv-requester-name">{name}</span>
        <span className="dv-requester-meta">{[platformName(request.platform), ranOut ? 'Ran out' : timeLeft(request.approveBy, now)].filter(Boolean).join(' · ')}</span>
      </div>
      {scan ? (
        disagrees ? (
          <FlowError>These don't match the code you scanned. Deny it.</FlowError>
        ) : (
          <LiveStatus tone="done">Matches the code you scanned</LiveStatus>
        )
      ) : hostFlags.phone ? (
        <Button variant="link" onClick={() => void scanCode()}>
          Scan its code
        </Button>
      ) : null}
      {error ? <FlowError>{error}</FlowError> : null}
    </FlowStep>
  );
}

export function ApproveFlow({ reqId, onClose }: { reqId: string; onClose: () => void }) {
  const store = useDeviceSetup();
  useAccountWatch();
  const [scan, setScan] = useState<Scanned | null>(null);
  const [answered, setAnswered] = useState<JoinRequest | null>(null);
  const request = store.status?.requests.find((r) => r.reqId === reqId) ?? null;
  const shown = answered ?? request;
  return (
    <Flow label={request ? `Approve ${requestName(request)}` : 'Approve a device'} onClose={onClose}>
      {shown ? (
        <ApproveSteps request={shown} scan={scan} onScan={setScan} onAnswer={setAnswered} onDone={onClose} />
      ) : (
        <FlowStep
          id="gone"
          title="This request is gone"
          body="It was answered on another device, or ran out."
          primary={
            <Button variant="primary" onClick={onClose}>
              Done
            </Button>
          }
        />
      )}
    </Flow>
  );
}

export function AddDeviceFlow({ onClose }: { onClose: () => void }) {
  const store = useDeviceSetup();
  useAccountWatch();
  const [scan, setScan] = useState<Scanned | null>(null);
  const [answered, setAnswered] = useState<JoinRequest | null>(null);
  const dots = [
    { id: 'open', label: 'Open Tovrin' },
    { id: 'approve', label: 'Approve' },
    { id: 'done', label: 'Done' },
  ];
  const enrolled = store.status?.state === 'enrolled';
  const requests = enrolled ? (store.status?.requests ?? []) : [];
  const arrived = (scan ? requests.find((r) => r.reqId.toLowerCase() === scan.reqId) : undefined) ?? requests[0] ?? null;
  const request = answered ?? arrived;
  const email = store.email;
  const scanCode = async () => {
    const found = await scanWithCamera('join').catch(() => null);
    if (found && typeof found !== 'string') setScan(found);
  };
  return (
    <Flow label="Add a device" onClose={onClose}>
      {request ? (
        <ApproveSteps request={request} scan={scan} onScan={setScan} onAnswer={setAnswered} onDone={onClose} dots={dots} />
      ) : (
        <FlowStep
          id="open"
          dots={dots}
          title="Add a device"
          body={`On the new device, open Tovrin and sign in${email ? ` as ${email}` : ''}.`}
          primary={
            hostFlags.phone ? (
              <Button variant="primary" onClick={() => void scanCode()}>
                Scan its code
              </Button>
            ) : undefined
          }
        >
          <LiveStatus>{scan ? 'Code scanned · waiting for its request' : 'Waiting for the new device'}</LiveStatus>
        </FlowStep>
      )}
    </Flow>
  );
}

