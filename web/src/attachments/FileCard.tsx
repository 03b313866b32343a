// The attachments of a paragraph line: one file card per attached file, whose body the file viewers draw, and a row
// per upload under way.
import { Download, File as FileIcon, FileImage, FileSpreadsheet, FileText, FileVideo, FileAudio, Maximize2, Minimize2, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import * as api from '../api/endpoints';
import { rawFileUrl } from '../api/endpoints';
import { registerEditorSlots, useSelect, type LineSlotProps } from '../editor';
import type { AppStore } from '../store/appStore';
import type { FileRecord } from '../api/types';
import { useStore } from '../store/useStore';
import { IconButton, cx } from '../shared/ui';
import { Spinner } from '../shared/feedback/Spinner';
import { fileKind, scoreOf, sizeText, type FileRep } from '../files/fileLogic';
import { downloadUrl, type Viewer, type ViewerContext, type ViewerHandle } from '../files/viewers';
import { UI_HALVES, type UiHalf } from '../uiHalves';
import './files.css';

interface Candidate {
  key: string;
  half: UiHalf;
  viewer: Viewer;
  score: number;
}

const ICONS = { image: FileImage, video: FileVideo, audio: FileAudio, sheet: FileSpreadsheet, document: FileText, file: FileIcon };

function asReps(value: unknown): FileRep[] {
  const reps = (value as { reps?: unknown } | null)?.reps;
  return Array.isArray(reps) ? reps.filter((r): r is FileRep => !!r && typeof r === 'object' && typeof r.kind === 'string') : [];
}

/** The viewers of the enabled halves that take this file, best first (ties in registry order). */
function candidatesFor(store: AppStore, file: FileRecord, reps: FileRep[]): Candidate[] {
  const out: Candidate[] = [];
  for (const { plugin: half } of UI_HALVES) {
    if (!store.isPluginEnabled(half.id)) continue;
    for (const viewer of half.viewers ?? []) {
      const score = scoreOf(() => viewer.match(file, reps));
      if (score > 0) out.push({ key: `${half.id}/${viewer.id}`, half, viewer, score });
    }
  }
  return out.map((c, i) => ({ c, i })).sort((a, b) => b.c.score - a.c.score || a.i - b.i).map(({ c }) => c);
}

/** The plugin name shown for a viewer: the enabled plugin's listed name, else the half's name, else its id. */
function pluginName(store: AppStore, half: UiHalf): string {
  const listed = (store.plugins?.plugins ?? []).find((p) => (p as { id?: unknown }).id === half.id) as { name?: unknown } | undefined;
  return typeof listed?.name === 'string' ? listed.name : half.name || half.id;
}

function ViewerPane({ candidate, context }: { candidate: Candidate; context: ViewerContext }) {
  const body = useRef<HTMLDivElement | null>(null);
  const handle = useRef<ViewerHandle | null>(null);
  const first = useRef(context);
  const { viewer } = candidate;
  useLayoutEffect(() => {
    const element = body.current;
    if (!element) return;
    try {
      handle.current = viewer.mount(element, first.current);
    } catch (e) {
      element.textContent = `${viewer.title} couldn't open this file: ${e instanceof Error ? e.message : String(e)}`;
    }
    return () => {
      try {
        handle.current?.unmount();
      } catch {
        // A viewer's failure to clean up does not concern the card.
      }
      handle.current = null;
    };
  }, [viewer]);
  useEffect(() => {
    if (context === first.current) return;
    try {
      handle.current?.update(context);
    } catch {
      // An update that fails leaves the pane as it was.
    }
  }, [context]);
  return (
    <div className="fv-pane" onClick={(e) => e.stopPropagation()}>
      <div className="fv-title">{viewer.title}</div>
      <div className="fv-body" ref={body} />
    </div>
  );
}

function FileCard({ store, blockId, file }: { store: AppStore; blockId: string; file: FileRecord }) {
  const tick = useStore((s) => s.historyTick, store);
  // What the viewers offered and shown are read from: the plugins turned on, and the person's choice of viewers.
  useStore((s) => s.pluginStates, store);
  useStore((s) => s.viewerPrefs, store);
  // The viewers' titles name their plugins from the listing.
  useStore((s) => s.plugins, store);
  const [reps, setReps] = useState<FileRep[]>([]);
  const [expanded, setExpanded] = useState(false);
  useEffect(() => {
    let live = true;
    api.getFile(file.id).then(
      (reply) => live && setReps(asReps(reply)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [file.id, tick]);

  const url = rawFileUrl(file.id);
  const candidates = candidatesFor(store, file, reps);
  const active = store.activeViewerKeys(file, candidates.map((c) => ({ key: c.key, role: c.viewer.role })));
  const shown = candidates.filter((c) => active.includes(c.key));
  const Icon = ICONS[fileKind(file)];
  const context = useMemo<ViewerContext>(
    () => ({
      file,
      url,
      reps,
      rep: (kind) => reps.find((r) => r.kind === kind),
      size: expanded ? 'full' : 'compact',
      save: async (content) => {
        const blob = typeof content === 'string' ? new Blob([content], { type: file.mime }) : content;
        try {
          await store.saveFileVersion(file.id, blob);
        } catch (e) {
          store.toast(e instanceof Error ? e.message : String(e), 'error');
          throw e;
        }
      },
      reextract: async () => {
        await api.extractFile(file.id);
        store.scheduleRefresh(200);
      },
    }),
    [file, url, reps, expanded, store],
  );
  const readOnly = useMemo(() => ({ ...context, save: undefined }), [context]);

  return (
    <div className={cx('file-card', expanded && 'expanded')} data-file={file.id}>
      <div className="fc-head">
        <Icon size={16} aria-hidden="true" />
        <a className="fc-name" href={url} target="_blank" rel="noopener noreferrer" title={`Open ${file.name}`}>
          {file.name}
        </a>
        <span className="fc-size">{sizeText(file.size, 0)}</span>
        {candidates.length > 0 ? (
          <div className="fc-viewers" role="group" aria-label="Viewers">
            {candidates.map((c) => {
              const on = active.includes(c.key);
              return (
                <button
                  key={c.key}
                  type="button"
                  className={cx('fc-toggle', on && 'on')}
                  aria-pressed={on}
                  title={`${c.viewer.title} · ${pluginName(store, c.half)}`}
                  onClick={() => store.toggleViewer(file, c.key, on)}
                >
                  {c.viewer.title}
                </button>
              );
            })}
          </div>
        ) : null}
        {reps.some((r) => r.status === 'pending') ? (
          <span className="fc-reading">
            <Spinner size={12} /> Reading
          </span>
        ) : null}
        <IconButton label={expanded ? 'Collapse' : 'Expand'} variant="ghost" onClick={() => setExpanded(!expanded)}>
          {expanded ? <Minimize2 size={14} aria-hidden="true" /> : <Maximize2 size={14} aria-hidden="true" />}
        </IconButton>
        <a className="fc-download" href={downloadUrl(url)} download={file.name} rel="noreferrer" title="Download">
          <Download size={14} aria-hidden="true" /> Download
        </a>
        <IconButton label="Remove from this paragraph" variant="ghost" onClick={() => void store.detachFile(blockId, file.id)}>
          <X size={14} aria-hidden="true" />
        </IconButton>
      </div>
      {shown.length > 0 ? (
        <div className={cx('fc-panes', shown.length > 1 && 'multi')}>
          {shown.map((c) => (
            <ViewerPane key={c.key} candidate={c} context={c.viewer.editable ? context : readOnly} />
          ))}
        </div>
      ) : null}
    </div>
  );
}

function Attachments({ store, block }: LineSlotProps) {
  // Drawn on every line of a note: re-rendered only when its uploads or files change.
  const [uploads, ...files] = useSelect(store, (s) => [s.uploads.get(block.id) ?? NO_UPLOADS, ...s.filesOf(block.id)]) as [
    string[],
    ...FileRecord[],
  ];
  if (files.length === 0 && uploads.length === 0) return null;
  return (
    <div className="attachments">
      {files.map((file) => (
        <FileCard key={file.id} store={store} blockId={block.id} file={file} />
      ))}
      {uploads.map((name, i) => (
        <div key={`${name}:${i}`} className="file-card uploading">
          <Spinner size={12} /> Uploading {name}…
        </div>
      ))}
    </div>
  );
}

const NO_UPLOADS: string[] = [];

registerEditorSlots({ attachments: Attachments });
