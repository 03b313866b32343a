// The dialogs around the recovery code: use it ("recover"), make or replace it ("new-code"), check it ("check"),
// and the three steps they share with the device setup flow: make a code, show it once, check three of its words.
import { useRef, useState, type ReactNode } from 'react';
import { ApiError } from '../api/client';
import * as endpoints from '../api/endpoints';
import { Flow, FlowChoices, FlowError, FlowStep, LearnMoreLink, useAutoAdvance, type FlowDot } from '../shared/flow';
import { Button } from '../shared/ui/controls';
import { AsyncButton } from '../shared/feedback/AsyncButton';
import { deviceSetupStore, RecoveryCheckSchedule, useDeviceSetup } from './deviceSetupStore';
import { CodeEntry, CodeTools, WordCheckFields, WordGrid } from './kit';
import { confirmPresence, isPresenceCancelled, presenceReason } from './presence';
import { isFullCode, normalisedAnswers, pickCheckPositions, wrongWords } from './recoveryCode';
import { dayTime, deviceWord } from './texts';
import type { SyncAccount } from './types';

export const DEFAULT_CODE_BODY = 'The only way back in if you lose every device.';
const DAY3 = 72 * 3_600_000;

export interface NewCode {
  words: string[];
  ask: number[];
  made: number;
  mode: 'fresh' | 'now' | 'later';
  due: number | null;
  rekeying: string | null;
}

export function codeBody(code: NewCode | null): string {
  if (code?.mode === 'now') return 'Your old code no longer works.';
  if (code?.mode === 'later' && code.due !== null) return `Your old code works until ${dayTime(code.due)}.`;
  return DEFAULT_CODE_BODY;
}

export function shownCodeGuard(code: NewCode) {
  const line =
    code.mode === 'later' && code.due !== null
      ? `It already works. Your old code can be removed after ${dayTime(code.due)}.`
      : code.mode === 'now'
        ? 'Your old code has stopped working. This one is shown only now.'
        : "It's shown only now.";
  return { title: 'Leave before checking it?', line };
}

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Runs a step's action: presence cancellations are silent, other failures go to `fail`. */
export async function runStep(action: () => Promise<void>, fail: (message: string) => void): Promise<void> {
  try {
    await action();
  } catch (e) {
    if (!isPresenceCancelled(e)) fail(errorMessage(e));
  }
}

/** Makes a new recovery code: at once with the current code ("now"), or one that waits ("later"), or the first. */
export async function makeNewCode(mode: 'fresh' | 'now' | 'later', oldCode: string | null, now = Date.now()): Promise<NewCode> {
  await confirmPresence(presenceReason.newCode);
  const reply = (await endpoints.syncRecoveryCode(mode === 'now' && oldCode !== null ? { oldCode } : {})) as {
    words: string[];
    change?: string | null;
    rekeying?: string | null;
  };
  const account = await deviceSetupStore.refresh();
  const user = deviceSetupStore.user();
  if (user) RecoveryCheckSchedule.codeMade(user, now);
  const later = typeof reply.change === 'string' && reply.change !== '';
  const pending = later ? account?.pendingRecoveryChanges.find((c) => c.id === reply.change) : undefined;
  return {
    words: reply.words,
    ask: pickCheckPositions(reply.words.length),
    made: now,
    mode: later ? 'later' : mode,
    due: later ? (pending?.dueAt ?? now + DAY3) : null,
    rekeying: typeof reply.rekeying === 'string' ? reply.rekeying : null,
  };
}

// ---- Shared steps ----

export function WhatItProtects() {
  return (
    <LearnMoreLink label="What it protects">
      <p>Synced spaces are end-to-end encrypted: they're locked on your devices before they leave, so Tovrin's servers store them but can't read them.</p>
      <p>Your devices hold the key. With no device and no code, no one can open your spaces, Tovrin included.</p>
    </LearnMoreLink>
  );
}

interface StepFrame {
  dots: readonly FlowDot[];
  at?: string;
}

export function MakeCodeStep({
  dots,
  at,
  title = 'Recovery code',
  body = DEFAULT_CODE_BODY,
  action = 'Make recovery code',
  learnMore = true,
  make,
  secondary,
  guard,
}: StepFrame & {
  title?: string;
  body?: string;
  action?: string;
  learnMore?: boolean;
  make: () => Promise<void>;
  secondary?: ReactNode;
  guard?: { title: string; line?: string } | null;
}) {
  const [error, setError] = useState<string | null>(null);
  return (
    <FlowStep
      id="code"
      dots={dots}
      at={at}
      title={title}
      body={body}
      guard={guard}
      secondary={secondary}
      primary={
        <AsyncButton variant="primary" pendingLabel="Making…" action={() => runStep(async () => { setError(null); await make(); }, setError)}>
          {action}
        </AsyncButton>
      }
    >
      <WordGrid words={null} />
      {error ? <FlowError>{error}</FlowError> : null}
      {learnMore ? <WhatItProtects /> : null}
    </FlowStep>
  );
}

export function ShowCodeStep({
  dots,
  at,
  title = 'Recovery code',
  code,
  email,
  guard,
  onSaved,
}: StepFrame & { title?: string; code: NewCode; email: string | null; guard: { title: string; line?: string }; onSaved: () => void }) {
  return (
    <FlowStep
      id="code"
      dots={dots}
      at={at}
      title={title}
      body={codeBody(code)}
      guard={guard}
      wide
      primary={
        <Button variant="primary" onClick={onSaved}>
          I saved it
        </Button>
      }
    >
      <WordGrid words={code.words} />
      <CodeTools words={code.words} email={email} made={code.made} />
      {code.rekeying ? <p className="rc-note">{code.rekeying}</p> : null}
    </FlowStep>
  );
}

export function checkBody(positions: readonly number[]): string {
  const n = positions.map((p) => String(p + 1));
  return `Type words ${n.slice(0, -1).join(', ')} and ${n[n.length - 1]} from your code.`;
}

export function CheckCodeStep({
  dots,
  at,
  positions,
  words,
  guard,
  submit = 'Confirm',
  onBack,
  onConfirm,
}: StepFrame & {
  positions: readonly number[];
  words: readonly string[];
  guard?: { title: string; line?: string } | null;
  submit?: string;
  onBack: () => void;
  onConfirm: (answers: Record<number, string>) => Promise<void>;
}) {
  const [values, setValues] = useState<Record<number, string>>({});
  const [errors, setErrors] = useState<Record<number, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const filled = positions.every((p) => (values[p] ?? '').trim() !== '');
  const submitNow = async () => {
    if (!filled || busy) return;
    const wrong = wrongWords(positions, values, words);
    setErrors(wrong);
    if (Object.keys(wrong).length > 0) return;
    setBusy(true);
    setError(null);
    await runStep(() => onConfirm(normalisedAnswers(positions, values)), setError);
    setBusy(false);
  };
  return (
    <FlowStep
      id="check"
      dots={dots}
      at={at}
      title="Check"
      body={checkBody(positions)}
      guard={guard}
      busy={busy}
      secondary={
        <Button variant="ghost" disabled={busy} onClick={onBack}>
          Show code
        </Button>
      }
      primary={
        <Button variant="primary" disabled={!filled || busy} aria-busy={busy || undefined} onClick={() => void submitNow()}>
          {busy ? 'Checking…' : submit}
        </Button>
      }
    >
      <WordCheckFields
        positions={positions}
        values={values}
        errors={errors}
        disabled={busy}
        onSubmit={() => void submitNow()}
        onChange={(next, changed) => {
          setValues(next);
          setErrors((old) => Object.fromEntries(Object.entries(old).filter(([k]) => !changed.includes(Number(k)))));
        }}
      />
      {error ? <FlowError>{error}</FlowError> : null}
    </FlowStep>
  );
}

export function DoneStep({ id = 'done', dots, at, title, body, then }: StepFrame & { id?: string; title: string; body?: string; then?: () => void }) {
  useAutoAdvance(then !== undefined, () => then?.());
  return <FlowStep id={id} dots={dots} at={at} title={title} body={body} success center />;
}

// ---- "recover" ----

type RecoverStage = 'enter' | 'devices' | 'unchecked' | 'in' | 'offer' | 'show' | 'check' | 'saved';

export interface RecoverStepsProps {
  leading?: readonly FlowDot[];
  trailing?: readonly FlowDot[];
  onBack?: () => void;
  onDone: () => void;
}

/** The steps of "recover"; the dialog's or the device setup flow's. */
export function RecoverSteps({ leading = [], trailing = [{ id: 'done', label: 'Done' }], onBack, onDone }: RecoverStepsProps) {
  const store = useDeviceSetup();
  const enrolledAtOpen = useRef(store.status?.state === 'enrolled').current;
  const [stage, setStage] = useState<RecoverStage>('enter');
  const [text, setText] = useState('');
  const [entryError, setEntryError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [remove, setRemove] = useState<'keep' | 'remove'>('keep');
  const [accepted, setAccepted] = useState(false);
  const [code, setCode] = useState<NewCode | null>(null);
  const word = deviceWord();
  const dots: FlowDot[] = [
    ...leading,
    { id: 'enter', label: 'Recovery code' },
    { id: 'devices', label: 'Devices' },
    { id: 'offer', label: 'New code' },
    ...trailing,
  ];
  const revokeOthers = enrolledAtOpen || remove === 'remove';
  const guard = code ? shownCodeGuard(code) : null;

  const use = async (acceptUnverified: boolean) => {
    setError(null);
    await confirmPresence(presenceReason.useCode);
    const name = store.status?.device.name ?? '';
    try {
      const account = (await endpoints.syncAccountRecover({
        code: text,
        revokeOthers,
        ...(!enrolledAtOpen && name !== '' ? { name } : {}),
        ...(acceptUnverified ? { acceptUnverified: true } : {}),
      })) as SyncAccount;
      deviceSetupStore.set(account);
      setStage('in');
    } catch (e) {
      const body = e instanceof ApiError ? (e.body as { unverified?: unknown; problem?: unknown } | null) : null;
      if (body?.unverified === 'unbound') {
        setStage('unchecked');
        return;
      }
      await deviceSetupStore.refresh();
      if (body && ['count', 'word', 'checksum'].includes(String(body.problem))) {
        setEntryError(errorMessage(e));
        setStage('enter');
        return;
      }
      throw e;
    }
  };

  useAutoAdvance(stage === 'in', () => setStage('offer'));
  useAutoAdvance(stage === 'saved', onDone);

  switch (stage) {
    case 'enter':
      return (
        <FlowStep
          id="enter"
          dots={dots}
          title="Recovery code"
          body="Type, paste or scan the 24 words."
          secondary={
            onBack ? (
              <Button
                variant="ghost"
                onClick={() => {
                  setText('');
                  onBack();
                }}
              >
                Back
              </Button>
            ) : undefined
          }
          primary={
            <Button variant="primary" disabled={!isFullCode(text)} onClick={() => setStage('devices')}>
              Use code
            </Button>
          }
          onLeave={() => setText('')}
        >
          <CodeEntry
            value={text}
            error={entryError}
            onChange={setText}
            clearError={() => setEntryError(null)}
          />
        </FlowStep>
      );
    case 'devices':
      return (
        <FlowStep
          id="devices"
          dots={dots}
          title={enrolledAtOpen ? 'Remove other devices' : 'Your other devices'}
          body={
            enrolledAtOpen
              ? 'Using the code here removes every other device, passkey and newer code.'
              : 'Keep them, or remove them if one is lost or someone else has it.'
          }
          onLeave={() => setText('')}
          secondary={
            <Button variant="ghost" onClick={() => setStage('enter')}>
              Back
            </Button>
          }
          primary={
            <AsyncButton variant={revokeOthers ? 'danger' : 'primary'} pendingLabel="Opening your account…" action={() => runStep(() => use(accepted), setError)}>
              {revokeOthers ? 'Remove other devices' : 'Add this device'}
            </AsyncButton>
          }
        >
          {enrolledAtOpen ? null : (
            <FlowChoices
              name="recover-devices"
              label="Your other devices"
              value={remove}
              onChange={(v) => setRemove(v as 'keep' | 'remove')}
              options={[
                { value: 'keep', label: 'Keep them' },
                { value: 'remove', label: 'Remove them', hint: 'Every other device, passkey and newer code' },
              ]}
            />
          )}
          {error ? <FlowError>{error}</FlowError> : null}
          <LearnMoreLink>
            <p>{`Your oldest recovery code is your account's root: it takes the account back. This ${word} and that code stay.`}</p>
            <p>Space keys change as each space becomes reachable. Copies a removed device already has stay with it.</p>
          </LearnMoreLink>
        </FlowStep>
      );
    case 'unchecked':
      return (
        <FlowStep
          id="unchecked"
          dots={dots}
          at="devices"
          title="Account not checked"
          body={`This ${word} can't check that this account is yours.`}
          onLeave={() => setText('')}
          secondary={
            <Button variant="ghost" onClick={() => setStage('enter')}>
              Back
            </Button>
          }
          primary={
            <AsyncButton
              variant="danger"
              pendingLabel="Opening your account…"
              action={() =>
                runStep(async () => {
                  setAccepted(true);
                  await use(true);
                }, setError)
              }
            >
              Use this account anyway
            </AsyncButton>
          }
        >
          {error ? <FlowError>{error}</FlowError> : null}
          <LearnMoreLink>
            <p>{`Your recovery code was made before codes could vouch for their account, so the cloud could be showing this ${word} another one. If you have another device, add this one from there instead.`}</p>
          </LearnMoreLink>
        </FlowStep>
      );
    case 'in':
      return <DoneStep id="in" dots={dots} at="devices" title={revokeOthers ? 'Other devices removed' : 'This device is added'} />;
    case 'offer':
      return (
        <MakeCodeStep
          dots={dots}
          at="offer"
          title="New recovery code"
          body={`The code you typed is on this ${word} now. Replace it.`}
          action="Make new code"
          learnMore={false}
          secondary={
            <Button
              variant="ghost"
              onClick={() => {
                setText('');
                onDone();
              }}
            >
              Not now
            </Button>
          }
          make={async () => {
            const made = await makeNewCode('now', text);
            setText('');
            setCode(made);
            setStage('show');
          }}
        />
      );
    case 'show':
      return <ShowCodeStep dots={dots} at="offer" title="New recovery code" code={code!} email={store.email} guard={guard!} onSaved={() => setStage('check')} />;
    case 'check':
      return (
        <CheckCodeStep
          dots={dots}
          at="offer"
          positions={code!.ask}
          words={code!.words}
          guard={guard}
          onBack={() => setStage('show')}
          onConfirm={async () => setStage('saved')}
        />
      );
    case 'saved':
      return <DoneStep id="saved" dots={dots} at="offer" title="New code saved" />;
  }
}

export function RecoverFlow({ onClose }: { onClose: () => void }) {
  return (
    <Flow label="Use recovery code" onClose={onClose}>
      <RecoverSteps onDone={onClose} />
    </Flow>
  );
}

// ---- "new-code" ----

type NewCodeStage = 'make' | 'choose' | 'typed' | 'show' | 'check' | 'saved';

export function NewCodeFlow({ onClose }: { onClose: () => void }) {
  const store = useDeviceSetup();
  const hasCode = useRef(store.status?.recovery === true).current;
  const canNow = (store.status?.holders ?? []).some((h) => h.kind === 'recovery' && !h.revoked && h.rootFrom !== null);
  const [stage, setStage] = useState<NewCodeStage>(hasCode ? 'choose' : 'make');
  const [choice, setChoice] = useState<'have' | 'lost'>(canNow ? 'have' : 'lost');
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [code, setCode] = useState<NewCode | null>(null);
  const dots: FlowDot[] = hasCode
    ? [
        { id: 'choose', label: 'Current code' },
        { id: 'code', label: 'New code' },
        { id: 'check', label: 'Check' },
      ]
    : [
        { id: 'code', label: 'Recovery code' },
        { id: 'check', label: 'Check' },
      ];
  const guard = code ? shownCodeGuard(code) : null;
  const made = (next: NewCode) => {
    setCode(next);
    setText('');
    setStage('show');
  };
  useAutoAdvance(stage === 'saved', onClose);

  const body = (() => {
    switch (stage) {
      case 'make':
        return <MakeCodeStep dots={dots} make={async () => made(await makeNewCode('fresh', null))} />;
      case 'choose':
        return (
          <FlowStep
            id="choose"
            dots={dots}
            title="Replace recovery code"
            body="The new code works as soon as it's made."
            primary={
              choice === 'have' ? (
                <Button variant="primary" onClick={() => setStage('typed')}>
                  Type current code
                </Button>
              ) : (
                <AsyncButton variant="primary" pendingLabel="Making…" action={() => runStep(async () => made(await makeNewCode('later', null)), setError)}>
                  Make new code
                </AsyncButton>
              )
            }
          >
            <FlowChoices
              name="current-code"
              label="Your current code"
              value={choice}
              onChange={(v) => setChoice(v as 'have' | 'lost')}
              options={[
                {
                  value: 'have',
                  label: 'I have my current code',
                  hint: canNow ? "It's replaced at once" : 'Too old to do this: it waits 72 hours',
                  disabled: !canNow,
                },
                { value: 'lost', label: "I don't have it", hint: 'It stops working in 72 hours' },
              ]}
            />
            {error ? <FlowError>{error}</FlowError> : null}
            <LearnMoreLink>
              <p>Without the current code, it stays for at least 72 hours, and every device of yours shows the request with a button to cancel it.</p>
              <p>Anyone holding one of your devices could ask for this, a thief too. Remove devices you don't control first.</p>
            </LearnMoreLink>
          </FlowStep>
        );
      case 'typed':
        return (
          <FlowStep
            id="typed"
            dots={dots}
            at="choose"
            title="Current code"
            body="It authorizes the change and stops working."
            onLeave={() => setText('')}
            secondary={
              <Button variant="ghost" onClick={() => setStage('choose')}>
                Back
              </Button>
            }
            primary={
              <AsyncButton
                variant="primary"
                disabled={!isFullCode(text)}
                pendingLabel="Making…"
                action={() => runStep(async () => made(await makeNewCode('now', text)), setError)}
              >
                Make new code
              </AsyncButton>
            }
          >
            <CodeEntry
              value={text}
              error={error}
              onChange={setText}
              clearError={() => setError(null)}
            />
          </FlowStep>
        );
      case 'show':
        return <ShowCodeStep dots={dots} title={hasCode ? 'New recovery code' : 'Recovery code'} code={code!} email={store.email} guard={guard!} onSaved={() => setStage('check')} />;
      case 'check':
        return (
          <CheckCodeStep dots={dots} positions={code!.ask} words={code!.words} guard={guard} onBack={() => setStage('show')} onConfirm={async () => setStage('saved')} />
        );
      case 'saved':
        return <DoneStep id="saved" dots={dots} at="check" title={code?.mode === 'later' ? 'New code works now' : 'New code saved'} />;
    }
  })();
  return (
    <Flow label={hasCode ? 'Replace recovery code' : 'Make recovery code'} onClose={onClose}>
      {body}
    </Flow>
  );
}

// ---- "check" ----

type Verdict = { ok: true } | { ok: false; replaced: boolean };

export function CheckFlow({ onClose }: { onClose: () => void }) {
  const store = useDeviceSetup();
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [verdict, setVerdict] = useState<Verdict | null>(null);
  useAutoAdvance(verdict?.ok === true, onClose, 1400);
  const check = async () => {
    setError(null);
    try {
      const reply = (await endpoints.syncRecoveryCodeCheck({ code: text })) as { ok?: boolean; replaced?: boolean };
      setText('');
      if (reply.ok) {
        const user = store.user();
        if (user) RecoveryCheckSchedule.checkAnswered(user);
        void deviceSetupStore.refresh();
        setVerdict({ ok: true });
      } else {
        setVerdict({ ok: false, replaced: reply.replaced === true });
      }
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  let step: ReactNode;
  if (verdict === null) {
    step = (
      <FlowStep
        id="enter"
        title="Check recovery code"
        body={`Checked on this ${deviceWord()}, and not kept.`}
        onLeave={() => setText('')}
        primary={
          <AsyncButton variant="primary" disabled={!isFullCode(text)} pendingLabel="Checking…" action={check}>
            Check
          </AsyncButton>
        }
      >
        <CodeEntry
          value={text}
          error={error}
          onChange={setText}
              clearError={() => setError(null)}
        />
      </FlowStep>
    );
  } else if (verdict.ok) {
    step = <FlowStep id="ok" title="That's your current code" body="Keep it where it is." success center />;
  } else {
    step = (
      <FlowStep
        id="wrong"
        title={verdict.replaced ? "That's an older code" : "Not this account's code"}
        body={verdict.replaced ? 'A newer code replaced it, so it no longer opens your spaces.' : 'Those words make a valid code, but not for this account.'}
        secondary={
          <Button variant="ghost" onClick={() => setVerdict(null)}>
            Try again
          </Button>
        }
        primary={
          <Button variant="primary" onClick={() => deviceSetupStore.open({ kind: 'new-code' })}>
            Replace code
          </Button>
        }
      />
    );
  }
  return (
    <Flow label="Check recovery code" onClose={onClose}>
      {step}
    </Flow>
  );
}
