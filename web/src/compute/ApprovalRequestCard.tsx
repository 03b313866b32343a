// The one place where a cloud job's approval request is approved or denied, once or automatically for a while.
import { useState } from 'react';
import * as endpoints from '../api/endpoints';
import { errorMessage } from '../store/api';
import { appStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { Button } from '../shared/ui/controls';
import { RequestCard } from '../shared/ui/lists';
import { SettingsGlyph } from '../shared/settings';
import { timeLeft, useNow } from '../shared/ui/layout';
import { computeStore, useCompute, useComputeBusy } from './computeStore';
import type { ApprovalRequest } from './types';
import { checkChip, jobTitle, pluginLine } from './wording';

export const APPROVE_FOR = [
  { id: 'hour', label: '1 hour' },
  { id: 'day', label: '1 day' },
  { id: 'week', label: '1 week' },
  { id: 'always', label: 'Until revoked' },
] as const;
export type ApproveFor = (typeof APPROVE_FOR)[number]['id'];

/** The names of the request's plugins: one or two joined by "and", more as "<first> and <n - 1> more". */
export function whoAsks(ids: readonly string[], nameOf: (id: string) => string): string {
  if (ids.length === 0) return 'Tovrin';
  const names = ids.map(nameOf);
  if (names.length <= 2) return names.join(' and ');
  return `${names[0]} and ${names.length - 1} more`;
}

/** A plugin's name from the application store's plugin list, else its id. */
export function pluginName(list: unknown, id: string): string {
  const plugins = (list as { plugins?: { id?: unknown; name?: unknown }[] } | null)?.plugins ?? [];
  const found = plugins.find((p) => p.id === id);
  return typeof found?.name === 'string' && found.name !== '' ? found.name : id;
}

/** A plugin's name and icon for its tile, from the application store's plugin list. */
function pluginTile(list: unknown, id: string): { name: string; icon: string | null } {
  const found = ((list as { plugins?: { id?: unknown; icon?: unknown }[] } | null)?.plugins ?? []).find((p) => p.id === id);
  return { name: pluginName(list, id), icon: typeof found?.icon === 'string' ? found.icon : null };
}

export function ApprovalRequestCard({ request, anchor, onDone }: { request: ApprovalRequest; anchor?: string; onDone?: () => void }) {
  const compute = useCompute();
  const busy = useComputeBusy();
  const plugins = useStore((s) => s.plugins, appStore);
  const now = useNow(1000);
  const [error, setError] = useState<string | null>(null);
  const [auto, setAuto] = useState<{ revision: string; lasts: ApproveFor } | null>(null);
  const job = compute.view?.jobs.find((j) => j.id === request.job) ?? null;
  const ids = (request.plugins ?? []).map((p) => p.id);
  const who = whoAsks(ids, (id) => pluginName(plugins, id));
  // The first plugin's tile stands for those who ask; a request of no plugin is Tovrin's own.
  const first = ids.length > 0 ? pluginTile(plugins, ids[0]!) : null;
  const line = request.why || (job ? jobTitle(job) : 'A cloud job');
  const ahead = request.approveBy > now;
  const left = ahead ? timeLeft(request.approveBy, now) : null;
  const spaceKey = request.local || request.space;
  const revision = compute.view?.approvalRevisions?.[request.space] ?? compute.view?.approvalRevisions?.[spaceKey];
  const chip = checkChip(request.check);
  const run = (key: string, op: () => Promise<unknown>) => {
    setError(null);
    computeStore
      .runAction(key, op)
      .then(() => onDone?.())
      .catch((e) => setError(errorMessage(e)));
  };
  const label = APPROVE_FOR.find((d) => d.id === auto?.lasts)?.label;
  return (
    <RequestCard
      id={anchor}
      label={`${who}: ${line}`}
      tile={first ? <SettingsGlyph name={first.name} icon={first.icon ?? undefined} tile={40} /> : <span className="st-glyph t40 ui-request-tovrin" aria-hidden="true" />}
      who={who}
      line={line}
      note={left}
      actions={
        <>
          <Button
            variant="ghost"
            disabled={busy !== null || revision === undefined}
            onClick={() => setAuto(auto ? null : { revision: revision ?? '', lasts: 'day' })}
          >
            Approve automatically
          </Button>
          <Button disabled={busy !== null} onClick={() => run(`deny:${request.reqId}`, () => endpoints.denyComputeRequest(request.reqId, {}))}>
            Deny
          </Button>
          <Button
            variant="primary"
            className="ui-request-primary"
            disabled={busy !== null}
            onClick={() => run(`approve:${request.reqId}`, () => endpoints.approveComputeRequest(request.reqId, {}))}
          >
            Approve
          </Button>
        </>
      }
      more={
        <>
          {auto ? (
            <div className="ui-request-auto" role="group" aria-label="Approve automatically">
              <dl className="ui-request-facts">
                <dt>Covers</dt>
                <dd>{ids.length > 0 ? `${request.name}: its notes and plugins' jobs` : `${request.name}: reading its notes`}</dd>
              </dl>
              <label className="ui-request-for">
                Approve for
                <select value={auto.lasts} onChange={(e) => setAuto({ ...auto, lasts: e.target.value as ApproveFor })}>
                  {APPROVE_FOR.map((d) => (
                    <option key={d.id} value={d.id}>
                      {d.label}
                    </option>
                  ))}
                </select>
              </label>
              <Button
                variant="primary"
                disabled={busy !== null}
                onClick={() =>
                  run(`approve:${request.reqId}`, () =>
                    endpoints.putComputeApproval(spaceKey, { lasts: auto.lasts, expected: auto.revision, plugins: ids.length > 0, request: request.reqId }),
                  )
                }
              >
                {auto.lasts === 'always' ? 'Approve until revoked' : `Approve for ${label}`}
              </Button>
            </div>
          ) : null}
          {error ? (
            <p className="ui-request-error" role="alert">
              {error}
            </p>
          ) : null}
        </>
      }
    >
      <dl className="ui-request-facts" aria-label="What approving gives">
        <dt>Space</dt>
        <dd>{request.name}</dd>
        <dt>Gives</dt>
        <dd>This run's keys, to this container only</dd>
        {chip ? (
          <>
            <dt>Container</dt>
            <dd>
              <span className="ui-chip" data-tone={chip.tone ?? undefined}>
                {chip.label}
              </span>
            </dd>
          </>
        ) : null}
        {(request.plugins ?? []).map((p) => (
          <div key={p.id} className="ui-request-plugin">
            <dt>{pluginName(plugins, p.id)}</dt>
            <dd>{pluginLine(p)}</dd>
          </div>
        ))}
        <dt>Waits</dt>
        <dd>{left ? `${left.replace(/ left$/, '')}, then it tries again later` : 'Out of time'}</dd>
      </dl>
    </RequestCard>
  );
}
