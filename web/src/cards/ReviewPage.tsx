// The flashcard review page: the render of the built-in flashcards half's review view. It shows the first due card,
// reveals its answer and grades it with the review rule.
import { useEffect, useState } from 'react';
import { Button, SegmentedControl, Tag } from '../shared/ui/controls';
import { PageLayout } from '../shared/ui/lists';
import type { RendererProps } from '../views/registry';
import { dayAfter, DEFAULT_INTERVAL, nextInterval, review, reviewSpec, type Grade } from './reviewScheduler';
import './cards.css';

type Priority = 'high' | 'normal' | 'low';
const PRIORITIES: readonly { id: Priority; label: string }[] = [
  { id: 'high', label: 'high' },
  { id: 'normal', label: 'normal' },
  { id: 'low', label: 'low' },
];

const GRADES: readonly { grade: Grade; label: string; hint: string }[] = [
  { grade: 'again', label: 'Again', hint: "Didn't recall it: see it tomorrow" },
  { grade: 'hard', label: 'Hard', hint: 'Recalled with effort' },
  { grade: 'good', label: 'Good', hint: 'Recalled it' },
  { grade: 'easy', label: 'Easy', hint: 'Knew it cold: see it much later' },
];

interface Row {
  id: string;
  fields: Record<string, { value?: unknown } | undefined>;
}

const value = (row: Row, name: string): unknown => row.fields[name]?.value ?? null;
const numberOr = (v: unknown, fallback: number | null) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');
const titleOf = (v: unknown) => {
  const t = (v as { title?: unknown } | null)?.title;
  return typeof t === 'string' ? t : '';
};

export function ReviewPage({ spec, model, op, setSpec, openBlock }: RendererProps) {
  const today = dayAfter(new Date(), 0);
  const params = (spec as { params?: { today?: unknown } }).params;
  useEffect(() => {
    if (params?.today !== today) setSpec(reviewSpec(today));
  }, [params?.today, today, setSpec]);

  const m = (model ?? {}) as { rows?: Row[]; matched?: number; total?: number };
  const rows = Array.isArray(m.rows) ? m.rows : [];
  const card = rows[0] ?? null;
  const [shown, setShown] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (name: string, args: Record<string, unknown>) => {
    setBusy(true);
    try {
      await op(name, args);
    } finally {
      setBusy(false);
    }
  };

  const matched = m.matched ?? rows.length;
  const total = m.total ?? rows.length;
  const head = (
    <p className="review-count">{`${matched} due today · ${total} cards`}</p>
  );
  if (!card) {
    return (
      <PageLayout title="Review" className="review-page">
        {head}
        <div className="review-empty">
          <h2>Nothing due</h2>
          <p>
            {total > 0
              ? "You're through today's cards."
              : 'No flashcards yet. Notes worth remembering become cards as the AI reads them.'}
          </p>
        </div>
      </PageLayout>
    );
  }

  const schedule = {
    interval: numberOr(value(card, 'interval'), null),
    ease: numberOr(value(card, 'ease'), null),
    reviews: numberOr(value(card, 'reviews'), null),
  };
  const reviews = schedule.reviews ?? 0;
  const priority = (['high', 'normal', 'low'] as const).find((p) => p === value(card, 'priority')) ?? 'normal';
  const front = textOf(value(card, 'front')) || textOf(value(card, 'answer')).split('\n')[0];
  const topics = (Array.isArray(value(card, 'topics')) ? (value(card, 'topics') as unknown[]) : []).map(titleOf).filter(Boolean).slice(0, 4);
  const note = titleOf(value(card, 'note'));
  const open = shown === card.id;

  return (
    <PageLayout title="Review" className="review-page">
      {head}
      <div className="review-card">
        <div className="review-meta">
          <SegmentedControl
            label="Priority"
            value={priority}
            options={PRIORITIES}
            onChange={(p) => void run('setField', { instanceId: card.id, field: 'priority', value: p })}
          />
          <span className="review-schedule">
            {reviews > 0 ? `reviewed ${reviews}× · every ${schedule.interval ?? DEFAULT_INTERVAL} d` : 'new'}
          </span>
          <Button
            variant="ghost"
            title="Not a card: never show it again"
            disabled={busy}
            onClick={() => void run('removeInstance', { instanceId: card.id })}
          >
            {' Dismiss'}
          </Button>
        </div>
        <p className="review-question">{front}</p>
        {topics.length > 0 ? (
          <div className="review-topics">
            {topics.map((t) => (
              <Tag key={t}>{t}</Tag>
            ))}
          </div>
        ) : null}
        {open ? (
          <>
            <p className="review-answer">{textOf(value(card, 'answer'))}</p>
            <Button variant="link" onClick={() => openBlock(card.id)}>
              {note ? `Open the note in “${note}”` : 'Open the note'}
            </Button>
            <div className="review-grades">
              {GRADES.map(({ grade, label, hint }) => {
                const days = nextInterval(schedule, grade).interval;
                return (
                  <Button
                    key={grade}
                    variant={grade === 'good' ? 'primary' : 'secondary'}
                    title={`${hint} (next in ${days} d)`}
                    disabled={busy}
                    onClick={() =>
                      void run('setFields', { instanceId: card.id, values: review(schedule, grade, new Date()) }).then(() =>
                        setShown(null),
                      )
                    }
                  >
                    {`${label} ${days}d`}
                  </Button>
                );
              })}
            </div>
          </>
        ) : (
          <Button variant="primary" disabled={busy} onClick={() => setShown(card.id)}>
            Show answer
          </Button>
        )}
      </div>
    </PageLayout>
  );
}
