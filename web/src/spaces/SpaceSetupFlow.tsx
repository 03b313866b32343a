// Space setup: the first-run welcome, the three-scene tour, and making a new space with its name, sync and AI
// choices. What each choice needs is checked first, what is missing is asked for, then the space is made, opened
// (which reloads the page; the draft resumes) and configured.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import * as endpoints from '../api/endpoints';
import { reloadApp } from '../api/hostActions';
import { KeyForm } from '../ai/KeyForm';
import { hostFlags } from '../boot/host';
import { deviceSetupStore, readIntent, useStartedDeviceSetup } from '../account/deviceSetupStore';
import { DeviceSetupFlow } from '../account/DeviceSetupFlow';
import { isPhone } from '../account/texts';
import { refreshSpaceStatus } from '../data/spaceStatus';
import { errorMessage } from '../store/api';
import { appStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Flow, FlowChoices, FlowError, FlowGroup, FlowRow, FlowStep, LearnMoreLink, LiveStatus, useAutoAdvance, type FlowDot } from '../shared/flow';
import { Button, Field, Input, Select, Switch } from '../shared/ui/controls';
import {
  AI_LABELS,
  MAX_NAME,
  clearJourney,
  getJourney,
  journeyNeeds,
  setJourney,
  startJourney,
  useJourney,
  type JourneyAi,
  type JourneyNeed,
  type JourneyState,
} from './journey';

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null);

export const ACCOUNT_CHANGED = 'The signed-in account changed. Go back to the space and continue with this account.';
export const SPACE_REMOVED = 'This space was removed. Close this and make a new one.';
export const RECONNECT = 'This device needs to reconnect before syncing. Try again to continue.';
const PROVIDERS = ['tinfoil', 'anthropic', 'openrouter'] as const;

interface Computer {
  id: string;
  name: string;
}

/** Checks what the draft needs; stores the account it runs under. Throws the step's error text. */
async function checkNeeds(j: JourneyState): Promise<{ need: JourneyNeed | null; computers: Computer[] }> {
  const aiOn = j.ai !== 'off';
  if (!aiOn && !j.sync) return { need: null, computers: [] };
  const connection = j.sync || (aiOn && j.run !== 'any');
  let signedIn = false;
  let userId: string | null = null;
  if (connection || j.ai === 'tovrin') {
    const account = obj(await endpoints.getAccount());
    const user = obj(account?.user);
    signedIn = account?.signedIn === true && typeof user?.id === 'string';
    userId = signedIn ? (user!.id as string) : null;
    if (userId !== null && j.account !== null && j.account !== userId) throw new Error(ACCOUNT_CHANGED);
    if (userId !== null && j.account === null) setJourney({ account: userId });
  }
  let enrolled = false;
  let computers: Computer[] = [];
  if (connection && signedIn) {
    const status = await deviceSetupStore.refresh();
    if (!status) throw new Error(deviceSetupStore.problem?.message ?? "Couldn't check this device.");
    enrolled = status.state === 'enrolled' && status.user === userId;
    computers = status.devices
      .filter((d) => !d.revoked && !d.thisDevice && !isPhone(d.platform))
      .map((d) => ({ id: d.id, name: d.name ?? 'A computer' }));
  }
  const keys: string[] = [];
  if (j.ai === 'tovrin' || (PROVIDERS as readonly string[]).includes(j.ai)) {
    const answer = obj(await endpoints.getAiKeys());
    for (const p of PROVIDERS) if (obj(answer?.[p])?.set === true) keys.push(p);
  }
  let models = false;
  if (j.ai === 'computer') {
    const spaces = obj(await endpoints.getSpaces());
    if (typeof spaces?.current === 'string') models = obj(await endpoints.getSpaceAi(spaces.current))?.thisComputer != null;
  }
  let compute = false;
  if (aiOn && j.run === 'cloud' && enrolled) compute = obj(await endpoints.getCompute())?.ready === true;
  return { need: journeyNeeds(j, { enrolled, signedIn, keys, models, computers: computers.map((c) => c.id), compute }), computers };
}

/** The body of the AI PUT of a draft. */
export function spaceAiBody(j: Pick<JourneyState, 'ai' | 'run' | 'device'>, deviceName: string | null): Obj {
  const models = j.ai === 'off' || j.ai === 'tovrin' || j.ai === 'computer' ? { kind: j.ai } : { kind: 'own-key', provider: j.ai };
  const runsOn =
    j.ai === 'off' || j.run === 'any' ? 'any' : j.run === 'cloud' ? 'cloud-only' : { device: j.device, name: deviceName ?? 'My computer' };
  return { models, runsOn, cloud: j.ai !== 'off' && j.run === 'cloud' ? 'approval' : 'off', fallback: 'wait' };
}

async function finishJourney(j: JourneyState | null): Promise<void> {
  if (j?.entry === 'first') await endpoints.postWelcome({}).catch(() => undefined);
  clearJourney();
  await refreshSpaceStatus();
}

/** Mounted by the application root: starts the first-run welcome and shows the draft's flow. */
export function SpaceSetupHost() {
  const journey = useJourney();
  const account = useStartedDeviceSetup();
  const loaded = useStore((s) => s.loaded, appStore);
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current || !loaded || journey || readIntent() || account.flow) return;
    asked.current = true;
    void endpoints
      .getWelcome()
      .then((answer) => {
        if (obj(answer)?.show === true && !getJourney() && !deviceSetupStore.flow && !anyText()) startJourney('first');
      })
      .catch(() => undefined);
  }, [loaded, journey, account.flow]);
  if (!journey || account.flow) return null;
  if (journey.phase === 'paused') {
    return (
      <div className="fr-paused" role="region" aria-label="Continue space setup">
        <span>{`${journey.name} is waiting for its models`}</span>
        <Button variant="ghost" onClick={() => clearJourney()}>
          Cancel
        </Button>
        <Button variant="primary" onClick={() => setJourney({ phase: 'authorize' })}>
          Continue
        </Button>
      </div>
    );
  }
  return <SpaceSetupFlow journey={journey} />;
}

function anyText(): boolean {
  for (const block of appStore.blocks.values()) if (block.text.trim() !== '') return true;
  return false;
}

function SpaceSetupFlow({ journey: j }: { journey: JourneyState }) {
  const label = j.entry === 'first' ? 'Welcome to Tovrin' : j.entry === 'space' ? 'New space' : 'Tour';
  const [busy, setBusy] = useState<'check' | 'apply' | null>(null);
  const [error, setError] = useState<{ text: string; retry: () => void } | null>(null);
  const [need, setNeed] = useState<JourneyNeed | null>(null);
  const [computers, setComputers] = useState<Computer[]>([]);
  const [aiOpen, setAiOpen] = useState(false);
  const ran = useRef<string | null>(null);

  const close = useCallback(() => void finishJourney(getJourney()), []);

  // While the choices show, the answer of Tovrin Compute says whether an AI that would run on the person's devices
  // runs there instead: a synced space whose AI runs anywhere goes to Tovrin Compute once it is ready.
  const configuring = j.phase === 'configure';
  useEffect(() => {
    if (!configuring) return;
    let live = true;
    endpoints
      .getCompute()
      .then((c) => {
        const now = getJourney();
        if (!live || obj(c)?.ready !== true || !now) return;
        if (now.sync && now.run === 'any' && now.ai !== 'off' && now.ai !== 'computer') setJourney({ run: 'cloud' });
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [configuring]);

  const check = useCallback(async () => {
    const now = getJourney();
    if (!now) return;
    if (now.name.trim() === '') {
      setError({ text: 'Give this space a name.', retry: () => undefined });
      return;
    }
    setBusy('check');
    setError(null);
    try {
      const found = await checkNeeds(now);
      setNeed(found.need);
      setComputers(found.computers);
      setJourney({ phase: found.need ? 'authorize' : 'apply' });
    } catch (e) {
      setError({ text: errorMessage(e), retry: () => void check() });
    } finally {
      setBusy(null);
    }
  }, []);

  const apply = useCallback(async () => {
    setBusy('apply');
    setError(null);
    try {
      let now = getJourney()!;
      const found = await checkNeeds(now);
      if (found.need) {
        setNeed(found.need);
        setComputers(found.computers);
        setJourney({ phase: 'authorize' });
        return;
      }
      now = getJourney()!;
      await appStore.drain();
      const listing = obj(await endpoints.getSpaces());
      const spaces = (Array.isArray(listing?.spaces) ? listing.spaces : []) as { id: string; kind: string }[];
      const current = typeof listing?.current === 'string' ? listing.current : null;
      let id = now.space;
      if (id !== null && !spaces.some((s) => s.id === id)) throw new Error(SPACE_REMOVED);
      if (id === null && now.entry === 'first' && spaces.length === 1 && spaces[0].kind === 'local' && (await emptySpace(spaces[0].id))) {
        id = spaces[0].id;
        setJourney({ space: id });
      }
      if (id === null) {
        const made = obj(await endpoints.createSpace({ name: now.name.trim(), open: false, request: now.request }));
        id = String(obj(made?.space)?.id);
        setJourney({ space: id });
      }
      if (id !== current) {
        await endpoints.openSpace(id);
        reloadApp();
        return;
      }
      await endpoints.updateSpace(id, { name: now.name.trim() });
      // A space is made with its AI off; the AI settings are sent only when the draft turns it on.
      if (now.ai !== 'off') {
        const device = computers.find((c) => c.id === now.device)?.name ?? null;
        await endpoints.putSpaceAi(id, spaceAiBody(now, device));
      }
      if (now.sync && spaces.find((s) => s.id === id)?.kind !== 'synced') {
        const account = obj(await endpoints.getAccount());
        const status = await deviceSetupStore.refresh();
        const user = obj(account?.user);
        const ok =
          account?.signedIn === true &&
          account.expired !== true &&
          status?.state === 'enrolled' &&
          status.user === user?.id &&
          (now.account === null || now.account === user?.id);
        if (!ok) throw new Error(RECONNECT);
        await endpoints.syncSpace(id);
      }
      if (now.entry === 'first') {
        await finishJourney(now);
        void appStore.refreshDerived();
        appStore.newNote();
      } else {
        setJourney({ phase: 'ready' });
        await refreshSpaceStatus();
      }
    } catch (e) {
      setError({ text: errorMessage(e), retry: () => void apply() });
    } finally {
      setBusy(null);
    }
  }, [computers]);

  // Entering "authorize" or "apply" (also after a reload) runs its step once per entry.
  useEffect(() => {
    if (j.phase !== 'authorize' && j.phase !== 'apply') {
      ran.current = null;
      return;
    }
    if (ran.current === j.phase) return;
    ran.current = j.phase;
    if (j.phase === 'apply') void apply();
    else if (need === null) void check();
  }, [j.phase, apply, check, need]);

  useAutoAdvance(j.phase === 'ready', () => void finishJourney(getJourney()).then(() => appStore.go({ name: 'stream' })), 900);

  const back = () => {
    setError(null);
    setNeed(null);
    setJourney({ phase: 'configure', account: null });
  };
  const dots: FlowDot[] = [
    { id: 'configure', label: j.entry === 'first' ? 'Notes' : 'Space' },
    ...(need === 'key' ? [{ id: 'authorize', label: 'Key' }] : []),
    ...(need === 'models' ? [{ id: 'authorize', label: 'Models' }] : []),
    ...(need === 'remote' ? [{ id: 'authorize', label: 'Computer' }] : []),
    ...(need === 'compute' ? [{ id: 'authorize', label: 'Compute' }] : []),
    { id: 'ready', label: 'Done' },
  ];
  const errorBox = error ? (
    <FlowError
      action={
        <>
          <Button variant="ghost" onClick={back}>
            Back
          </Button>
          <Button onClick={error.retry}>Try again</Button>
        </>
      }
    >
      {error.text}
    </FlowError>
  ) : null;

  if (j.phase === 'authorize' && (need === 'connect' || need === 'account')) {
    return (
      <DeviceSetupFlow
        intent={{ kind: need }}
        onClose={() => {
          setNeed(null);
          setJourney({ phase: 'configure' });
        }}
      />
    );
  }

  let step: ReactNode;
  if (j.phase === 'welcome') {
    step = (
      <FlowStep
        id="welcome"
        title="Tovrin"
        display
        center
        art={<span className="fr-pearl" aria-hidden="true" />}
        body={
          hostFlags.browserBuild
            ? 'Notes stay in this browser. Sync a space to keep a copy on your other devices.'
            : 'Notes on this device. Synced when you choose.'
        }
        primary={
          <Button variant="primary" onClick={() => setJourney({ name: 'Notes', sync: false, ai: 'off', run: 'any', device: null, phase: 'apply' })}>
            Start writing
          </Button>
        }
        secondary={
          <Button variant="ghost" onClick={() => setJourney({ phase: 'tour', lesson: 0 })}>
            Take the tour
          </Button>
        }
        extra={
          <Button
            variant="link"
            onClick={() => {
              void endpoints.postWelcome({}).catch(() => undefined);
              clearJourney();
              deviceSetupStore.open({ kind: 'device-setup', intent: { kind: 'bring' } });
            }}
          >
            I use Tovrin on another device
          </Button>
        }
      />
    );
  } else if (j.phase === 'tour') {
    step = <TourStep journey={j} close={close} />;
  } else if (j.phase === 'configure' && aiOpen) {
    step = <AiStep journey={j} done={() => setAiOpen(false)} />;
  } else if (j.phase === 'configure') {
    step = (
      <FlowStep
        id="configure"
        dots={dots}
        title={j.entry === 'first' ? 'Your space' : 'New space'}
        busy={busy !== null}
        primary={
          <Button variant="primary" type="submit" form="fr-configure" disabled={busy !== null}>
            {busy === 'check' ? 'Checking…' : j.space ? 'Continue' : 'Create'}
          </Button>
        }
      >
        <form
          id="fr-configure"
          className="fr-form"
          onSubmit={(e) => {
            e.preventDefault();
            void check();
          }}
        >
          <Field label="Name">
            <Input
              value={j.name}
              maxLength={MAX_NAME}
              placeholder="Work, Travel, A project"
              autoFocus
              onChange={(e) => setJourney({ name: e.target.value.slice(0, MAX_NAME) })}
            />
          </Field>
          <FlowGroup>
            <FlowRow label="Sync">
              <Switch
                on={j.sync}
                label="Sync"
                onChange={(on) => setJourney(on ? { sync: true } : { sync: false, run: 'any', device: null })}
              />
            </FlowRow>
            <FlowRow label="AI" value={AI_LABELS[j.ai].label} onClick={() => setAiOpen(true)} />
          </FlowGroup>
          {j.sync ? (
            <LearnMoreLink label="What sync encrypts">
              <p>
                Everything in this space is encrypted on this device before it goes to the cloud. Tovrin's servers store it but can't read
                it. Your other spaces stay where they are.
              </p>
            </LearnMoreLink>
          ) : null}
        </form>
        {errorBox}
      </FlowStep>
    );
  } else if (j.phase === 'authorize') {
    step = <AuthorizeStep journey={j} need={need} computers={computers} dots={dots} back={back} check={() => void check()} busy={busy !== null} error={errorBox} />;
  } else if (j.phase === 'ready') {
    step = (
      <FlowStep
        id="ready"
        dots={dots}
        title={`${j.name} is ready`}
        body={[j.sync ? 'Synced' : 'On this device', j.ai === 'off' ? 'AI off' : AI_LABELS[j.ai].label].join(' · ')}
        success
        center
      />
    );
  } else {
    step = (
      <FlowStep id="apply" dots={dots} at="configure" title={j.entry === 'first' ? 'Opening your notes' : `Making ${j.name}`} busy={busy !== null}>
        {error ? errorBox : <LiveStatus>{busy === 'check' ? 'Checking' : 'A moment'}</LiveStatus>}
      </FlowStep>
    );
  }
  return (
    <Flow label={label} onClose={close}>
      {step}
    </Flow>
  );
}

async function emptySpace(id: string): Promise<boolean> {
  try {
    const view = obj(await endpoints.getSpaceAi(id));
    if (typeof view?.notes === 'number') return view.notes === 0;
  } catch {
    // the space's AI view is not known here: the page's own notes say whether it is empty
  }
  return !anyText();
}

function AiStep({ journey: j, done }: { journey: JourneyState; done: () => void }) {
  const [computeReady, setComputeReady] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    endpoints
      .getCompute()
      .then((c) => live && setComputeReady(obj(c)?.ready === true))
      .catch(() => live && setComputeReady(null));
    return () => {
      live = false;
    };
  }, []);
  const shown: JourneyAi[] = (['off', 'tovrin', 'computer', 'tinfoil', 'anthropic', 'openrouter'] as JourneyAi[]).filter(
    (a) => (a !== 'computer' || !hostFlags.phone) && (!['tinfoil', 'anthropic', 'openrouter'].includes(a) || a === j.ai),
  );
  const runs = [
    { value: 'any', label: j.sync ? 'My devices' : 'This device' },
    { value: 'remote', label: 'Another computer', hint: 'Needs sync' },
    { value: 'cloud', label: 'Tovrin Compute', hint: 'Needs sync · each job asks first' },
  ].filter((r) => computeReady === false || r.value === j.run || r.value === 'cloud');
  return (
    <FlowStep
      id="ai"
      at="configure"
      title="AI"
      body="Off until you choose. Each choice says where text goes."
      primary={
        <Button variant="primary" onClick={done}>
          Done
        </Button>
      }
    >
      <FlowChoices
        name="fr-ai"
        label="AI"
        value={j.ai}
        options={shown.map((a) => ({ value: a, label: AI_LABELS[a].label, hint: AI_LABELS[a].hint }))}
        onChange={(v) => setJourney({ ai: v as JourneyAi, run: 'any', device: null })}
      />
      {j.ai !== 'off' && j.ai !== 'computer' ? (
        <FlowChoices
          name="fr-run"
          label="Runs on"
          value={j.run}
          options={runs}
          onChange={(v) => setJourney(v === 'any' ? { run: 'any' } : { run: v as 'remote' | 'cloud', sync: true })}
        />
      ) : null}
    </FlowStep>
  );
}

function AuthorizeStep(props: {
  journey: JourneyState;
  need: JourneyNeed | null;
  computers: Computer[];
  dots: FlowDot[];
  back: () => void;
  check: () => void;
  busy: boolean;
  error: ReactNode;
}) {
  const { journey: j, need, computers, dots, back, check, busy, error } = props;
  const [chosen, setChosen] = useState('');
  const backButton = (
    <Button variant="ghost" onClick={back}>
      Back
    </Button>
  );
  if (need === null || busy) {
    return (
      <FlowStep id="authorize" dots={dots} title="Checking what it needs" busy>
        {error ?? <LiveStatus>Checking</LiveStatus>}
      </FlowStep>
    );
  }
  if (need === 'key') {
    return (
      <FlowStep
        id="authorize"
        dots={dots}
        title={AI_LABELS[j.ai].label.replace(/^My /, '')}
        body="Stored by this device's credential service."
        secondary={backButton}
      >
        {j.ai === 'tinfoil' || j.ai === 'anthropic' || j.ai === 'openrouter' ? <KeyForm provider={j.ai} action="Save key" onSaved={check} /> : null}
        {error}
      </FlowStep>
    );
  }
  if (need === 'models') {
    return (
      <FlowStep
        id="authorize"
        dots={dots}
        title="No models on this device"
        body="Install one, then come back."
        secondary={backButton}
        primary={
          <Button
            variant="primary"
            onClick={() => {
              setJourney({ phase: 'paused' });
              appStore.go({ name: 'settings', path: ['ai', 'local'] });
            }}
          >
            Open model settings
          </Button>
        }
      >
        {error}
      </FlowStep>
    );
  }
  if (need === 'remote') {
    return (
      <FlowStep
        id="authorize"
        dots={dots}
        title="Which computer runs it?"
        body="It needs this space and its models or keys."
        secondary={backButton}
        primary={
          computers.length === 0 ? (
            <Button variant="primary" onClick={check}>
              Check again
            </Button>
          ) : (
            <Button
              variant="primary"
              disabled={chosen === ''}
              onClick={() => {
                setJourney({ device: chosen });
                check();
              }}
            >
              Use this computer
            </Button>
          )
        }
      >
        {computers.length === 0 ? (
          <FlowError>No other computer is on this account yet. Set up Tovrin there first.</FlowError>
        ) : (
          <Field label="Computer">
            <Select value={chosen} onChange={(e) => setChosen(e.target.value)}>
              <option value="">Choose a computer</option>
              {computers.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </Select>
          </Field>
        )}
        {error}
      </FlowStep>
    );
  }
  return (
    <FlowStep
      id="authorize"
      dots={dots}
      title="Tovrin Compute isn't ready"
      body="Your choices are kept. Try again when access is on."
      secondary={backButton}
      primary={
        <Button variant="primary" onClick={check}>
          Check again
        </Button>
      }
    >
      {error}
    </FlowStep>
  );
}

const SCENES = [
  { title: 'Write', line: 'Type anywhere. It saves as you go.' },
  { title: 'Facts', line: "Facts sit beside a paragraph. Your words don't change." },
  { title: 'Find', line: 'One search finds notes, views and settings.' },
];

const SWIPE_MIN = 56;

/** Where a touch that moved (dx, dy) takes the tour: 1 (next scene) for a swipe to the left, -1 to the right, else 0. */
export function swipeStep(dx: number, dy: number): -1 | 0 | 1 {
  if (Math.abs(dx) < SWIPE_MIN || Math.abs(dx) < 1.5 * Math.abs(dy)) return 0;
  return dx < 0 ? 1 : -1;
}

/**
 * Calls `onStep` with the scene step of each one-finger swipe across the window (see `swipeStep`). The touch's start
 * is kept across renders: the page may redraw while a finger is moving.
 */
export function useSwipe(onStep: (step: -1 | 1) => void) {
  const latest = useRef(onStep);
  latest.current = onStep;
  useEffect(() => {
    let start: { x: number; y: number } | null = null;
    const onTouchStart = (e: TouchEvent) => {
      start = e.touches.length === 1 ? { x: e.touches[0].clientX, y: e.touches[0].clientY } : null;
    };
    const onTouchEnd = (e: TouchEvent) => {
      const t = e.changedTouches[0];
      if (start && t) {
        const step = swipeStep(t.clientX - start.x, t.clientY - start.y);
        if (step !== 0) latest.current(step);
      }
      start = null;
    };
    window.addEventListener('touchstart', onTouchStart, { passive: true });
    window.addEventListener('touchend', onTouchEnd);
    return () => {
      window.removeEventListener('touchstart', onTouchStart);
      window.removeEventListener('touchend', onTouchEnd);
    };
  }, []);
}

/** The tour's words for a date, or for a task while the built-in plugins are on. */
export function tourView(tasks: boolean) {
  return tasks
    ? { add: 'Mark as a task', fact: 'Task', view: 'Tasks' }
    : { add: 'Add a date', fact: 'Saturday', view: 'Calendar' };
}

function TourStep({ journey: j, close }: { journey: JourneyState; close: () => void }) {
  const lesson = j.lesson;
  const tasks = useStore((s) => s.isPluginEnabled('core.tasks'), appStore);
  const words = tourView(tasks);
  const last = lesson === SCENES.length - 1;
  const startWriting = j.entry === 'first' && j.space === null;
  const finish = () => {
    if (startWriting) setJourney({ name: 'Notes', sync: false, ai: 'off', run: 'any', device: null, phase: 'apply' });
    else close();
  };
  const go = (to: number) => setJourney({ lesson: Math.max(0, Math.min(SCENES.length - 1, to)) });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      const t = e.target as HTMLElement | null;
      if (t && t.closest('input, textarea, select, [contenteditable="true"]')) return;
      if (e.key === 'ArrowRight') go(lesson + 1);
      else if (e.key === 'ArrowLeft') go(lesson - 1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  useSwipe((step) => go(lesson + step));
  const scene = SCENES[lesson];
  return (
    <FlowStep
      id={`tour-${lesson}`}
      title={scene.title}
      body={scene.line}
      secondary={
        last ? undefined : (
          <Button variant="ghost" onClick={finish}>
            Skip
          </Button>
        )
      }
      primary={
        <Button variant="primary" onClick={last ? finish : () => go(lesson + 1)}>
          {last ? (startWriting ? 'Start writing' : 'Done') : SCENES[lesson + 1].title}
        </Button>
      }
    >
      <div className="fr-practice" role="group" aria-label="Practice · not saved">
        {lesson === 0 ? <TourWrite /> : lesson === 1 ? <TourFacts words={words} /> : <TourFind words={words} />}
      </div>
    </FlowStep>
  );
}

function TourWrite() {
  return (
    <div className="fr-note">
      <h4>A slower Sunday</h4>
      <textarea className="fr-practice-text" aria-label="A slower Sunday" defaultValue={'A walk by the water.\nCoffee somewhere new.\nLeave the afternoon open.'} rows={3} />
      <span className="fr-saved">Saved</span>
    </div>
  );
}

type TourWords = ReturnType<typeof tourView>;

function TourFacts({ words }: { words: TourWords }) {
  const [dated, setDated] = useState(false);
  const [open, setOpen] = useState(false);
  return (
    <div className="fr-note">
      <h4>Weekend plans</h4>
      <p>Book the little cabin by the lake.</p>
      {dated ? (
        <>
          <Button className="fr-fact" onClick={() => setOpen(!open)}>
            {words.fact} <span>· You</span>
          </Button>
          {open ? (
            <div className="fr-fact-card">
              <strong>You set this</strong>
              <p>{`The paragraph is unchanged. It shows in ${words.view}.`}</p>
              <Button
                variant="ghost"
                onClick={() => {
                  setDated(false);
                  setOpen(false);
                }}
              >
                Remove
              </Button>
            </div>
          ) : null}
        </>
      ) : (
        <Button onClick={() => setDated(true)}>{words.add}</Button>
      )}
    </div>
  );
}

function TourFind({ words }: { words: TourWords }) {
  const [q, setQ] = useState('');
  const placeholder = `Try cabin, ${words.view.toLowerCase()} or notifications`;
  const results = [
    { label: 'The little cabin by the lake', kind: 'Note' },
    { label: words.view, kind: 'View' },
    { label: 'Notifications', kind: 'Setting' },
  ].filter((r) => r.label.toLowerCase().includes(q.trim().toLowerCase()));
  return (
    <div className="fr-find">
      <Input value={q} placeholder={placeholder} aria-label="Search" onChange={(e) => setQ(e.target.value)} />
      {results.length === 0 ? (
        <p>{`Nothing here. ${placeholder}.`}</p>
      ) : (
        <ul>
          {results.map((r) => (
            <li key={r.label}>
              {r.label} <span>{r.kind}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
