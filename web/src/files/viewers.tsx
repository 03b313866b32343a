// The built-in UI halves that show files, with their viewers. A viewer scores a file (0: not for it) and mounts
// into an element with the card's context; one written as a component is wrapped into that mount.
import { useEffect, useState, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import type { FileRecord } from '../api/types';
import { Button, TextArea } from '../shared/ui';
import { sizeText, isReadableText, isTabSeparated, parseCsv, TABLE_ROWS, type FileRep } from './fileLogic';
import { OcrOverlayView, overlayScore } from './ocrOverlay';
import type { Viewer, ViewerContext } from './viewer';

export type { Viewer, ViewerContext, ViewerHandle } from './viewer';

export interface UiHalf {
  id: string;
  name: string;
  version: string;
  description: string;
  author?: string;
  viewers: Viewer[];
}

/** A component as a viewer's mount: rendered into a child element, again on update, removed a turn after unmount. */
function componentMount(Component: ComponentType<{ context: ViewerContext }>): Viewer['mount'] {
  return (element, context) => {
    const child = element.ownerDocument.createElement('div');
    element.appendChild(child);
    const root = createRoot(child);
    root.render(<Component context={context} />);
    return {
      update: (next) => root.render(<Component context={next} />),
      unmount: () => {
        setTimeout(() => {
          root.unmount();
          child.remove();
        }, 0);
      },
    };
  };
}

/** The file's text fetched from its raw address; an answer other than 2xx fails with its status. */
function useFileText(url: string): { text: string | null; error: string | null } {
  const [state, setState] = useState<{ url: string; text: string | null; error: string | null }>({ url, text: null, error: null });
  useEffect(() => {
    let live = true;
    fetch(url)
      .then(async (res) => {
        if (!res.ok) throw new Error(String(res.status));
        return res.text();
      })
      .then(
        (text) => live && setState({ url, text, error: null }),
        (e: unknown) => live && setState({ url, text: null, error: e instanceof Error ? e.message : String(e) }),
      );
    return () => {
      live = false;
    };
  }, [url]);
  return state.url === url ? state : { text: null, error: null };
}

function ImageView({ context }: { context: ViewerContext }) {
  return (
    <a href={context.url} target="_blank" rel="noopener noreferrer" title="Open full size">
      <img className={`fv-image ${context.size}`} src={context.url} alt={context.file.name} />
    </a>
  );
}

function AudioView({ context }: { context: ViewerContext }) {
  return <audio className="fv-media" controls preload="metadata" src={context.url} />;
}

function VideoView({ context }: { context: ViewerContext }) {
  return <video className="fv-media" controls preload="metadata" src={context.url} />;
}

function PdfView({ context }: { context: ViewerContext }) {
  return <iframe className={`fv-frame ${context.size}`} title={context.file.name} src={context.url} />;
}

/** The PDF's text page by page, from the "pages" reading. */
function PagesView({ context }: { context: ViewerContext }) {
  const rep = context.rep('pages');
  if (!rep || rep.status === 'pending') return <div className="fv-note">Reading the PDF…</div>;
  if (rep.status === 'error') return <div className="fv-note">{rep.error ?? 'The PDF could not be read.'}</div>;
  const data = rep.data as { pages?: unknown } | null;
  const pages = Array.isArray(data?.pages) ? (data.pages as unknown[]) : [];
  return (
    <div className="fv-pages">
      {pages.map((page, i) => {
        const text = typeof page === 'string' ? page : typeof (page as { text?: unknown })?.text === 'string' ? (page as { text: string }).text : '';
        return (
          <section key={i} className="fv-page" aria-label={`Page ${i + 1}`}>
            <h4 className="fv-page-head">Page {i + 1}</h4>
            <pre className="fv-pre">{text.trim() === '' ? '(no text on this page)' : text}</pre>
          </section>
        );
      })}
    </div>
  );
}

function TableView({ context }: { context: ViewerContext }) {
  const { text, error } = useFileText(context.url);
  if (error) return <div className="fv-note">{error}</div>;
  if (text === null) return <div className="fv-note">Loading…</div>;
  const [head = [], ...body] = parseCsv(text, isTabSeparated(context.file) ? '\t' : ',');
  return (
    <div className="fv-table-wrap">
      <table className="fv-table">
        <thead>
          <tr>
            {head.map((cell, i) => (
              <th key={i}>{cell}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {body.slice(0, TABLE_ROWS).map((row, r) => (
            <tr key={r}>
              {row.map((cell, i) => (
                <td key={i}>{cell}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function TextView({ context }: { context: ViewerContext }) {
  const { text, error } = useFileText(context.url);
  const [draft, setDraft] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  if (error) return <div className="fv-note">Couldn't load the file: {error}</div>;
  if (text === null) return <div className="fv-note">Loading…</div>;
  const save = context.save;
  if (draft !== null && save) {
    return (
      <div className="fv-edit">
        <TextArea aria-label={`Text of ${context.file.name}`} spellCheck={false} value={draft} onChange={(e) => setDraft(e.target.value)} />
        <div className="fv-actions">
          <Button
            variant="primary"
            disabled={saving || draft === text}
            onClick={() => {
              setSaving(true);
              save(draft).then(
                () => {
                  setSaving(false);
                  setDraft(null);
                },
                () => setSaving(false),
              );
            }}
          >
            {saving ? 'Saving…' : 'Save as new version'}
          </Button>
          <Button variant="ghost" disabled={saving} onClick={() => setDraft(null)}>
            Cancel
          </Button>
        </div>
      </div>
    );
  }
  return (
    <>
      <pre className="fv-pre">{text === '' ? '(empty file)' : text}</pre>
      {save ? (
        <div className="fv-actions">
          <Button variant="ghost" onClick={() => setDraft(text)}>
            Edit
          </Button>
        </div>
      ) : null}
    </>
  );
}

function FileInfoView({ context }: { context: ViewerContext }) {
  const { file } = context;
  return (
    <div className="fv-info">
      <div>
        {file.name} · {file.mime} · {sizeText(file.size, 1)}
      </div>
      <div className="fv-note">No viewer for this type yet. It's stored, and any text a plugin can read from it goes to the AI.</div>
      <a href={downloadUrl(context.url)} download={file.name} rel="noreferrer">
        Download
      </a>
    </div>
  );
}

const AI_KINDS = ['text', 'transcript', 'ocr', 'caption'];

/** The representation the AI reads: the first done one with text, by kind order text, transcript, ocr, caption, others. */
export function aiReading(reps: readonly FileRep[]): FileRep | undefined {
  const usable = reps.filter((r) => r.status === 'done' && typeof r.text === 'string' && r.text.trim() !== '');
  const rank = (r: FileRep) => (AI_KINDS.includes(r.kind) ? AI_KINDS.indexOf(r.kind) : AI_KINDS.length);
  return [...usable].sort((a, b) => rank(a) - rank(b))[0];
}

function AiView({ context }: { context: ViewerContext }) {
  const [running, setRunning] = useState(false);
  const chosen = aiReading(context.reps);
  const lead = chosen
    ? `The AI and search read this file as “${chosen.kind}” (${(chosen.text ?? '').length.toLocaleString()} characters).`
    : context.reps.some((r) => r.status === 'pending')
      ? 'Plugins are still reading this file.'
      : 'No plugin could read text from this file, so the AI only sees its name.';
  return (
    <div className="fv-ai">
      <div>{lead}</div>
      {context.reps.map((rep) => (
        <div key={rep.id} className="fv-rep">
          <div className="fv-rep-head">
            <strong>{rep.kind}</strong> {rep.title ?? ''} {rep.plugin_id ? `· ${rep.plugin_id}` : ''}
            {rep === chosen ? <span className="fv-tag">AI reads this</span> : null}
            {rep.status !== 'done' ? <span className={`fv-tag ${rep.status === 'error' ? 'error' : ''}`}>{rep.status}</span> : null}
          </div>
          {rep.error ? <div className="fv-note">{rep.error}</div> : null}
          {rep.text ? <pre className="fv-pre">{rep.text.length > 1500 ? `${rep.text.slice(0, 1500)}…` : rep.text}</pre> : null}
        </div>
      ))}
      <Button
        variant="ghost"
        disabled={running}
        onClick={() => {
          setRunning(true);
          void context.reextract().finally(() => setRunning(false));
        }}
      >
        Read again
      </Button>
    </div>
  );
}

/** The raw address with `download=1`, so that the file is saved rather than shown. */
export function downloadUrl(url: string): string {
  const u = new URL(url, 'http://page.invalid/');
  u.searchParams.set('download', '1');
  return url.startsWith('http') ? u.toString() : `${u.pathname}${u.search}`;
}

const viewer = (
  id: string,
  title: string,
  role: Viewer['role'],
  match: Viewer['match'],
  component: ComponentType<{ context: ViewerContext }>,
  editable = false,
): Viewer => ({ id, title, role, match, editable, mount: componentMount(component) });

const isPdf = (f: FileRecord) => f.mime === 'application/pdf' || /\.pdf$/i.test(f.name);

export const BUILT_IN_HALVES: readonly UiHalf[] = [
  {
    id: 'core.image',
    name: 'Images',
    version: '1.0.0',
    description: 'Shows images.',
    author: 'Tovrin',
    viewers: [viewer('image', 'Image', 'primary', (f) => (f.mime.startsWith('image/') ? 10 : 0), ImageView)],
  },
  {
    id: 'core.media',
    name: 'Audio and video',
    version: '1.0.0',
    description: 'Plays audio and video.',
    author: 'Tovrin',
    viewers: [
      viewer('audio', 'Audio', 'primary', (f) => (f.mime.startsWith('audio/') ? 10 : 0), AudioView),
      viewer('video', 'Video', 'primary', (f) => (f.mime.startsWith('video/') ? 10 : 0), VideoView),
    ],
  },
  {
    id: 'core.pdf',
    name: 'PDF',
    version: '1.0.0',
    description: 'Shows PDFs in the browser viewer and reads their text, page by page.',
    author: 'Tovrin',
    viewers: [
      viewer('pdf', 'PDF', 'primary', (f) => (isPdf(f) ? 10 : 0), PdfView),
      viewer('pages', 'Page text', 'lens', (f, reps) => (isPdf(f) && reps.some((r) => r.kind === 'pages') ? 5 : 0), PagesView),
    ],
  },
  {
    id: 'core.text',
    name: 'Text files',
    version: '1.0.0',
    description: 'Reads text, code, Markdown, CSV and notebooks, and lets you edit them as new versions.',
    author: 'Tovrin',
    viewers: [
      viewer(
        'table',
        'Table',
        'primary',
        (f) => (/\.(csv|tsv)$/i.test(f.name) || f.mime === 'text/csv' || f.mime.includes('tab-separated') ? 11 : 0),
        TableView,
      ),
      viewer('text', 'Text', 'primary', (f) => (isReadableText(f) ? 10 : 0), TextView, true),
    ],
  },
  {
    id: 'core.ocr',
    name: 'OCR',
    version: '1.0.0',
    description: 'Reads the text in images and boxes each word over the picture.',
    author: 'Tovrin',
    viewers: [viewer('overlay', 'OCR', 'lens', overlayScore, OcrOverlayView)],
  },
  {
    id: 'core.info',
    name: 'File info',
    version: '1.0.0',
    description: 'A fallback card for any file, plus a lens showing exactly what the AI reads.',
    author: 'Tovrin',
    viewers: [viewer('file', 'File', 'primary', () => 1, FileInfoView), viewer('ai', 'AI view', 'lens', () => 2, AiView)],
  },
];
