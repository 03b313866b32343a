import type { DerivedData } from '../../api/types';

type Row<K extends keyof DerivedData> = DerivedData[K] extends (infer R)[] ? R : never;

export interface DerivedIndex {
  ai: Map<string, Row<'ai'>>;
  spans: Map<string, Row<'spans'>[]>;
  spansTo: Map<string, Row<'spans'>[]>;
  edgesFrom: Map<string, Row<'edges'>[]>;
  edgesTo: Map<string, Row<'edges'>[]>;
  concepts: Map<string, Row<'concepts'>>;
  conceptsOf: Map<string, Row<'concepts'>[]>;
  pending: Set<string>;
  facts: Map<string, Row<'facts'>[]>;
  attributes: Map<string, Row<'attributes'>>;
}

export function emptyDerived(): DerivedData {
  return {
    ai: [],
    spans: [],
    edges: [],
    concepts: [],
    members: [],
    pending: [],
    facts: [],
    attributes: [],
    extracting: 0,
    status: { claude: null, decider: null, embedder: null, lastError: null, working: false },
  };
}

function push<K, V>(map: Map<K, V[]>, key: K, value: V) {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

const list = <T>(value: T[] | undefined | null): T[] => (Array.isArray(value) ? value : []);

export function buildIndex(data: DerivedData): DerivedIndex {
  const index: DerivedIndex = {
    ai: new Map(),
    spans: new Map(),
    spansTo: new Map(),
    edgesFrom: new Map(),
    edgesTo: new Map(),
    concepts: new Map(),
    conceptsOf: new Map(),
    pending: new Set(),
    facts: new Map(),
    attributes: new Map(),
  };
  for (const row of list(data.ai)) index.ai.set(row.block_id, row);
  for (const span of list(data.spans)) {
    push(index.spans, span.block_id, span);
    if (span.target_id) push(index.spansTo, span.target_id, span);
  }
  for (const spans of index.spans.values()) spans.sort((a, b) => a.start - b.start);
  for (const edge of list(data.edges)) {
    push(index.edgesFrom, edge.src_block, edge);
    push(index.edgesTo, edge.dst_block, edge);
  }
  for (const concept of list(data.concepts)) index.concepts.set(concept.id, concept);
  for (const member of list(data.members)) {
    const concept = index.concepts.get(member.concept_id);
    if (concept) push(index.conceptsOf, member.block_id, concept);
  }
  for (const p of list(data.pending)) index.pending.add(typeof p === 'string' ? p : p.block_id);
  for (const fact of list(data.facts)) push(index.facts, fact.entity, fact);
  for (const attribute of list(data.attributes)) index.attributes.set(attribute.ident, attribute);
  return index;
}
