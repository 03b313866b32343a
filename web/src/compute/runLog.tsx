// A plugin's run logs: one collapsible row per run with its lines and a "Copy" button that copies the run's text.
import { useEffect, useState } from 'react';
import * as endpoints from '../api/endpoints';
import { useData } from '../data/useData';
import { SettingsGroup } from '../shared/settings';
import { cx } from '../shared/ui/classes';
import { agoText } from './wording';

export interface RunLogLine {
  t: number;
  level: string;
  by?: string | null;
  text: string;
}

export interface PluginRunLog {
  plugin: string;
  computation: string;
  phase: string;
  at: number;
  name?: string | null;
  outcome: string;
  lines: RunLogLine[];
  dropped?: number;
  device?: string | null;
}

const OUTCOMES: Readonly<Record<string, string>> = { error: 'Error', time: 'Time limit', memory: 'Memory limit', stopped: 'Stopped' };
export const outcomeLabel = (outcome: string): string | null => OUTCOMES[outcome] ?? null;
export const levelColumn = (line: Pick<RunLogLine, 'by' | 'level'>): string => (line.by === 'tovrin' ? 'tovrin' : line.level);

/**
 * The text a run log copies: a header line, the dropped-lines line when lines were left out, then one line per log
 * line: "+<seconds with three decimals>s", a blank, the level column padded to 6 characters, a blank, the text.
 */
export function runLogText(log: PluginRunLog, format: (n: number) => string = (n) => n.toLocaleString()): string {
  const head = [log.plugin, log.computation, log.phase === 'run' ? null : log.phase, new Date(log.at).toISOString(), log.name ?? null, outcomeLabel(log.outcome)]
    .filter((p): p is string => p !== null && p !== '')
    .join(' · ');
  const out = [head];
  const dropped = log.dropped ?? 0;
  if (dropped > 0) out.push(`… ${format(dropped)} ${dropped === 1 ? 'line' : 'lines'} dropped`);
  for (const line of log.lines) out.push(`+${(line.t / 1000).toFixed(3)}s ${levelColumn(line).padEnd(6, ' ')} ${line.text}`);
  return out.join('\n');
}

export function PluginRunLogView({ log, detail }: { log: PluginRunLog; detail?: string | null }) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const outcome = outcomeLabel(log.outcome);
  return (
    <div className={cx('pl-log', open && 'open')} data-outcome={log.outcome}>
      <button type="button" className="pl-log-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <code className="pl-log-computation">{log.computation}</code>
        {log.phase !== 'run' ? <span className="pl-log-phase">{log.phase}</span> : null}
        {outcome ? <span className="pl-log-outcome">{outcome}</span> : null}
        <span className="pl-log-time">{`${detail ? `${detail} · ` : ''}${agoText(log.at)}`}</span>
      </button>
      {open ? (
        <div className="pl-log-body">
          <div className="pl-log-lines" role="region" aria-label={`${log.computation} log`}>
            {log.dropped ? <div className="pl-log-dropped">{`… ${log.dropped.toLocaleString()} ${log.dropped === 1 ? 'line' : 'lines'} dropped`}</div> : null}
            {log.lines.map((line, i) => (
              <div key={i} className="pl-log-line" data-level={levelColumn(line)}>
                <span className="pl-log-t">{`+${(line.t / 1000).toFixed(3)}s`}</span>
                <span className="pl-log-level">{levelColumn(line)}</span>
                <span className="pl-log-text">{line.text}</span>
              </div>
            ))}
          </div>
          <button
            type="button"
            className="pl-log-copy"
            onClick={() => {
              void navigator.clipboard
                .writeText(runLogText(log))
                .then(() => setCopied(true))
                .catch(() => undefined);
            }}
          >
            {copied ? 'Copied' : 'Copy'}
          </button>
        </div>
      ) : null}
    </div>
  );
}

/** The run logs of a plugin, or of one cloud job's runs; nothing when logs are off or there are none. */
export function PluginRunLogs({ plugin, job, elsewhere }: { plugin?: string; job?: string; elsewhere?: boolean }) {
  const { data } = useData<{ on?: boolean; logs?: PluginRunLog[] }>(
    () => (job ? endpoints.getJobRunLogs(job) : endpoints.getPluginLogs(plugin ?? '')) as Promise<{ on?: boolean; logs?: PluginRunLog[] }>,
    [job, plugin],
  );
  if (!data || data.on === false || !data.logs || data.logs.length === 0) return null;
  return (
    <SettingsGroup title="Logs">
      {data.logs.map((log, i) => (
        <PluginRunLogView key={`${log.computation}:${log.at}:${i}`} log={log} detail={job ? log.plugin : elsewhere && log.name ? `On ${log.name}` : null} />
      ))}
    </SettingsGroup>
  );
}
