/**
 * Tovrin plugin contract, for a plugin in your plugins folder.
 *
 * Save this file beside your plugin's background.ts as tovrin-plugin.ts and import from it with
 *   import type { BackgroundPlugin } from "./tovrin-plugin";
 * Type-only imports disappear when Tovrin runs your plugin, so nothing in this file needs to exist at run time.
 * The developer guide: https://tovrin.app/docs/plugins
 */

/** A plugin: one default export from background.ts. */
export interface BackgroundPlugin {
  /** Reverse-DNS style, e.g. "you.reading-list". */
  id: string;
  name: string;
  version: string;
  /** One sentence, shown on the Plugins page. */
  description?: string;
  author?: string;
  /** Where its names live ("reading" for "reading/Book" and "reading/status"); defaults to the id. */
  namespace?: string;
  /** The facts it records; prefer core ones where they fit (core/status, core/due) and declare them in `writes`. */
  attributes?: AttributeDef[];
  /** What its instances are and where each field comes from; shown as table, board and calendar. */
  types?: TypeDef[];
  /** Attributes outside its namespace that it writes, e.g. ["core/due"]; anything else outside it is refused. */
  writes?: string[];
  /** Jobs that react to what the person writes and record facts. */
  computations?: ComputationDef<any>[];
  /** Readers of attached files; only the full-trust kind may have them; the sandbox refuses them (read files with `ctx.files` instead). */
  extractors?: Extractor[];
  /** Bump when the meaning or shape of its attributes changes; adding attributes needs no bump. */
  schemaVersion?: number;
  /**
   * How each schema version got from the one before, in a closed set of operators. Tovrin checks the new declaration
   * against the last one it ran, refuses changes nothing explains, and tells every plugin and view that reads it what
   * changed. Additive changes need no entry.
   */
  migrations?: Migration[];
  /** An attribute of its own that means the same (exact) or nearly the same (close) as another, usually a core one; views of the core one then include it. */
  aligns?: Record<string, { with: string; match?: 'exact' | 'close' }>;
  /**
   * What it asks for, shown in plain words before it is turned on; the grant given is what Tovrin enforces. A
   * tovrin.json beside background.ts says the same and wins. Without either it reads every note and sends nothing.
   */
  asks?: Asks;
  /** Part of `Asks`, asked for later, in context. */
  optional?: Partial<Asks>;
  /** Development only: localhost and test hosts, over http too; a store package cannot have these. */
  dev?: { net?: string[] };
}

/** Read wide or send out, not both: a plugin with `net` reads only the notes it needs. */
export interface Asks {
  /**
   * Every note; the notes the person picks; a query; the blocks one plugin made; or nothing (its buttons act on the
   * paragraph tapped and its code reads no note).
   */
  read: { all: true; why?: string } | { picked: string } | { where: Condition } | { madeBy: string } | { none: true };
  /** Hosts it sends to over https, each with a reason; an empty list means nothing leaves, and must be written out. */
  net: { host: string; why: string }[];
  /**
   * A secret bound to one host that `net` lists; the person picks a key from their Keys and Tovrin fills it into that
   * host's requests (`header`, e.g. "Authorization: Bearer {secret}"); the plugin names it in `ctx.net.fetch` and
   * never sees it.
   */
  secrets?: { name: string; host: string; header: string; why: string }[];
  /** Files attached to the notes it reads, or only files the person hands it. */
  files?: 'picked' | 'attached';
  /** Model calls, capped per day across all its computations. */
  ai?: { callsPerDay: number };
  /** Suggestions it posts, per day, and where they show. */
  suggest?: { perDay: number; places: ('margin' | 'today' | 'notify')[] };
  /** To execute an approved invocation in Tovrin Compute; a device observes new events. */
  cloud?: { why: string };
  /** To buy, send or post for the person; shown on the install sheet; not grantable yet, so refused. */
  act?: { kinds: ('buy' | 'send' | 'post')[]; why: string };
}

/** The manifest file tovrin.json beside background.ts, read before any of the plugin's code runs. Its `asks` win over the ones in the default export; unknown keys under `contributes` are refused. */
export interface TovrinManifest {
  /** The same id as the default export's. */
  id: string;
  /** As the Plugins page and the install sheet show it. */
  name?: string;
  /** For people, e.g. "1.2.0"; Tovrin compares `schemaVersion` and each computation's version, not this. */
  version?: string;
  /** One line, at most 100 characters. */
  summary?: string;
  description?: string;
  author?: string;
  icon?: string;
  /** `api`: the host API's major version built for (0 today); another is refused at load. */
  engines?: { tovrin?: string; api?: number };
  /** Where it may run: the person's devices, Tovrin Compute. */
  runs?: ('device' | 'compute')[];
  /**
   * Generated from the sandboxed artifact by the store builder so that other devices can observe its events: per
   * computation `id`, `version`, `on`, `onPluginBlocks`, `interest`, `every`, `debounceMs`, `maxWaitMs`, plus
   * `reads`, `writes` and `hasKeys`.
   */
  eventSubscriptions?: {
    id: string;
    version: number;
    on?: string[];
    onPluginBlocks?: string[];
    interest?: string;
    every?: number;
    debounceMs?: number;
    maxWaitMs?: number;
    reads?: string[];
    writes?: string[];
    hasKeys?: boolean;
  }[];
  /** The contribution points; Tovrin draws each one; the plugin ships no UI code. */
  contributes?: {
    mention?: MentionEntry;
    computations?: ComputationEntry[];
    blockActions?: BlockActionEntry[];
    blockTags?: BlockTagEntry[];
    views?: ViewEntry[];
  };
  /** As in `BackgroundPlugin`; the manifest's `asks` win. */
  asks?: Asks;
  optional?: Partial<Asks>;
  dev?: { net?: string[] };
  /** "full": the desktop-only unsandboxed kind, approved explicitly; anything else runs in the sandbox. */
  trust?: 'sandbox' | 'full';
  /** It can hold the agent slot, and so may propose plugins. */
  agent?: boolean;
}

/** A plugin that takes questions from the paragraph editor. */
export interface MentionEntry {
  /** The interactive computation that receives the addressed paragraph. */
  run: string;
  /** Include up to eight matching paragraphs inside the existing read grant. */
  search?: boolean;
}

/** One computation as the manifest describes it. */
export interface ComputationEntry {
  /** A computation the code has. */
  id: string;
  /** What it does in a few words, up to 40 characters, for the sheet a person approves. */
  label?: string;
  /** Where it may write its own blocks. */
  blocks?: ('under' | 'home')[];
  /** Hosts, from `asks.net` or `dev.net`. */
  net?: string[];
  kind?: 'shared' | 'index' | 'effect' | 'interactive';
  /** Model uses. */
  uses?: (ModelUse | { use: ModelUse; structured?: boolean; minContext?: number })[];
  runsOn?: 'any' | 'computer' | 'not-phone';
  deterministic?: boolean;
}

/** An icon name Tovrin draws (lucide's name). */
export type Glyph =
  | 'archive'
  | 'bell'
  | 'bookmark'
  | 'bookmark-check'
  | 'calendar-days'
  | 'check'
  | 'circle-check'
  | 'clock'
  | 'eye'
  | 'eye-off'
  | 'flag'
  | 'heart'
  | 'inbox'
  | 'layout-list'
  | 'lightbulb'
  | 'list'
  | 'minus'
  | 'newspaper'
  | 'pin'
  | 'plus'
  | 'quote'
  | 'rss'
  | 'sparkles'
  | 'star'
  | 'tag'
  | 'thumbs-down'
  | 'thumbs-up'
  | 'x';

/**
 * A button in a paragraph's action tray (its line, the keyboard's bar, Details and its menu). Exactly one of `set`
 * and `run`; at most 8, and at most three of every plugin's show on a paragraph's line.
 */
export interface BlockActionEntry {
  /** Lower case, unique among the plugin's buttons. */
  id: string;
  /** Its verb, at most 24 characters: "Bookmark". */
  label: string;
  icon: Glyph;
  /** While the paragraph carries the fact it sets: "Bookmarked". */
  activeLabel?: string;
  activeIcon?: Glyph;
  /**
   * Tovrin writes this fact of the plugin's on the paragraph (removing it when `toggle` is set and it is there), as
   * the plugin, on any device and offline: no code of the plugin runs. "$request" is the id of the request whose
   * results the paragraph is shown in (a view's input).
   */
  set?: { fact: string; value?: true | string | number; toggle?: true };
  /** The runner runs this interactive computation with the paragraph's id as its key. */
  run?: string;
  /** Show it only on paragraphs that carry a fact, don't, or are of a kind. */
  when?: { has?: string; hasNot?: string; type?: 'question' | 'claim' | 'observation' | 'idea' | 'source' | 'todo' };
}

/** How one of the plugin's facts shows under a paragraph. */
export interface BlockTagEntry {
  fact: string;
  label?: string;
  icon?: Glyph;
  /** "tag": a tag under the paragraph; "quiet": only in Details; "hidden": nowhere, a button's state shows it. */
  show: 'tag' | 'quiet' | 'hidden';
}

/** A view Tovrin draws over the plugin's facts, in Views and the sidebar, pinnable; no code of the plugin runs to show it. */
export interface ViewEntry {
  /** Lower case, unique among the plugin's views. */
  id: string;
  /** At most 24 characters. */
  label: string;
  icon: Glyph;
  /** The paragraphs that carry this fact of the plugin's (with this value, when given). */
  shows: { fact: string; value?: unknown };
  layout: 'list' | 'cards';
  /** By "written" or "changed" (the paragraph's), "added" (when the fact was set) or a fact of the plugin's; newest first by default. */
  order?: { by: 'written' | 'changed' | 'added' | string; dir: 'asc' | 'desc' };
  /** "day" (by the day of what it is ordered by) or a fact of the plugin's. */
  group?: 'day' | string;
  /** Its one line when it shows nothing, at most 60 characters. */
  empty?: string;
  /**
   * A field at its top; what is typed there is a request the runner carries out with `run` (an interactive
   * computation), its key the request's id and its text in the plugin's store under "asks/<request id>". The plugin
   * answers it with `shows.fact` values {for: the request id, score, reason} (both optional).
   */
  input?: { label: string; placeholder?: string; run: string };
}

export type ValueType = 'text' | 'number' | 'date' | 'bool' | 'ref' | 'enum' | 'json';

export interface AttributeDef {
  /** "<namespace>/<name>", e.g. "reading/status". */
  ident: string;
  valueType: ValueType;
  cardinality: 'one' | 'many';
  /** The plugin's id. */
  owner: string;
  label: string;
  doc?: string;
  /** How a value shows as a chip on the note, e.g. "due {value}", or "{label}" for a flag. */
  display?: string;
  /** The allowed values for "enum". */
  options?: string[];
}

/** What an instance is, as data. */
export interface TypeDef {
  /** "<namespace>/<Name>", capitalised: "reading/Book". */
  id: string;
  label?: string;
  /** Instances are blocks, or entities of a kind (things without a block of their own, like a person). */
  from: 'block' | { entity: string };
  /** Which blocks or entities are instances, e.g. {fact: "reading/book", is: true}. */
  where?: Condition;
  fields: Record<string, FieldDef>;
  /** The field that names an instance. */
  title?: string;
}

export type FieldDef =
  /** The person's words, the first line or all of it; edits to the field edit the note. */
  | { text: 'firstLine' | 'full' }
  /** The outline (the note it sits in, its parent, when it was written or changed) or an entity's label. */
  | { structure: 'note' | 'parent' | 'created' | 'updated' | 'label' }
  /** The fact that counts for an attribute (the person's first, then the most confident). */
  | { fact: string; default?: unknown }
  /** A fact pointing at an instance of another type. */
  | { ref: string; type: string }
  /** A field of the instance a reference points at, e.g. ["author", "name"]. */
  | { path: [string, string] }
  /** Instances of another type whose field `on` points at this one. */
  | { collect: string; on: string; where?: Condition }
  /** How many items another list field holds. */
  | { count: string }
  /** A block one of the plugin's computations keeps under the instance (`writeOwnBlock`), e.g. a question. */
  | { block: { by: string; slot: string }; else?: FieldDef };

export type Condition =
  | { all: Condition[] }
  | { any: Condition[] }
  | { not: Condition }
  /** The fact that counts has this value, one of these, or compares (dates and text in order); with no test: it exists. */
  | { fact: string; is?: Operand | boolean; in?: Operand[]; lt?: Operand; lte?: Operand; gt?: Operand; gte?: Operand }
  /** Is also an instance of another type. */
  | { type: string };

/** A literal text or number, or today give or take some days. */
export type Operand = string | number | { param: 'today'; days?: number };

export interface ComputationDef<I> {
  /** Unique, e.g. "reading.detect". */
  id: string;
  /** Bump when the logic changes: every key runs again once. */
  version: number;
  label?: string;
  /**
   * What wakes it: "block.created", "block.updated", "block.moved", "block.deleted", "block.files",
   * "fact.asserted:<attribute>", "fact.ended:<attribute>" (globs allowed: "fact.*:reading/*").
   */
  on?: string[];
  /** Fact events that wake it on blocks another plugin made too (otherwise it hears only about the person's writing); each names an attribute: ["fact.asserted:tasks/task"]. */
  onPluginBlocks?: string[];
  /** Or run on a schedule, every this many milliseconds (key "*"). */
  every?: number;
  /** Attribute idents, or "block.text" / "block.files". */
  reads?: string[];
  writes?: string[];
  /** Where it may write blocks of its own: "under" the note it works on and/or its plugin's "home". */
  blocks?: ('under' | 'home')[];
  /** Kinds of entity it may create with `ctx.host.ensureEntity` ("work", "person"). */
  creates?: string[];
  /** What it cares about, in a sentence ("notes that mention a book"); a model routes new notes to the computations they are for; omitted: it sees every event. */
  interest?: string;
  /** Wait this long after the last event for a key before running (bursts coalesce). */
  debounceMs?: number;
  /** But never wait longer than this after the first event. */
  maxWaitMs?: number;
  /** Keys per run. */
  batch?: number;
  /** Model calls allowed per day. */
  callsPerDay?: number;
  /** Model calls through `ctx.ai` are cached unless this says not to. */
  ai?: { cache: boolean };
  /** Hosts this computation may call with `ctx.net.fetch` (from the plugin's `asks.net`). */
  net?: string[];
  /**
   * "shared" (results from the notes; the default), "index" (kept on this device), "effect" (outside Tovrin: sending,
   * posting) or "interactive" (runs only when a person asks). A shared or index computation may only read from the
   * network (GET), never send.
   */
  kind?: 'shared' | 'index' | 'effect' | 'interactive';
  /** The models it needs: "write", "decide", "embed" (the space's profile names those), "transcribe", "see", "find-personal" (Tinfoil's, where the space's AI runs on it). */
  uses?: (ModelUse | { use: ModelUse; structured?: boolean; minContext?: number })[];
  /** "any" (default), "computer" (needs local programs or files) or "not-phone" (too heavy). */
  runsOn?: 'any' | 'computer' | 'not-phone';
  /** Plain code with no model: the same output everywhere. */
  deterministic?: boolean;
  /** Every key, for a full run when it is new or its version changes, e.g. all block ids. */
  keys?(ctx: KeysContext): string[];
  /** Gather a key's inputs (the key is usually a block id); null when there is nothing to do. */
  load(ctx: LoadContext, key: string): I | null;
  /** Do the work for a list of {key, input}, then write what was found inside `ctx.write`. */
  run(ctx: RunContext, items: { key: string; input: I }[]): void;
}

export interface KeysContext {
  host: PluginHost;
}

export interface LoadContext {
  /** Read another entity too: the key runs again when it changes. */
  depend(entityId: string): void;
  host: PluginHost;
}

export interface RunContext {
  /** Which computation is running. */
  computation: string;
  version: number;
  /** A memoized step (e.g. a model call): a retry with the same inputs reuses its result; must return JSON. */
  step<T>(name: string, fn: () => T): T;
  /**
   * One model call for several keys, memoized per key: `fn` gets only the keys not answered for their current inputs
   * and returns an answer per key (one it leaves out is null); the result maps every key to its answer or null.
   */
  stepEach<T>(name: string, keys: string[], fn: (todo: string[]) => Record<string, T>): Record<string, T | null>;
  /** Cached, budgeted and metered. */
  ai: Ai;
  /** Write one key's results; if the person changed its inputs meanwhile, nothing is written and it runs again; returns whether it wrote. */
  write(key: string, fn: () => void): boolean;
  host: PluginHost;
  net: {
    /**
     * HTTPS that Tovrin makes, to the hosts in `asks.net` and this computation's `net` only. Naming a secret makes
     * Tovrin fill in its header, unseen. Once a run has read a response (or a file) it cannot send anything more that
     * run; only an "effect" computation may send (POST, PUT…).
     */
    fetch(
      url: string,
      init?: { method?: string; headers?: Record<string, string>; body?: string | Uint8Array; secret?: string },
    ): { status: number; ok: boolean; headers: Record<string, string>; bytes(): Uint8Array; text(): string; json(): unknown };
  };
  files: {
    /** File metadata of the files it may read: attached to its notes with asks.files "attached", or handed to it with "picked". */
    granted(): FileMeta[];
    /** Bytes, in pieces of at most 4 MiB. */
    read(id: string, range?: { offset?: number; length?: number }): Uint8Array;
    text(id: string, range?: { offset?: number; length?: number }): string;
  };
  /** Post a suggestion (asks.suggest); returns its id, the same on every device. */
  suggest(s: {
    about: string[];
    because?: Anchor[];
    kind: string;
    title: string;
    actions?: { label: string; op: string; args?: unknown }[];
    place?: 'margin' | 'today' | 'notify';
    expires?: number;
  }): string;
  /** A block of its own written as it streams: shown at once, kept at `done` (inside `ctx.write`), gone at `cancel`. */
  streamOwnBlock(at: { slot: string; under: string }): { append(text: string): void; done(): string | null; cancel(): void };
  /** Only for the plugin in the agent slot: propose a plugin (a manifest and its source) that the person then sees and installs; returns an id. */
  propose?(manifest: TovrinManifest, source: string): string;
}

export type ModelUse = 'write' | 'decide' | 'embed' | 'transcribe' | 'see' | 'find-personal';

/**
 * Model calls, cached, metered and counted toward `asks.ai.callsPerDay`. Each is answered where the space's AI runs:
 * its own models, or Tinfoil's in their verified enclaves, never anywhere else. A call that cannot be answered here
 * throws an error whose `code` is an `AiUnavailableCode`.
 */
export interface Ai {
  available(): {
    /** A generative model is here (the name is kept from when Claude was the only one). */
    claude: boolean;
    decider: string | null;
    write: AiRoute | null;
    decide: AiRoute | null;
    embed: AiRoute | null;
    transcribe: AiRoute | null;
    see: AiRoute | null;
    findPersonal: AiRoute | null;
    /** For each null capability. */
    why: Record<string, { code: AiUnavailableCode; reason: string }>;
  };
  /**
   * A schema-checked answer; `schema` is a JSON Schema object. `images` are file ids from `files.granted`: at most 8
   * JPEG, PNG, GIF or WebP files, 3.75 MB each and 15 MB together, seen by the space's writer if it reads images,
   * else Tinfoil's gemma4-31b.
   */
  structured<T>(
    purpose: string,
    o: { schema: object; system?: string; input: string; maxTokens?: number; images?: string[]; subjects?: string[] },
  ): T;
  /** Questions about a state, answered as probabilities; `size` picks Tinfoil's decision model (medium by default); other deciders have one size. */
  decide(
    purpose: string,
    o: { state: string; questions: Record<string, Question>; size?: 'small' | 'medium' | 'large'; subjects?: string[] },
  ): Record<string, Answer>;
  /** nomic-embed-text vectors of 768 numbers, or cut to `dimensions`, unit length; at most 512 texts. */
  embed(
    purpose: string,
    o: { texts: string[]; dimensions?: 64 | 128 | 256 | 512 | 768; kind?: 'doc' | 'query'; subjects?: string[] },
  ): number[][];
  /** What is said in an audio file it may read, 25 MiB at most; `language` an ISO 639-1 code; reading it shuts the network for the run. */
  transcribe(
    purpose: string,
    o: { file: string; language?: string; subjects?: string[] },
  ): { text: string; language: string | null; segments?: { start: number; end: number; text: string }[] };
  /** Personal information in a text (person, email, phone, address, date, url, account-number, secret), with UTF-16 offsets. */
  findPersonal(
    purpose: string,
    o: { text: string; subjects?: string[] },
  ): { spans: { start: number; end: number; label: string; text: string }[] };
}

export interface AiRoute {
  provider: 'tovrin' | 'tinfoil' | 'claude' | 'openrouter' | 'local' | 'jev' | (string & {});
  model: string;
  privacy: 'device' | 'attested' | 'provider';
}

export type AiUnavailableCode = 'no-ai' | 'not-on-device' | 'not-on-provider' | 'not-on-phone' | 'too-large' | 'unsupported-file' | 'no-files';

export type Question = { type: 'noul'; instructions: string } | { type: 'choice'; instructions: string; criteria: Record<string, string> };

export type Answer =
  | { type: 'noul'; noul: number }
  | { type: 'choice'; choice: string; confidence: number; probabilities: Record<string, number> };

/** The notes and facts as a plugin outside the app reaches them; writes only inside `ctx.write`. */
export interface PluginHost {
  /** `madeBy` is the plugin that made it, kept after the person edits it, null for the person's. */
  block(id: string): {
    id: string;
    text: string;
    parent_id: string | null;
    created_at: number;
    updated_at: number;
    author: string;
    madeBy: string | null;
  } | null;
  /** Child ids. */
  children(id: string): string[];
  facts(entity: string, attribute?: string): Fact[];
  factsPointingAt(entity: string): Fact[];
  /** Every live block whose trimmed text has at least `minLength` characters (default 1). */
  blockIds(o?: { minLength?: number }): string[];
  /** Every live block the plugin made, including ones the person has edited since. */
  ownBlockIds(): string[];
  /** The newest live values of one attribute across every entity, newest first (default 100). */
  values(attribute: string, o?: { limit?: number }): { entity: string; value: unknown }[];
  /** Returns a fact id or null; `inputs` is what the value was computed from, kept on the fact. */
  setValue(entity: string, attribute: string, value: unknown, o?: { confidence?: number; anchor?: Anchor; inputs?: unknown }): string | null;
  /** Returns ids. */
  setValues(entity: string, attribute: string, values: { value: unknown; confidence?: number; anchor?: Anchor }[]): string[];
  entityId(scope: string, kind: string, key: string): string;
  /** True if made now; `from`: the block it was found in. */
  ensureEntity(id: string, kind: string, label: string, o?: { from?: string }): boolean;
  /** The plugin's own blocks; returns an id or null. */
  writeOwnBlock(o: { slot: string; under: string; text: string }): string | null;
  removeOwnBlock(o: { slot: string; under: string }): void;
  /** Whether an origin (a block's `author`) is the person. */
  isUserOrigin(origin: string): boolean;
  dueMention(text: string, writtenAt: number): { start: number; end: number; quote: string; date: string } | null;
  /**
   * The plugin's own store in this space (settings, cursors, caches), out of search, views and the AI; any JSON value,
   * at most 100 kB a key and 10 MB in all; null deletes a key. While its grant sends out, it holds only what was kept
   * since that grant started over.
   */
  store: {
    get(key: string): unknown;
    set(key: string, value: unknown): void;
    delete(key: string): void;
    keys(prefix?: string): string[];
  };
  /** A block's thread: its note down to it, with depths, and with `siblings` the earlier turns at each level too. */
  thread(id: string, o?: { siblings?: boolean; limit?: number }): { id: string; text: string; author: string; depth: number }[];
  /** Who it was written to. */
  addressedTo(id: string): { plugin: string; p: string | null; by: 'user' | 'router' } | null;
}

export interface Fact {
  id: string;
  entity: string;
  attribute: string;
  value: unknown;
  ref: string | null;
  /** "user", or "computation:<id>@<version>". */
  source: string;
  confidence: number | null;
  anchor: Anchor | null;
  createdAt: number;
}

/** The words a fact came from, a span of the block's text. */
export interface Anchor {
  start: number;
  end: number;
  quote: string;
}

export interface Migration {
  from: number;
  to: number;
  ops: MigrationOp[];
  note?: string;
}

/** A closed set. */
export type MigrationOp =
  /** A new attribute; additive: nobody reads it yet. */
  | { op: 'add'; attribute: string }
  /** A new field on a type; additive. */
  | { op: 'addField'; type: string; field: string }
  /** An enum grows; readers keep working; ones that filter on it see new values. */
  | { op: 'addValues'; attribute: string; values: string[] }
  /** A new name for an attribute; the old one stays as an alias. */
  | { op: 'rename'; from: string; to: string }
  /** A new name for a type's field; the old one still resolves. */
  | { op: 'renameField'; type: string; from: string; to: string }
  /** Values mapped ("in-progress" → "doing"); older facts are translated when read. */
  | { op: 'convert'; attribute: string; mapping: Record<string, string> }
  /** Text values become entities of a type, linked by a reference; the text facts stay. */
  | { op: 'extract'; attribute: string; into: string; name: string; ref: string; mergeBy?: 'source' | 'value' }
  /** No longer written or declared; its facts stay readable; whoever reads it is told. */
  | { op: 'drop'; attribute: string };

/** Full trust only. */
export interface Extractor {
  id: string;
  title: string;
  /** Bump to read files again. */
  version: number;
  /** Kinds, e.g. ["text"]. */
  produces: string[];
  /** Called for every file: keep it cheap. */
  match(file: FileMeta): boolean;
  extract(ctx: {
    file: FileMeta;
    read(): Uint8Array;
    /** What other extractors read from this file already. */
    existing(kind: string): { kind: string; text?: string; data?: unknown } | null;
    cacheDir: string;
    log(message: string): void;
  }): { kind: string; title?: string; text?: string; data?: unknown }[];
}

export interface FileMeta {
  id: string;
  sha256: string;
  name: string;
  mime: string;
  size: number;
  created_at: number;
}
