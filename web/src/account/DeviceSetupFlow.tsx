// The device setup flow: from signed out to a device of the person's sync account, then the task it was opened for.
// Each step follows from what the notes server reports, so a reload, a focus change or another device's action moves
// it to the right step by itself. The flow host shows whichever account flow is open.
import { AnimatePresence } from 'motion/react';
import { Fragment, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { reloadApp, signIn } from '../api/hostActions';
import { hostFlags } from '../boot/host';
import { appStore } from '../store/appStore';
import { Flow, FlowError, FlowGroup, FlowRow, FlowStep, LearnMoreLink, LiveStatus, useAutoAdvance, type FlowDot } from '../shared/flow';
import { Button } from '../shared/ui/controls';
import { PlatformIcon } from '../shared/ui/PlatformIcon';
import { timeLeft, useNow } from '../shared/ui/layout';
import { AddDeviceFlow, ApproveFlow } from './approvalFlows';
import { deviceSetupStore, RecoveryCheckSchedule, useRefreshOnReturn, useStartedDeviceSetup, writeIntent, type SetupIntent } from './deviceSetupStore';
import { JoinCode } from './kit';
import { confirmPresence, presenceReason } from './presence';
import { CheckCodeStep, CheckFlow, DoneStep, MakeCodeStep, NewCodeFlow, RecoverFlow, RecoverSteps, ShowCodeStep, errorMessage, type NewCode } from './recoveryFlows';
import { bringErrorText, bringGate, syncSpace } from './setupGates';
import { EMPTY_PROGRESS, flowLabel, joinLine, setupDots, setupStep, type SetupMode, type SetupProgress } from './setupLogic';
import { deviceWord, isPhone } from './texts';
import type { Account, SyncAccount } from './types';

export const NOT_CONNECTED = "Notifications aren't connected yet. Try again while you're online.";
export const SET_UP_AGAIN = 'This device needs to be set up again.';
const CHECK_FAILED = "Couldn't check this device.";

async function notifications() {
  return (await import('../notifications/notificationService')).notificationService();
}

// One join request at a time, even when the step is shown twice.
let joining: Promise<void> | null = null;
function askToJoin(name: string): Promise<void> {
  joining ??= (async () => {
    try {
      deviceSetupStore.set((await endpoints.syncAccountJoin(name ? { name } : {})) as SyncAccount);
      await deviceSetupStore.refresh();
    } finally {
      joining = null;
    }
  })();
  return joining;
}

function cancelJoin(): void {
  void endpoints
    .syncAccountJoinCancel()
    .catch(() => undefined)
    .then(() => deviceSetupStore.refresh());
}

export { bringErrorText, bringGate, syncSpace };

export function DeviceSetupFlow({ intent, onClose }: { intent: SetupIntent; onClose: () => void }) {
  const store = useStartedDeviceSetup();
  const [progress, setProgress] = useState<SetupProgress>(EMPTY_PROGRESS);
  const [mode, setMode] = useState<SetupMode>(null);
  const [recovering, setRecovering] = useState(false);
  const [beat, setBeat] = useState<'shown' | 'showing' | null>(null);
  const openedSignedOut = useRef<boolean | null>(null);
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    const next: SetupProgress = { ...EMPTY_PROGRESS, waiting: false };
    try {
      const account = (await endpoints.getAccount()) as Account;
      next.signedIn = account.signedIn && !account.expired;
      next.configured = account.configured;
      next.user = account.user?.id ?? null;
      next.email = next.signedIn ? (account.user?.email ?? null) : null;
      if (next.signedIn && intent.kind !== 'account') {
        const sync = await deviceSetupStore.refresh();
        if (!sync) next.error = deviceSetupStore.problem?.message ?? CHECK_FAILED;
        if (sync?.state === 'enrolled' && intent.kind === 'approvals') next.status = await (await notifications()).status();
      }
    } catch (e) {
      next.error = errorMessage(e);
    }
    if (mine !== generation.current) return;
    openedSignedOut.current ??= next.signedIn === false;
    setProgress((old) => ({ ...next, waiting: old.waiting && next.signedIn === false, signedIn: next.signedIn ?? old.signedIn }));
  }, [intent.kind]);

  useEffect(() => void refresh(), [refresh]);
  useRefreshOnReturn(refresh);

  useEffect(() => {
    if (!progress.waiting) return;
    const timer = setInterval(() => {
      if (!document.hidden) void refresh();
    }, 2000);
    return () => clearInterval(timer);
  }, [progress.waiting, refresh]);

  const state = store.status?.state;
  const enrolled = state === 'enrolled';
  const wasEnrolled = useRef(enrolled);
  useEffect(() => {
    if (enrolled && !wasEnrolled.current) {
      void refresh();
      if (mode === 'code' || mode === 'approve') setBeat((b) => b ?? 'showing');
    }
    wasEnrolled.current = enrolled;
  }, [enrolled, mode, refresh]);
  useAutoAdvance(beat === 'showing', () => setBeat('shown'));

  const step = setupStep(progress, store, intent);
  useEffect(() => {
    if (mode !== null || recovering) return;
    if (step === 'secure' || step === 'blocked') setMode(state === 'new' || state === 'setup' ? 'code' : 'approve');
  }, [step, state, mode, recovering]);

  const dots = setupDots(intent, openedSignedOut.current === true, recovering ? null : mode);
  const who = progress.email
    ? {
        email: progress.email,
        onNotYou: () =>
          void (async () => {
            let logoutUrl: string | null = null;
            try {
              logoutUrl = ((await endpoints.accountSignOut()) as { logoutUrl?: string | null }).logoutUrl ?? null;
            } catch {
              logoutUrl = null;
            }
            deviceSetupStore.email = null;
            if (logoutUrl) window.location.assign(logoutUrl);
            else await refresh();
          })(),
      }
    : undefined;

  let body: ReactNode;
  if (beat === 'showing') {
    body = <FlowStep id="beat" dots={dots} at="ready" title={mode === 'code' ? 'Account ready' : 'This device is added'} success center />;
  } else if (recovering) {
    const blocked = state === 'revoked' || state === 'key-mismatch';
    body = (
      <RecoverSteps
        leading={dots.filter((d) => d.id === 'signin')}
        trailing={dots.filter((d) => !['signin', 'code', 'check', 'approve'].includes(d.id))}
        onBack={blocked ? undefined : () => setRecovering(false)}
        onDone={() => {
          setRecovering(false);
          void refresh();
        }}
      />
    );
  } else {
    body = (
      <SetupBody
        step={step}
        intent={intent}
        progress={progress}
        setProgress={setProgress}
        dots={dots}
        who={who}
        refresh={refresh}
        onRecover={() => setRecovering(true)}
        onClose={onClose}
      />
    );
  }
  return (
    <Flow label={flowLabel(intent)} onClose={onClose}>
      {body}
    </Flow>
  );
}

interface BodyProps {
  step: ReturnType<typeof setupStep>;
  intent: SetupIntent;
  progress: SetupProgress;
  setProgress: (fn: (old: SetupProgress) => SetupProgress) => void;
  dots: FlowDot[];
  who?: { email: string; onNotYou?: () => void };
  refresh: () => Promise<void>;
  onRecover: () => void;
  onClose: () => void;
}

function SetupBody({ step, intent, progress, setProgress, dots, who, refresh, onRecover, onClose }: BodyProps) {
  const store = useStartedDeviceSetup();
  const state = store.status?.state;
  const error = progress.error;
  if (step === 'checking' || (step === 'secure' && !store.status)) {
    return (
      <FlowStep
        id="checking"
        dots={dots}
        title={error ? "Can't reach your account" : 'Checking this device'}
        primary={
          error ? (
            <Button variant="primary" onClick={() => void refresh()}>
              Try again
            </Button>
          ) : undefined
        }
      >
        {error ? <FlowError>{error}</FlowError> : <LiveStatus>Checking your account</LiveStatus>}
      </FlowStep>
    );
  }
  if (step === 'signin') return <SignInStep intent={intent} progress={progress} setProgress={setProgress} dots={dots} refresh={refresh} />;
  if (step === 'blocked') {
    const removed = state === 'revoked';
    return (
      <FlowStep
        id="blocked"
        dots={dots.filter((d) => d.id === 'signin')}
        title={removed ? 'This device was removed' : "This device's keys don't match"}
        body={removed ? "It can't read anything new in your synced spaces." : 'Your account names this device with other keys.'}
        who={who}
        secondary={
          <Button variant="ghost" onClick={who?.onNotYou}>
            Sign out
          </Button>
        }
        primary={
          <Button variant="primary" onClick={onRecover}>
            Use recovery code
          </Button>
        }
      />
    );
  }
  if (step === 'secure') {
    if (state === 'new' || state === 'setup') return <MakeFirstCode dots={dots} who={who} />;
    return <ApproveHere dots={dots} who={who} onRecover={onRecover} />;
  }
  if (step === 'spaces') return <BringSpaces dots={dots} onClose={onClose} />;
  if (step === 'sync' && intent.kind === 'sync') return <SyncStep dots={dots} space={intent.space} />;
  if (step === 'notifications') return <NotificationsStep dots={dots} progress={progress} refresh={refresh} onClose={onClose} />;
  return <ReadyStep dots={dots} intent={intent} progress={progress} onClose={onClose} />;
}

function SignInStep({ intent, progress, setProgress, dots, refresh }: Pick<BodyProps, 'intent' | 'progress' | 'setProgress' | 'dots' | 'refresh'>) {
  const [working, setWorking] = useState(false);
  const body =
    intent.kind === 'account'
      ? 'Tovrin private AI uses your account.'
      : intent.kind === 'bring'
        ? 'Use the account your other devices use.'
        : 'Sync needs a Tovrin account.';
  const start = async () => {
    setWorking(true);
    setProgress((p) => ({ ...p, error: null, waiting: true }));
    try {
      const result = await signIn();
      if (result.cancelled) setProgress((p) => ({ ...p, waiting: false }));
      else await refresh().then(() => setProgress((p) => ({ ...p, waiting: p.signedIn !== true })));
    } catch (e) {
      setProgress((p) => ({ ...p, waiting: false, error: errorMessage(e) }));
    } finally {
      setWorking(false);
    }
  };
  const stop = () => {
    try {
      window.__TOVRIN_BROWSER__?.cancelSignIn();
    } catch {
      // Nothing to cancel.
    }
    setProgress((p) => ({ ...p, waiting: false }));
  };
  return (
    <FlowStep
      id="signin"
      dots={dots}
      title="Sign in"
      body={body}
      secondary={
        progress.waiting ? (
          <Button variant="ghost" onClick={stop}>
            Cancel
          </Button>
        ) : undefined
      }
      primary={
        progress.configured ? (
          <Button variant="primary" disabled={working} onClick={() => void start()}>
            {working ? 'Opening…' : progress.waiting ? 'Open again' : 'Sign in'}
          </Button>
        ) : undefined
      }
    >
      {progress.waiting ? <LiveStatus>Waiting for sign-in in your browser</LiveStatus> : null}
      {!progress.configured ? <FlowError>Sign-in isn't set up for this copy of Tovrin.</FlowError> : null}
      {progress.error ? <FlowError>{progress.error}</FlowError> : null}
    </FlowStep>
  );
}

const SETUP_GUARD = { title: 'Leave before checking your code?', line: "Your account isn't set up yet. Next time you'll get a new code." };

function MakeFirstCode({ dots, who }: { dots: FlowDot[]; who?: BodyProps['who'] }) {
  const store = useStartedDeviceSetup();
  const [made, setMade] = useState<(NewCode & { confirm: number[] }) | null>(null);
  const [checking, setChecking] = useState(false);
  const make = async () => {
    await confirmPresence(presenceReason.makeCode);
    const name = store.status?.device.name ?? '';
    const reply = (await endpoints.syncAccountSetup(name ? { name } : {})) as { words: string[]; confirm: number[] };
    setMade({ words: reply.words, ask: reply.confirm, confirm: reply.confirm, made: Date.now(), mode: 'fresh', due: null, rekeying: null });
  };
  if (!made) return <MakeCodeStep dots={dots} make={make} />;
  if (!checking) {
    return <ShowCodeStep dots={dots} code={made} email={store.email ?? who?.email ?? null} guard={SETUP_GUARD} onSaved={() => setChecking(true)} />;
  }
  return (
    <CheckCodeStep
      dots={dots}
      positions={made.confirm}
      words={made.words}
      guard={SETUP_GUARD}
      onBack={() => setChecking(false)}
      onConfirm={async (answers) => {
        const account = (await endpoints.syncAccountSetupConfirm({ answers })) as SyncAccount;
        deviceSetupStore.set(account);
        RecoveryCheckSchedule.codeMade(account.user, made.made);
      }}
    />
  );
}

function ApproveHere({ dots, who, onRecover }: { dots: FlowDot[]; who?: BodyProps['who']; onRecover: () => void }) {
  const store = useStartedDeviceSetup();
  const now = useNow(1000);
  const [error, setError] = useState<string | null>(null);
  const status = store.status;
  const join = status?.join ?? null;
  const open = status?.state === 'waiting' && join?.state === 'open';
  const name = status?.device.name ?? '';
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current || !status) return;
    asked.current = true;
    if (!open) void askToJoin(name).catch((e) => setError(errorMessage(e)));
  }, [status, open, name]);
  const line = error ? null : joinLine(open || join ? join : null, now, (t) => timeLeft(t, now));
  const again = () => {
    setError(null);
    void askToJoin(name).catch((e) => setError(errorMessage(e)));
  };
  const others = (status?.devices ?? []).filter((d) => !d.revoked && !d.thisDevice);
  return (
    <FlowStep
      id="approve"
      dots={dots}
      title="Approve on another device"
      body="Open Tovrin on a device you already use, and approve these words."
      wide
      who={who}
      onLeave={cancelJoin}
      secondary={
        <Button
          variant="ghost"
          onClick={() => {
            cancelJoin();
            onRecover();
          }}
        >
          Use recovery code
        </Button>
      }
      primary={
        error || line?.tone === 'stop' ? (
          <Button variant="primary" onClick={again}>
            Ask again
          </Button>
        ) : undefined
      }
    >
      {join && join.state === 'open' ? <JoinCode reqId={join.reqId} words={join.words} /> : null}
      {line ? <LiveStatus tone={line.tone}>{line.text}</LiveStatus> : null}
      {error ? <FlowError>{error}</FlowError> : null}
      {others.length > 0 ? (
        <FlowGroup className="dv-your-devices">
          <h3 className="flow-group-title">Your devices</h3>
          {others.map((d) => (
            <FlowRow key={d.id} icon={<PlatformIcon platform={d.platform} />} label={d.name || (isPhone(d.platform) ? 'iPhone' : 'A computer')} />
          ))}
        </FlowGroup>
      ) : null}
    </FlowStep>
  );
}

/** Waits for the edits to reach the server, then runs `op` only while this device is still enrolled. */
async function move(user: string | null, op: () => Promise<unknown>, refresh: () => Promise<void>): Promise<void> {
  await appStore.drain();
  const account = await deviceSetupStore.refresh();
  if (account?.state !== 'enrolled' || account.user !== user) {
    await refresh();
    throw new Error(SET_UP_AGAIN);
  }
  await op();
  writeIntent(null);
}

function BringSpaces({ dots, onClose }: { dots: FlowDot[]; onClose: () => void }) {
  const store = useStartedDeviceSetup();
  const [spaces, setSpaces] = useState<{ id: string; name: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowError, setRowError] = useState<Record<string, string>>({});
  const load = useCallback(async () => {
    setError(null);
    try {
      const reply = (await endpoints.getCloudSpaces()) as { spaces?: { id: string; name: string }[] };
      setSpaces(reply.spaces ?? []);
    } catch (e) {
      setError(errorMessage(e));
    }
  }, []);
  useEffect(() => void load(), [load]);
  const bring = async (id: string) => {
    try {
      await move(store.user(), () => endpoints.joinCloudSpace(id), async () => undefined);
      reloadApp();
    } catch (e) {
      setRowError((r) => ({ ...r, [id]: bringErrorText(errorMessage(e)) }));
    }
  };
  return (
    <FlowStep
      id="spaces"
      dots={dots}
      title="Get your notes"
      body={spaces && spaces.length === 0 ? 'No synced spaces yet. Sync one on the device that has it.' : 'Synced spaces from your other devices.'}
      primary={
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      }
    >
      {spaces === null && !error ? <LiveStatus>Looking for synced spaces</LiveStatus> : null}
      {error ? (
        <FlowError
          action={
            <Button variant="link" onClick={() => void load()}>
              Try again
            </Button>
          }
        >
          {error}
        </FlowError>
      ) : null}
      {(spaces ?? []).map((s) => (
        <FlowRow key={s.id} label={s.name}>
          <Button variant="secondary" onClick={() => void bring(s.id)}>
            {hostFlags.phone ? 'Bring to this iPhone' : 'Bring to this device'}
          </Button>
          {rowError[s.id] ? <span className="st-error">{rowError[s.id]}</span> : null}
        </FlowRow>
      ))}
    </FlowStep>
  );
}

function SyncStep({ dots, space }: { dots: FlowDot[]; space: { id: string; name: string } }) {
  const store = useStartedDeviceSetup();
  const [state, setState] = useState<'running' | 'done' | string>('running');
  const started = useRef(false);
  const run = useCallback(async () => {
    setState('running');
    try {
      await move(store.user(), () => endpoints.syncSpace(space.id), async () => undefined);
      setState('done');
    } catch (e) {
      setState(errorMessage(e));
    }
  }, [store, space.id]);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void run();
  }, [run]);
  useAutoAdvance(state === 'done', reloadApp);
  const learn = (
    <LearnMoreLink label="What sync encrypts">
      <p>{`Everything in ${space.name} is encrypted on this ${deviceWord()} before it goes to the cloud. Tovrin's servers store it but can't read it. Your other spaces stay on this device.`}</p>
    </LearnMoreLink>
  );
  if (state === 'done') return <FlowStep id="synced" dots={dots} at="sync" title={`${space.name} is synced`} body="Encrypted on this device before it leaves." success center />;
  if (state === 'running') {
    return (
      <FlowStep id="sync" dots={dots} title={`Sync ${space.name}`} body="Encrypted on this device before it leaves.">
        <LiveStatus>Syncing</LiveStatus>
        {learn}
      </FlowStep>
    );
  }
  return (
    <FlowStep
      id="sync"
      dots={dots}
      title={`Sync ${space.name}`}
      body="Encrypted on this device before it leaves."
      secondary={
        <Button variant="ghost" onClick={() => deviceSetupStore.close()}>
          Close
        </Button>
      }
      primary={
        <Button variant="primary" onClick={() => void run()}>
          Try again
        </Button>
      }
    >
      <FlowError>{state}</FlowError>
      {learn}
    </FlowStep>
  );
}

function NotificationsStep({ dots, progress, refresh, onClose }: { dots: FlowDot[]; progress: SetupProgress; refresh: () => Promise<void>; onClose: () => void }) {
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const status = progress.status;
  const denied = status?.permission === 'denied';
  const enable = async () => {
    setWorking(true);
    setError(null);
    try {
      const result = await (await notifications()).enable('approvals');
      if (!result.enabled) throw new Error(result.detail || NOT_CONNECTED);
      window.dispatchEvent(new Event('tovrin-notifications-changed'));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      await refresh();
      setWorking(false);
    }
  };
  const settings = async () => {
    try {
      await (await notifications()).openSettings();
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  let primary: ReactNode;
  if (!denied) {
    primary = (
      <Button variant="primary" disabled={working} onClick={() => void enable()}>
        {working ? 'Allowing…' : 'Allow notifications'}
      </Button>
    );
  } else if (status?.canOpenSettings) {
    primary = (
      <Button variant="primary" onClick={() => void settings()}>
        {status.settingsLabel}
      </Button>
    );
  } else {
    primary = (
      <Button variant="primary" onClick={() => void refresh()}>
        Check again
      </Button>
    );
  }
  return (
    <FlowStep
      id="notifications"
      dots={dots}
      title="Notifications"
      body="For cloud jobs that need your approval. They never include your notes."
      secondary={
        <Button variant="ghost" onClick={onClose}>
          Not now
        </Button>
      }
      primary={primary}
    >
      {status?.detail ? <p className="flow-note">{status.detail}</p> : null}
      {denied && status?.canOpenSettings ? (
        <Button variant="link" onClick={() => void refresh()}>
          Check again
        </Button>
      ) : null}
      {error ? <FlowError>{error}</FlowError> : null}
    </FlowStep>
  );
}

function ReadyStep({ dots, intent, progress, onClose }: { dots: FlowDot[]; intent: SetupIntent; progress: SetupProgress; onClose: () => void }) {
  const store = useStartedDeviceSetup();
  const mode = store.status?.holders.find((h) => h.thisDevice)?.approvedBy === 'self' ? 'code' : 'approve';
  const title =
    intent.kind === 'account'
      ? 'Signed in'
      : intent.kind === 'approvals' && progress.status?.enabled
        ? 'Notifications are on'
        : mode === 'code'
          ? 'Account ready'
          : 'This device is set up';
  return <DoneStep id="ready" dots={dots} title={title} then={onClose} />;
}

/** Shows the open account flow, one at a time, with its enter and exit animation. */
export function FlowHost() {
  const store = useStartedDeviceSetup();
  const flow = store.flow;
  const close = () => deviceSetupStore.close();
  let shown: ReactNode = null;
  let key = '';
  if (flow) {
    key = flow.kind === 'approve' ? `approve:${flow.reqId}` : flow.kind;
    switch (flow.kind) {
      case 'device-setup':
        shown = <DeviceSetupFlow intent={flow.intent} onClose={close} />;
        break;
      case 'recover':
        shown = <RecoverFlow onClose={close} />;
        break;
      case 'new-code':
        shown = <NewCodeFlow onClose={close} />;
        break;
      case 'check':
        shown = <CheckFlow onClose={close} />;
        break;
      case 'add-device':
        shown = <AddDeviceFlow onClose={close} />;
        break;
      case 'approve':
        shown = <ApproveFlow reqId={flow.reqId} onClose={close} />;
        break;
    }
  }
  return <AnimatePresence>{shown ? <Fragment key={key}>{shown}</Fragment> : null}</AnimatePresence>;
}

