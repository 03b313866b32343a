// The link spans drawn inside a paragraph line and the panel in which the person settles a suggestion.
import { useLayoutEffect, useRef } from 'react';
import type { AppStore } from '../store/appStore';
import type { Block } from '../api/types';
import { registerEditorSlots, useSelect, type LineSlotProps } from '../editor';
import { Button } from '../shared/ui';
import { percentText, shortDate, truncate } from '../lib/format';
import { asSpan, placeSpans, spanTitle, type LinkSpan } from './spanLogic';
import './links.css';

function spansOf(store: AppStore, blockId: string): LinkSpan[] {
  return (store.index.spans.get(blockId) ?? []).map((row) => asSpan(row)).filter((s): s is LinkSpan => s !== null);
}

/** What the page shows of a block elsewhere: its AI gist, else its text. */
function gistOf(store: AppStore, block: Block): string {
  const gist = store.index.ai.get(block.id)?.gist;
  return typeof gist === 'string' && gist !== '' ? gist : block.text;
}

function SpanText({ store, block }: LineSlotProps) {
  // Drawn on every line of a note: a line without spans draws its text alone and is left alone by other changes;
  // one with spans also reads the open span and the targets' texts, and follows every change.
  const spans = useSelect(store, (s) => {
    const rows = s.index.spans.get(block.id);
    return rows ? [rows, s.getVersion()] : [rows];
  })[0];
  const openId = spans ? store.openSpanId : null;
  const pieces = placeSpans(block.text, spansOf(store, block.id));
  return (
    <>
      {pieces.map((piece, i) => {
        const span = piece.span;
        if (!span) return piece.text;
        const target = span.target_id ? store.blocks.get(span.target_id) : undefined;
        const linked = span.status === 'linked' && target !== undefined;
        return (
          <span
            key={i}
            className={`ref ${span.status}`}
            data-span={span.id}
            role="button"
            tabIndex={0}
            aria-expanded={linked ? undefined : openId === span.id}
            title={spanTitle(span, target ? gistOf(store, target) : null)}
            onClick={() => {
              if (linked) store.jump(target.id);
              else if (span.status !== 'linked') store.toggleSpan(span.id);
            }}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' && e.key !== ' ') return;
              e.preventDefault();
              e.currentTarget.click();
            }}
          >
            {piece.text}
          </span>
        );
      })}
    </>
  );
}

function SpanPanel({ store, block }: LineSlotProps) {
  // Closed on every line but one at most: only an open panel follows every change.
  const openId = useSelect(store, (s) => [s.openSpanId, s.openSpanId === null ? 0 : s.getVersion()])[0];
  const span = openId ? spansOf(store, block.id).find((s) => s.id === openId) : undefined;
  const panel = useRef<HTMLDivElement>(null);
  const shownId = span?.id ?? null;
  // Opened under a line near the bottom of the view (the last line of a note), the panel is scrolled into view.
  useLayoutEffect(() => {
    if (shownId !== null) panel.current?.scrollIntoView?.({ block: 'nearest' });
  }, [shownId]);
  if (!span) return null;
  const candidates = span.candidates
    .map((c) => ({ ...c, block: store.blocks.get(c.block_id) }))
    .filter((c): c is typeof c & { block: Block } => c.block !== undefined);
  const decide = (action: 'accept' | 'reject', targetId: string | null) => {
    store.decideSpan(span.id, action, targetId).catch((e: unknown) => store.toast(e instanceof Error ? e.message : String(e), 'error'));
  };
  return (
    <div ref={panel} className="span-panel" role="group" aria-label="Link suggestion" onClick={(e) => e.stopPropagation()}>
      <div className="span-head">
        “{span.quote}” — {span.candidates.length > 0 ? 'which note did you mean?' : 'no matching note found yet.'}
      </div>
      {candidates.map((c) => (
        <div key={c.block_id} className="span-row">
          <span className="span-text">{truncate(gistOf(store, c.block), 180)}</span>
          <span className="span-meta">
            {shortDate(c.block.created_at)} · {percentText(c.p)}
          </span>
          <Button variant="primary" onClick={() => decide('accept', c.block_id)}>
            Link
          </Button>
          <Button variant="ghost" onClick={() => store.jump(c.block_id)}>
            View
          </Button>
        </div>
      ))}
      <div className="span-foot">
        {span.candidates.length > 0 ? (
          <Button variant="ghost" onClick={() => decide('reject', null)}>
            None of these
          </Button>
        ) : null}
        <Button variant="ghost" onClick={() => store.toggleSpan(span.id)}>
          Close
        </Button>
      </div>
    </div>
  );
}

registerEditorSlots({ text: SpanText, spanPanel: SpanPanel });
