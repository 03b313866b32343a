// What the page shows of updates: the status-bar item, the prompts over the page, and the About section's rows.
import { Download, RotateCw, X } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { hostFlags, type HostFlags } from '../host/host';
import { Button, IconButton } from '../shared/ui/controls';
import { useFocusTrap } from '../shared/ui/useFocusTrap';
import { Spinner } from '../shared/feedback/Spinner';
import { dateTime, shortDate } from '../lib/format';
import { SettingsRow } from '../shared/settings/rows';
import { errorText } from '../shared/settings/places';
import { aboutNote, downloadPercent, releaseNoteLines, updatePrompt } from './updateLogic';
import { UNSAVED_EDITS, updateService, useUpdates, type UpdateService } from './updateService';

export function ReleaseNotes({ notes }: { notes: string | null | undefined }) {
  const lines = releaseNoteLines(notes);
  if (lines.length === 0) return null;
  if (lines.length === 1) return <p className="update-notes">{lines[0]}</p>;
  return (
    <ul className="update-notes">
      {lines.map((line, i) => (
        <li key={i}>{line}</li>
      ))}
    </ul>
  );
}

/** The status-bar item (desktop): the download's progress, or the button that restarts into a ready update. */
export function UpdateStatusItem({ service = updateService }: { service?: UpdateService }) {
  useUpdates(service);
  const status = service.status;
  if (!status) return null;
  if (status.state === 'downloading') {
    const p = downloadPercent(status);
    return (
      <span
        className="update-progress"
        role="status"
        title={`Downloading Tovrin ${status.version ?? ''}: it installs when you restart or quit`}
      >
        <Spinner size={12} />
        {` Downloading update${p === null ? '…' : ` ${p}%`}`}
      </span>
    );
  }
  if (status.state === 'ready') {
    return (
      <Button
        variant="ghost"
        className="update-pill"
        title={`Tovrin ${status.version ?? ''} is downloaded. Restarting installs it; so does quitting.`}
        onClick={() => void service.restartAndInstall()}
      >
        <RotateCw size={12} aria-hidden="true" />
        Restart to update
      </Button>
    );
  }
  return null;
}

function AppLogo() {
  return (
    <svg className="update-logo" width="40" height="40" viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="10" fill="none" stroke="currentColor" strokeWidth="1.6" />
      <path d="M7.5 12.5c2.5-4 6.5-4 9 0" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
    </svg>
  );
}

/** The screen over the whole page while a restart installs the update; focus stays in it. */
function InstallingOverlay({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, true);
  return (
    <div ref={ref} className="update-overlay" role="alertdialog" aria-modal="true" aria-label="Updating Tovrin" tabIndex={-1}>
      {children}
    </div>
  );
}

/** The update prompts, one at a time, rendered into the document body. */
export function UpdatePrompts({ service = updateService }: { service?: UpdateService }) {
  useUpdates(service);
  const { prompt, forget } = updatePrompt(service.status, service.installing, service.storedInstalling(), service.later());
  useEffect(() => {
    if (forget) service.forgetInstalling();
  }, [forget, service]);
  if (!prompt || typeof document === 'undefined') return null;

  let node: ReactNode = null;
  if (prompt.kind === 'installing') {
    const { version, error } = prompt.installing;
    node = (
      <InstallingOverlay>
        <div className="update-overlay-body">
          <AppLogo />
          <h2 className="update-title">
            {error !== null ? "The update didn't install" : version ? `Updating to Tovrin ${version}` : 'Updating Tovrin'}
          </h2>
          {error === null ? (
            <>
              <p className="update-line">Tovrin closes, installs the update and opens again in a moment. Your notes are saved.</p>
              <Spinner size={20} />
            </>
          ) : (
            <>
              <p className="update-error">{error}</p>
              <p className="update-line">
                {error === UNSAVED_EDITS
                  ? 'Your notes are fine, and this version keeps working.'
                  : 'Your notes are fine, and this version keeps working. Tovrin downloads the update again at its next check, or check now in Settings › About.'}
              </p>
              <Button variant="primary" autoFocus onClick={() => service.clearInstalling()}>
                Back to your notes
              </Button>
            </>
          )}
        </div>
      </InstallingOverlay>
    );
  } else if (prompt.kind === 'updated') {
    const done = () => service.forgetInstalling();
    node = (
      <section className="update-card" role="status" aria-label="Tovrin was updated">
        <div className="update-card-head">
          <h2 className="update-title">{`You're on Tovrin ${prompt.version}`}</h2>
          <IconButton label="Close" variant="ghost" onClick={done}>
            <X size={16} aria-hidden="true" />
          </IconButton>
        </div>
        <ReleaseNotes notes={prompt.notes} />
        <div className="update-card-foot">
          <Button variant="primary" onClick={done}>
            Got it
          </Button>
        </div>
      </section>
    );
  } else {
    const later = () => service.putOff(prompt.version);
    node = (
      <section className="update-card" role="dialog" aria-label="Update ready">
        <div className="update-card-head">
          <h2 className="update-title">{`Tovrin ${prompt.version} is ready`}</h2>
          <IconButton label="Later" variant="ghost" onClick={later}>
            <X size={16} aria-hidden="true" />
          </IconButton>
        </div>
        <ReleaseNotes notes={prompt.notes} />
        <div className="update-card-foot">
          <Button variant="secondary" onClick={later}>
            Later
          </Button>
          <Button variant="primary" onClick={() => void service.restartAndInstall()}>
            Restart now
          </Button>
        </div>
        <p className="update-hint">Later, it installs when you quit Tovrin.</p>
      </section>
    );
  }
  return createPortal(node, document.body);
}

/** The update rows of the About section, by host. */
export function AboutUpdateRows({ flags = hostFlags, service = updateService }: { flags?: HostFlags; service?: UpdateService }) {
  if (flags.phone) {
    const build = flags.phoneBuild;
    if (!build) return <SettingsRow label="Version" value="From the App Store" />;
    const version = build.version ? `${build.version}${build.build ? ` (${build.build})` : ''}` : '…';
    const published = build.update?.publishedAt ? new Date(build.update.publishedAt) : null;
    const id = build.update?.id ?? '';
    return (
      <>
        <SettingsRow label="Version" value={version} />
        {build.update ? (
          <SettingsRow
            label="Update"
            meta={published && !Number.isNaN(published.getTime()) ? `Published ${dateTime(published.getTime())}` : undefined}
          >
            <span className="st-mono" title={id}>
              {id.slice(0, 8)}
            </span>
          </SettingsRow>
        ) : null}
      </>
    );
  }
  if (!flags.desktop) return <SettingsRow label="Version" value="In your browser" />;
  return <DesktopUpdateRow service={service} />;
}

function DesktopUpdateRow({ service }: { service: UpdateService }) {
  useUpdates(service);
  const status = service.status;
  const [failure, setFailure] = useState<string | null>(null);
  if (!status) return <SettingsRow label="Version" value="…" />;
  const check = async () => {
    setFailure(null);
    try {
      await service.checkNow();
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const busy = status.state === 'checking' || status.state === 'downloading';
  const p = downloadPercent(status);
  const meta =
    failure !== null ? (
      <span className="st-error" role="alert">
        {failure}
      </span>
    ) : (
      aboutNote(status, (t) => shortDate(t))
    );
  return (
    <SettingsRow label={`Tovrin ${status.current}`} meta={meta}>
      {status.state === 'ready' ? (
        <Button variant="primary" onClick={() => void service.restartAndInstall()}>
          Restart
        </Button>
      ) : status.state === 'downloading' ? (
        <span className="update-row-progress">
          <Download size={14} aria-hidden="true" />
          {p === null ? 'Downloading' : `Downloading ${p} %`}
        </span>
      ) : (
        <Button variant="secondary" disabled={busy} aria-busy={busy || undefined} onClick={() => void check()}>
          {busy ? (
            <>
              <Spinner />
              Checking
            </>
          ) : (
            'Check'
          )}
        </Button>
      )}
    </SettingsRow>
  );
}
