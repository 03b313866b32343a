// The fact tags under a paragraph: one small tag per fact worth showing, which opens the paragraph's details.
import { useEffect } from 'react';
import { Tag } from '../shared/ui/controls';
import type { AppStore } from '../store/appStore';
import type { LineSlotProps } from '../editor/slots';
import { useSelect } from '../editor/useSelect';
import { CoachSlot } from '../coach/CoachSlot';
import {
  attributeLabel,
  displayText,
  firstLine,
  glyphKind,
  isYours,
  tagSettings,
  tagTitle,
  taggedFacts,
  valueText,
  whoText,
  type AttributeDef,
  type Fact,
  type TagSetting,
} from '../lib/factDisplay';
import { GlyphIcon, KindIcon } from './GlyphIcon';
import './facts.css';

interface TagView {
  id: string;
  yours: boolean;
  title: string;
  kind: string;
  /** The glyph a tag setting names ('' when it names none); null without a setting (the kind's icon shows). */
  glyph: string | null;
  text: string;
}

// The tag settings follow the plugin listing, which changes rarely: each listing's map is built once.
const settingsOf = new WeakMap<object, Map<string, TagSetting>>();
const NO_SETTINGS = new Map<string, TagSetting>();

export function tagSettingsOf(store: AppStore): ReadonlyMap<string, TagSetting> {
  const listing = store.plugins;
  if (!listing) return NO_SETTINGS;
  let map = settingsOf.get(listing);
  if (!map) {
    map = tagSettings(Array.isArray(listing.plugins) ? listing.plugins : []);
    settingsOf.set(listing, map);
  }
  return map;
}

export function valueContext(store: AppStore) {
  return {
    blockLine: (id: string) => {
      const block = store.blocks.get(id);
      return block ? firstLine(block.text) : undefined;
    },
    year: new Date().getFullYear(),
  };
}

/** What a paragraph's tags were last read from, with the blocks their values named, and what they showed. */
interface TagsRead {
  inputs: readonly unknown[];
  blocks: [string, unknown][];
  view: string;
}

// Per list of facts (each paragraph has its own), the last reading: every change of the store asks every drawn
// paragraph for its tags, and the same inputs show the same tags.
const lastRead = new WeakMap<object, TagsRead>();

/** What the tags of a paragraph show, as one text so that a line re-renders only when its tags change. */
function tagsView(s: AppStore, blockId: string): string {
  const facts = s.index.facts.get(blockId) as unknown as Fact[] | undefined;
  if (!facts || facts.length === 0) return '';
  const attributes = s.index.attributes as unknown as ReadonlyMap<string, AttributeDef>;
  const settings = tagSettingsOf(s);
  const writers = s.derived.writers as Record<string, unknown> | undefined;
  const inspected = s.selectedId === blockId && s.detailsShown();
  const year = new Date().getFullYear();
  const inputs = [attributes, settings, s.typeFields, writers, inspected, year];
  const last = lastRead.get(facts);
  if (last && last.inputs.every((x, i) => x === inputs[i]) && last.blocks.every(([id, b]) => s.blocks.get(id) === b)) {
    return last.view;
  }
  const blocks: [string, unknown][] = [];
  const ctx = {
    blockLine: (id: string) => {
      const block = s.blocks.get(id);
      blocks.push([id, block]);
      return block ? firstLine(block.text) : undefined;
    },
    year,
  };
  const shown = taggedFacts(facts, { attributes, settings, typeFields: s.typeFields });
  const views: TagView[] = shown.map((fact) => {
    const attr = attributes.get(fact.attribute)!;
    const setting = settings.get(fact.attribute);
    const label = setting?.label ?? attributeLabel(attr);
    let text: string;
    if (setting) text = attr.valueType === 'bool' ? label : `${label}: ${valueText(attr, fact, ctx)}`;
    else text = displayText(attr, fact, ctx);
    return {
      id: fact.id,
      yours: isYours(fact.source),
      title: tagTitle(label, fact, whoText(fact.source, writers)),
      kind: setting ? (attr.valueType === 'date' ? 'date' : 'plain') : glyphKind(attr),
      glyph: setting ? (setting.icon ?? '') : null,
      text,
    };
  });
  const view = shown.length === 0 ? '' : JSON.stringify({ inspected, views });
  lastRead.set(facts, { inputs, blocks, view });
  return view;
}

export function FactTags({ store, block }: LineSlotProps) {
  const id = block.id;
  const view = useSelect(store, (s) => tagsView(s, id));
  useEffect(() => {
    if (view !== '') store.loadFactTypes();
  }, [store, view]);
  if (view === '') return null;
  const { inspected, views } = JSON.parse(view) as { inspected: boolean; views: TagView[] };
  return (
    <div className="fact-tags" data-facts="" data-fact-box="">
      {views.map((t) => (
        <Tag
          key={t.id}
          className="fact-tag"
          tone={t.yours ? 'yours' : 'found'}
          selected={inspected}
          title={t.title}
          data-coach="fact"
          data-kind={t.kind}
          onMouseDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            store.openAbout(id);
          }}
        >
          {t.glyph !== null ? <GlyphIcon name={t.glyph} size={12} /> : <KindIcon kind={t.kind as never} />}
          <span className="fact-tag-text">{t.text}</span>
        </Tag>
      ))}
      <CoachSlot name={`fact:${id}`} />
    </div>
  );
}
