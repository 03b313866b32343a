// The facts of a paragraph or thing: the fact rows, what it counts as, its links and references, what points at it,
// the AI's summary, its files and the earlier answers. Read when shown and again at every history tick.
import { useRef, type ReactNode } from 'react';
import { Button, FilesInput, Tag } from '../shared/ui/controls';
import { Skeleton } from '../shared/ui/lists';
import { percentText, truncate } from '../lib/format';
import type { AppStore } from '../store/appStore';
import { useStore } from '../store/useStore';
import { useTickData } from '../data/useTickData';
import {
  attributeLabel,
  firstLine,
  valueText,
  whoText,
  type Anchor,
  type AttributeDef,
  type Fact,
} from '../lib/factDisplay';
import { tagSettingsOf, valueContext } from '../facts/FactTags';
import { gistOrText } from '../history/names';
import { earlierAnswer, splitFacts, thingName } from './detailsLogic';
import { FactRow } from './FactRow';

export interface FactsAnswer {
  facts: Fact[];
  types: { id: string; label: string }[];
  replaced: { id: string; attribute: string; value: unknown; source: string; endedAt: number }[];
  incoming: { id: string; entity: string; attribute: string; source: string; anchor?: Anchor | null }[];
  writers: Record<string, string>;
}

const EDGE_WORDS: Record<string, [string, string]> = {
  elaborates: ['Elaborates on', 'Elaborated by'],
  supports: ['Supports', 'Supported by'],
  contradicts: ['Contradicts', 'Contradicted by'],
  answers: ['Answers', 'Answered by'],
  revises: ['Revises', 'Revised by'],
};

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function BlockLink({ store, id }: { store: AppStore; id: string }) {
  const text = gistOrText(store, id);
  if (text === null) return null;
  return (
    <Button variant="link" className="detail-link" title="Show it in its note" onClick={() => store.jump(id)}>
      {truncate(text, 120)}
    </Button>
  );
}

function ThingLink({ store, id }: { store: AppStore; id: string }) {
  const block = store.blocks.get(id);
  const concept = store.index.concepts.get(id) as { label?: unknown } | undefined;
  const name = thingName(id, {
    line: block ? firstLine(block.text) : null,
    concept: typeof concept?.label === 'string' ? concept.label : null,
  });
  return (
    <Button variant="link" className="detail-link" onClick={() => store.openThing(id)}>
      {name}
    </Button>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="detail-section">
      <h3 className="detail-heading">{title}</h3>
      {children}
    </section>
  );
}

export function FactsList({ store, id, kind }: { store: AppStore; id: string; kind: 'block' | 'entity' }) {
  useStore((s) => s.version, store);
  const { data } = useTickData(store, () => store.readFacts(id) as Promise<FactsAnswer>, [store, id]);
  const files = useRef<HTMLInputElement>(null);
  if (data === null) return <Skeleton count={3} />;

  const attributes = store.index.attributes as unknown as ReadonlyMap<string, AttributeDef>;
  const facts = list<Fact>(data.facts);
  const types = list<FactsAnswer['types'][number]>(data.types);
  const replaced = list<FactsAnswer['replaced'][number]>(data.replaced);
  const incoming = list<FactsAnswer['incoming'][number]>(data.incoming);
  const writers = data.writers && typeof data.writers === 'object' ? data.writers : {};
  const derivedWriters = store.derived.writers as Record<string, unknown> | undefined;
  const who = (source: string) => whoText(source, writers, derivedWriters);
  const { shown, relations } = splitFacts(facts, attributes, tagSettingsOf(store));
  const ctx = valueContext(store);
  const block = kind === 'block';
  const plugins = list<{ id?: unknown; name?: unknown }>(store.plugins?.plugins);
  const pluginNamed = (name: string) => {
    const p = plugins.find((x) => x.name === name && typeof x.id === 'string');
    return p ? { id: p.id as string, name } : null;
  };

  const concepts = block ? list<{ id: string; label?: unknown }>(store.index.conceptsOf.get(id)) : [];
  const edgesOut = block ? list<Record<string, unknown>>(store.index.edgesFrom.get(id)) : [];
  const edgesIn = block ? list<Record<string, unknown>>(store.index.edgesTo.get(id)) : [];
  const spans = block ? list<Record<string, unknown>>(store.index.spans.get(id)) : [];
  const spansIn = block ? list<Record<string, unknown>>(store.index.spansTo.get(id)) : [];
  const references = relations.filter((f) => f.attribute !== 'core/concept');
  const gist = block ? (store.index.ai.get(id) as { gist?: unknown } | undefined)?.gist : undefined;
  const fileCount = block ? store.filesOf(id).length : 0;
  const related =
    concepts.length + edgesOut.length + edgesIn.length + spans.length + spansIn.length + incoming.length + references.length + fileCount > 0 ||
    (typeof gist === 'string' && gist !== '');
  const heading = types.length > 0 || replaced.length > 0 || related;
  const waiting = block && store.index.pending.has(id) && !!store.derived.status?.claude;
  const gather = store.isPluginEnabled('core.gather');

  return (
    <div className="detail-facts-list">
      <section className="detail-facts">
        {heading ? <h3 className="detail-heading">Facts</h3> : null}
        {shown.length === 0 ? (
          <p className="detail-none">{waiting ? 'Not read yet' : 'Nothing known yet'}</p>
        ) : (
          shown.map((fact) => (
            <FactRow
              key={fact.id}
              store={store}
              fact={fact}
              attr={attributes.get(fact.attribute)!}
              who={who(fact.source)}
              plugin={pluginNamed(who(fact.source))}
            />
          ))
        )}
      </section>
      {types.length > 0 ? (
        <Section title="Counts as">
          <div className="detail-tags">
            {types.map((t) => (
              <Tag key={t.id} title={`Every ${t.label}, as a table`} onClick={() => store.go({ name: 'lens', type: `type:${t.id}` })}>
                {t.label}
              </Tag>
            ))}
          </div>
        </Section>
      ) : null}
      {concepts.length > 0 ? (
        <Section title="About">
          <div className="detail-tags">
            {concepts.map((c) => {
              const label = typeof c.label === 'string' ? c.label : c.id;
              return gather ? (
                <Tag key={c.id} title={`Gather your notes about ${label}`} onClick={() => store.openCompose(label, c.id)}>
                  {label}
                </Tag>
              ) : (
                <Tag key={c.id}>{label}</Tag>
              );
            })}
          </div>
        </Section>
      ) : null}
      {edgesOut.length + edgesIn.length + references.length > 0 ? (
        <Section title="Links">
          <ul className="detail-rel">
            {[...edgesOut.map((e) => [e, 0] as const), ...edgesIn.map((e) => [e, 1] as const)].map(([e, dir], i) => {
              const other = String(dir === 0 ? e.dst_block : e.src_block);
              const words = EDGE_WORDS[String(e.type)]?.[dir] ?? String(e.type);
              return (
                <li key={`e${i}`}>
                  {`${words} · ${percentText(typeof e.confidence === 'number' ? e.confidence : null)} · Tovrin `}
                  <BlockLink store={store} id={other} />
                </li>
              );
            })}
            {references.map((f) => (
              <li key={f.id}>
                {`${attributes.has(f.attribute) ? attributeLabel(attributes.get(f.attribute)!) : 'Links to'} · ${who(f.source)} `}
                <ThingLink store={store} id={f.ref ?? String(f.value)} />
              </li>
            ))}
          </ul>
        </Section>
      ) : null}
      {spans.length > 0 ? (
        <Section title="References">
          <ul className="detail-rel">
            {spans.map((s, i) => {
              const linked = s.status === 'linked' && typeof s.target_id === 'string';
              const candidates = list<unknown>(s.candidates);
              const sure = linked && !s.decided && typeof s.confidence === 'number' ? ` · ${percentText(s.confidence)}` : '';
              return (
                <li key={String(s.id ?? i)}>
                  {`“${String(s.quote ?? '')}” · ${String(s.status ?? '')}${sure} `}
                  {linked ? <BlockLink store={store} id={s.target_id as string} /> : null}
                  {linked ? (
                    <Button variant="ghost" onClick={() => void store.decideSpan(String(s.id), 'reject', null)}>
                      Wrong note
                    </Button>
                  ) : (
                    <Button variant="ghost" onClick={() => store.toggleSpan(String(s.id))}>
                      {candidates.length > 0 ? 'Choose…' : 'Details'}
                    </Button>
                  )}
                </li>
              );
            })}
          </ul>
        </Section>
      ) : null}
      {spansIn.length + incoming.length > 0 ? (
        <Section title="Pointing here">
          <ul className="detail-rel">
            {spansIn.map((s, i) => (
              <li key={`s${i}`}>
                {`“${String(s.quote ?? '')}” `}
                <BlockLink store={store} id={String(s.block_id)} />
              </li>
            ))}
            {incoming.map((f) => (
              <li key={f.id}>
                {`${attributes.has(f.attribute) ? attributeLabel(attributes.get(f.attribute)!) : 'Links here'} · ${who(f.source)} `}
                <ThingLink store={store} id={f.entity} />
              </li>
            ))}
          </ul>
        </Section>
      ) : null}
      {typeof gist === 'string' && gist !== '' ? (
        <Section title="Tovrin's summary">
          <p className="detail-gist">{gist}</p>
        </Section>
      ) : null}
      {block ? (
        <section className="detail-section detail-files">
          {fileCount > 0 ? <h3 className="detail-heading">Files</h3> : null}
          <Button variant="ghost" onClick={() => files.current?.click()}>
            {fileCount > 0 ? `${fileCount} attached · add more` : 'Attach files…'}
          </Button>
          <FilesInput ref={files} multiple onFiles={(chosen) => void store.attachFiles(id, chosen)} />
        </section>
      ) : null}
      {replaced.length > 0 ? (
        <Section title="Earlier answers">
          <ul className="detail-rel detail-earlier">
            {replaced.map((r) => {
              const attr = attributes.get(r.attribute);
              const value = attr ? valueText(attr, { value: r.value, ref: null }, ctx) : JSON.stringify(r.value);
              return <li key={r.id}>{earlierAnswer(attr ? attributeLabel(attr) : null, value, who(r.source), r.endedAt)}</li>;
            })}
          </ul>
        </Section>
      ) : null}
    </div>
  );
}

