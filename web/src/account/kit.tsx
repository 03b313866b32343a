// The recovery code kit's components: the word grid, the five join words with their QR code, the tools under a shown
// code (copy or share, PDF, print), the printed sheet, the word check fields and the code entry.
import { Check } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { encode } from 'uqr';
import { hostFlags } from '../host/host';
import { Button, FilesInput } from '../shared/ui/controls';
import { cx } from '../shared/ui/classes';
import { copyThenClear } from './clipboard';
import { KIT_KEEP_SAFE, KIT_LEDE, codeEntryStatus, completeWord, joinQrText, scanQrImage, scanWithCamera, shareText, splitWords } from './recoveryCode';
import { longDate } from './texts';


export const COPY_FAILED = "Couldn't copy here. Select the words and copy them instead.";
/** Saves the kit as a PDF; the PDF writer is loaded on first use. */
export async function saveKitPdf(input: { words: readonly string[] | null; email?: string | null; at?: number }): Promise<void> {
  const { saveRecoveryKit } = await import('./recoveryKitPdf');
  await saveRecoveryKit(input);
}

export const PDF_FAILED = "Couldn't save the PDF here. Print it instead.";

export function WordGrid({ words }: { words: readonly string[] | null }) {
  if (!words) {
    return (
      <ol className="rc-grid rc-grid-empty" aria-hidden="true">
        {Array.from({ length: 24 }, (_, i) => (
          <li key={i}>
            <span className="rc-n">{i + 1}</span>
            <span className="rc-w" />
          </li>
        ))}
      </ol>
    );
  }
  return (
    <ol className="rc-grid" aria-label="Your recovery code">
      {words.map((w, i) => (
        <li key={i}>
          <span className="rc-n">{i + 1}</span>
          <span className="rc-w">{w}</span>
        </li>
      ))}
    </ol>
  );
}

export function FiveWords({ words }: { words: readonly string[] }) {
  return (
    <ol className="rc-five" aria-label="The five words">
      {words.map((w, i) => (
        <li key={i}>{w}</li>
      ))}
    </ol>
  );
}

/** A QR code as one SVG: a white square and one black path of unit squares. */
export function QrSvg({ text, size, label }: { text: string; size: number; label: string }) {
  const qr = encode(text, { ecc: 'M', border: 2 });
  const n = qr.size;
  let d = '';
  qr.data.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) d += `M${x} ${y}h1v1h-1z`;
    }),
  );
  return (
    <svg className="rc-qr" viewBox={`0 0 ${n} ${n}`} width={size} height={size} shapeRendering="crispEdges" role="img" aria-label={label}>
      <rect width={n} height={n} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}

export function JoinCode({ reqId, words }: { reqId: string; words: readonly string[] }) {
  const text = joinQrText(reqId, words);
  return (
    <div className="rc-join">
      <FiveWords words={words} />
      {text ? <QrSvg text={text} size={132} label="QR code of this request, for a phone's camera" /> : null}
    </div>
  );
}

// ---- Printing ----

export function RecoveryKitSheet({ words, email, made }: { words: readonly string[]; email: string | null; made: number }) {
  return createPortal(
    <div className="kit-sheet kit-paper">
      <p className="kit-brand">Tovrin</p>
      <h1>Recovery code</h1>
      <p className="kit-meta">
        {email ? `For ${email} · ` : ''}
        {`Made ${longDate(made)}`}
      </p>
      <p>{KIT_LEDE.replace("can't reset it and", "can't reset it, and")}</p>
      <div className="kit-body">
        <ol className="kit-words">
          {words.map((w, i) => (
            <li key={i}>
              <span className="n">{i + 1}</span>
              <span className="w">{w}</span>
            </li>
          ))}
        </ol>
        <figure className="kit-qr">
          <QrSvg text={words.join(' ')} size={150} label="QR code of the 24 words" />
          <figcaption>The same 24 words, for a phone's camera.</figcaption>
        </figure>
      </div>
      <h2>If you lose your devices</h2>
      <ol>
        <li>{`Install Tovrin on a new device and sign in${email ? ` as ${email}` : ''}.`}</li>
        <li>When it asks for approval, choose Use recovery code.</li>
        <li>Type the 24 words, or scan the QR code.</li>
      </ol>
      <h2>Keep it safe</h2>
      <p>{KIT_KEEP_SAFE}</p>
    </div>,
    document.body,
  );
}

// ---- Tools under a shown code ----

export function CodeTools({ words, email, made }: { words: readonly string[]; email: string | null; made: number }) {
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [printing, setPrinting] = useState(false);
  const share = hostFlags.phone && typeof navigator.share === 'function';

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 60_000);
    return () => clearTimeout(timer);
  }, [copied]);

  useEffect(() => {
    if (!printing) return;
    const done = () => {
      document.body.classList.remove('printing-kit');
      setPrinting(false);
    };
    window.addEventListener('afterprint', done);
    document.body.classList.add('printing-kit');
    window.print();
    return () => {
      window.removeEventListener('afterprint', done);
      document.body.classList.remove('printing-kit');
    };
  }, [printing]);

  const text = () => shareText(words, email, made);
  const copy = async () => {
    setError(null);
    try {
      if (share) {
        await navigator.share({ title: 'Tovrin recovery code', text: text() });
      } else {
        await copyThenClear(text());
        setCopied(true);
      }
    } catch (e) {
      if (e instanceof Error && e.name === 'AbortError') return;
      setError(COPY_FAILED);
    }
  };
  const pdf = async () => {
    setError(null);
    try {
      await saveKitPdf({ words, email, at: made });
    } catch {
      setError(PDF_FAILED);
    }
  };

  return (
    <div className="rc-tools">
      <Button variant="secondary" onClick={() => void copy()} title={share ? undefined : 'The clipboard clears a minute after copying'}>
        {share ? 'Share' : copied ? 'Copied · clears in 1 min' : 'Copy'}
      </Button>
      <Button variant="secondary" onClick={() => void pdf()}>
        Save PDF
      </Button>
      {hostFlags.phone ? null : (
        <Button variant="secondary" onClick={() => setPrinting(true)}>
          Print
        </Button>
      )}
      {printing ? <RecoveryKitSheet words={words} email={email} made={made} /> : null}
      {error ? (
        <p className="rc-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

// ---- Word check fields ----

export interface WordCheckProps {
  positions: readonly number[];
  values: Readonly<Record<number, string>>;
  errors: Readonly<Record<number, string>>;
  onChange: (values: Record<number, string>, changed: number[]) => void;
  complete?: boolean;
  onSubmit?: () => void;
  disabled?: boolean;
}

export function WordCheckFields({ positions, values, errors, onChange, complete, onSubmit, disabled }: WordCheckProps) {
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  useEffect(() => {
    refs.current[0]?.focus();
  }, []);
  const set = (i: number, text: string) => {
    if (complete && /\s/.test(text) && splitWords(text).length > 0) {
      const words = splitWords(text);
      const next: Record<number, string> = { ...values, [positions[i]]: '' };
      const changed: number[] = [positions[i]];
      let last = i;
      for (let k = 0; k < words.length && i + k < positions.length; k++) {
        next[positions[i + k]] = completeWord(words[k]);
        changed.push(positions[i + k]);
        last = i + k;
      }
      onChange(next, changed);
      refs.current[Math.min(last + 1, positions.length - 1)]?.focus();
      return;
    }
    onChange({ ...values, [positions[i]]: text }, [positions[i]]);
  };
  return (
    <div className="rc-check">
      {positions.map((p, i) => {
        const id = `rc-word-${p}`;
        const error = errors[p];
        return (
          <div className="rc-field-wrap" key={p}>
            <label htmlFor={id}>{`Word ${p + 1}`}</label>
            <input
              id={id}
              ref={(el) => {
                refs.current[i] = el;
              }}
              className={cx('rc-field', error && 'wrong')}
              value={values[p] ?? ''}
              disabled={disabled}
              autoComplete="off"
              autoCapitalize="off"
              autoCorrect="off"
              spellCheck={false}
              enterKeyHint={i === positions.length - 1 ? 'done' : 'next'}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? `${id}-error` : undefined}
              onChange={(e) => set(i, e.target.value)}
              onBlur={() => {
                if (!complete) return;
                const done = completeWord(values[p] ?? '');
                if (done !== (values[p] ?? '')) onChange({ ...values, [p]: done }, [p]);
              }}
              onKeyDown={(e) => {
                if (e.key !== 'Enter') return;
                e.preventDefault();
                if (i < positions.length - 1) refs.current[i + 1]?.focus();
                else onSubmit?.();
              }}
            />
            {error ? (
              <p className="rc-field-error" id={`${id}-error`}>
                {error}
              </p>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

// ---- Code entry ----

export interface CodeEntryProps {
  value: string;
  onChange: (text: string) => void;
  error?: string | null;
  /** Called on every edit, to clear an error about the text as it was. */
  clearError?: () => void;
  label?: string;
  autoFocus?: boolean;
}

export function CodeEntry({ value, onChange: change, error, clearError, label = 'Recovery code', autoFocus = true }: CodeEntryProps) {
  const onChange = (text: string) => {
    clearError?.();
    change(text);
  };
  const [reading, setReading] = useState(false);
  const [over, setOver] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);
  const status = codeEntryStatus(value, reading);

  const read = async (picture: Blob) => {
    setProblem(null);
    setReading(true);
    try {
      onChange(await scanQrImage(picture));
    } catch (e) {
      setProblem(e instanceof Error ? e.message : String(e));
    } finally {
      setReading(false);
    }
  };
  const scan = async () => {
    setProblem(null);
    try {
      const words = await scanWithCamera('recovery');
      if (typeof words === 'string') onChange(words);
    } catch (e) {
      setProblem(e instanceof Error ? e.message : String(e));
    }
  };

  const shown: ReactNode = problem ?? error ?? null;
  return (
    <div className={cx('rc-entry', over && 'over')}>
      <label className="flow-hidden" htmlFor="rc-entry-text">
        {label}
      </label>
      <textarea
        id="rc-entry-text"
        rows={4}
        value={value}
        disabled={reading}
        autoFocus={autoFocus}
        placeholder={hostFlags.phone ? 'Type or paste the 24 words' : 'Type or paste the 24 words, or drop a picture of the code'}
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        aria-describedby="rc-entry-status"
        aria-invalid={status.tone === 'wrong' || shown !== null ? true : undefined}
        onChange={(e) => onChange(e.target.value)}
        onPaste={(e) => {
          const picture = [...e.clipboardData.files].find((f) => f.type.startsWith('image/'));
          if (picture) {
            e.preventDefault();
            void read(picture);
          }
        }}
        onDragOver={(e) => {
          if (![...e.dataTransfer.types].includes('Files')) return;
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(e) => {
          const files = [...e.dataTransfer.files];
          if (files.length === 0) return;
          e.preventDefault();
          setOver(false);
          const picture = files.find((f) => f.type.startsWith('image/'));
          if (picture) void read(picture);
          else setProblem('Drop a picture of your recovery code: a photo or a screenshot.');
        }}
      />
      <p id="rc-entry-status" className={cx('rc-status', status.tone)} aria-live="polite">
        {status.tone === 'ok' ? <Check size={14} aria-hidden="true" /> : null}
        {status.text}
      </p>
      {shown !== null ? (
        <p className="rc-error" role="alert">
          {shown}
        </p>
      ) : null}
      <div className="rc-entry-tools">
        <Button variant="link" disabled={reading} onClick={() => file.current?.click()}>
          {hostFlags.phone ? 'Photo' : 'Use a picture'}
        </Button>
        {hostFlags.phone ? (
          <Button variant="link" disabled={reading} onClick={() => void scan()}>
            Scan
          </Button>
        ) : null}
        <FilesInput ref={file} accept="image/*" onFiles={([picture]) => void read(picture)} />
      </div>
    </div>
  );
}
