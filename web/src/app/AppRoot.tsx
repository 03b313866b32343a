import { useEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import { openEventStream } from '../api/events';
import { ApprovalNotifier, computeStore } from '../compute/computeStore';
import { appStore, type AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { afterFirstPaint, firstPaintDone } from '../lib/firstPaint';
import { FIRST_SCREEN_DATE_FORMATS, newDatePatterns, readDatePatterns, recordInto, storeDatePatterns } from '../lib/datePatterns';
import { spellDatesFromRecord } from '../lib/format';
import { layoutQueries } from '../lib/layout';
import { Frame } from './Frame';
import { prefetchLazyParts } from '../shared/ui/lazyPart';
import { handleDragOver, handleDrop, handleKeyDown, handlePaste, type KeyContext } from './globalKeys';

/**
 * The dates the first screen shows are spelled from the record an earlier start made, as the painter spells them (the
 * painter's own read of it, when it made one). Says whether there was a record.
 */
function spellRecordedDates(win: Window): boolean {
  try {
    const early = win.__TOVRIN_FIRST_STATE__;
    const recorded = early && early.datePatterns !== undefined ? early.datePatterns : readDatePatterns(win.localStorage, win.navigator);
    if (recorded) spellDatesFromRecord(recorded);
    return recorded !== null;
  } catch {
    // No storage: formatters are built.
    return false;
  }
}

/**
 * Records how the locale spells the first screen's dates for the next start, a format at a time, each in a task of
 * its own. Returns its cancel.
 */
function recordFirstScreenDates(win: Window): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const patterns = newDatePatterns(win.navigator);
    let next = 0;
    const step = () => {
      try {
        recordInto(patterns, FIRST_SCREEN_DATE_FORMATS[next++]);
        if (next < FIRST_SCREEN_DATE_FORMATS.length) timer = setTimeout(step, 0);
        else storeDatePatterns(win.localStorage, patterns);
      } catch {
        // No formatters: the next start builds them as before.
      }
    };
    timer = setTimeout(step, 2000);
  } catch {
    // No storage: the next start builds formatters as before.
  }
  return () => clearTimeout(timer);
}

/** Wires the store to the page once: routing, first load, saving on exit, the event stream, global keys. */
export function connectApp(store: AppStore, win: Window): () => void {
  const cleanups: (() => void)[] = [];
  // Recorded once per browser build and languages: a start that found a record leaves it.
  const datesRecorded = spellRecordedDates(win);
  cleanups.push(store.initRouting());
  const loaded = store.load();

  const onHide = () => store.saveOnExit();
  win.addEventListener('pagehide', onHide);
  cleanups.push(() => win.removeEventListener('pagehide', onHide));

  // One notifier of new cloud-job approval requests, through the host's notification back end.
  const notifier = new ApprovalNotifier(async () => (await import('../notifications/notificationService')).notificationService());
  const notify = () => void notifier.refresh();
  win.addEventListener('focus', notify);
  win.addEventListener('tovrin-notifications-changed', notify);
  // Its first look (which loads the notification back end) waits until the notes are on screen.
  cleanups.push(afterFirstPaint(notify));
  cleanups.push(() => {
    notifier.stop();
    win.removeEventListener('focus', notify);
    win.removeEventListener('tovrin-notifications-changed', notify);
  });

  cleanups.push(
    openEventStream(
      (name) => {
        if (name === 'blocks') store.scheduleBlockChanges();
        else store.scheduleRefresh();
        // The compute state follows every server event while something on screen shows it.
        if (computeStore.polling) void computeStore.fetch();
        if (name === 'status') notify();
      },
      (notice) => {
        if (typeof notice.text === 'string' && notice.text.trim() !== '') {
          store.toast(notice.text, notice.tone === 'warn' ? 'error' : 'info');
        }
      },
      (again) => {
        // The first answer may have been read before the server knew of this stream (on a note's page it was asked
        // for before the app's script ran): what changed in between is asked for once that answer is in.
        if (!again) {
          loaded.then(() => store.catchUpSinceLoad()).catch(() => undefined);
          return;
        }
        // The server is back (it may have been started again): catch up on what it announced meanwhile and send
        // what waits, without waiting for the send loop's next try.
        store.scheduleBlockChanges();
        store.scheduleRefresh();
        void store.flush();
      },
      // The stream dropped: the save status finds out at once whether the server is still there.
      () => store.streamDropped(),
    ),
  );

  // The next start's first screen spells its dates from a record of how this locale spells them (lib/datePatterns.ts),
  // made a little after the notes are on screen, once per browser build and languages.
  let stopRecording = () => {};
  if (!datesRecorded) cleanups.push(afterFirstPaint(() => (stopRecording = recordFirstScreenDates(win))));
  cleanups.push(() => stopRecording());

  // The theme follows the system's colour scheme; a change of layout closes the details sheet and the drawer.
  const follow = (query: string, onChange: () => void) => {
    try {
      const list = win.matchMedia(query);
      list.addEventListener('change', onChange);
      cleanups.push(() => list.removeEventListener('change', onChange));
    } catch {
      // No media queries: nothing to follow.
    }
  };
  follow('(prefers-color-scheme: dark)', () => store.applyTheme());
  follow(layoutQueries.compact, () => store.closeOverlays());
  follow(layoutQueries.phone, () => store.closeOverlays());

  const ctx: KeyContext = { store, doc: win.document, renderNow: (fn) => flushSync(fn) };
  const onKey = (e: KeyboardEvent) => handleKeyDown(e, ctx);
  const onPaste = (e: ClipboardEvent) => handlePaste(e, ctx);
  const onDragOver = (e: DragEvent) => handleDragOver(e, ctx);
  const onDrop = (e: DragEvent) => handleDrop(e, ctx);
  win.addEventListener('keydown', onKey);
  win.addEventListener('paste', onPaste);
  win.addEventListener('dragover', onDragOver);
  win.addEventListener('drop', onDrop);
  cleanups.push(() => {
    win.removeEventListener('keydown', onKey);
    win.removeEventListener('paste', onPaste);
    win.removeEventListener('dragover', onDragOver);
    win.removeEventListener('drop', onDrop);
  });
  return () => {
    for (const cleanup of cleanups.reverse()) cleanup();
  };
}

export function AppRoot() {
  const [waited, setWaited] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setWaited(true), 1500);
    return () => clearTimeout(timer);
  }, []);
  const ready = useStore((s) => s.loaded || s.offline) || waited;
  const loaded = useStore((s) => s.loaded);
  // The work held for the first screen (see lib/firstPaint) runs once the frame with the notes was painted and
  // the page is idle (or half a second later at the latest).
  useEffect(() => {
    if (!ready) return;
    let cancel = () => {};
    const frame = requestAnimationFrame(() => {
      if (typeof requestIdleCallback === 'function') {
        const idle = requestIdleCallback(firstPaintDone, { timeout: 500 });
        cancel = () => cancelIdleCallback(idle);
      } else {
        const timer = setTimeout(firstPaintDone, 0);
        cancel = () => clearTimeout(timer);
      }
    });
    return () => {
      cancelAnimationFrame(frame);
      cancel();
    };
  }, [ready]);
  // Once the first screen shows the notes, the other pages' scripts are fetched after that frame was painted.
  useEffect(() => {
    if (!loaded) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => void prefetchLazyParts(), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [loaded]);
  // The frame is hidden until the notes are in (or the wait is over) and is first drawn with them, so that the first
  // screen is laid out once and the chrome's own requests wait until the notes are shown. A person who starts writing
  // before that (typing starts a note) gets the frame at once.
  const written = useStore((s) => s.blocks.size > 0);
  return (
    <div className="app-viewport" data-start={ready ? 'ready' : 'loading'}>
      {ready || written ? <Frame store={appStore} /> : null}
    </div>
  );
}
