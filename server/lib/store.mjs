// The notes store: one SQLite file holding a space's notes, kept by area under store/: the blocks and the ops that
// change them (blocks.mjs), their history (history.mjs), the search index (search_index.mjs), the link spans
// (spans.mjs), the files' records (files.mjs), facts and things (facts.mjs), saved views (saved_views.mjs) and, asked
// of the device's store only, the spaces, settings and network blocks (device.mjs); the event log (event_log.mjs)
// records every change. Each area owns its tables and statements. This module opens the file, runs every write as
// one transaction, and answers each of the store's methods by the area that holds it. Every statement is
// parameterised.
import Database from 'better-sqlite3';
import { batch_begun, batch_ended, loop_held } from './edits_gate.mjs';
import { EventLog } from './event_log.mjs';
import { OpsThread } from './ops_thread.mjs';
import { StateThread } from './state_thread.mjs';
import { Blocks } from './store/blocks.mjs';
import { DeviceRecords } from './store/device.mjs';
import { Facts } from './store/facts.mjs';
import { FileRecords } from './store/files.mjs';
import { BlockVersions } from './store/history.mjs';
import { SavedViews } from './store/saved_views.mjs';
import { SearchIndex } from './store/search_index.mjs';
import { LinkSpans } from './store/spans.mjs';

export { ID_RE, InputError, new_id } from './store/common.mjs';
export { MAX_LINK_CANDIDATES } from './store/spans.mjs';
export { StateSnapshot } from './store/state.mjs';

export class Store {
  constructor(file) {
    this.db = new Database(file);
    this.db.pragma('journal_mode = WAL');
    this.db.pragma('synchronous = FULL');
    this.db.pragma('foreign_keys = ON');
    this.blocks = new Blocks(this);
    this.versions = new BlockVersions(this);
    this.files = new FileRecords(this);
    this.spans = new LinkSpans(this);
    this.device_records = new DeviceRecords(this);
    this.index = new SearchIndex(this);
    this.facts = new Facts(this);
    this.views = new SavedViews(this);
    this.current_seq = this.blocks.stored_seq();
    // Moved only by the test mode's clock control, so that a test can make edits minutes apart. The stores of one
    // device's spaces share it.
    this.clock = { offset: 0 };
    this.events = new EventLog(this.db);
    this.spans.trim_crowded();
  }

  get clock_offset() {
    return this.clock.offset;
  }

  set clock_offset(value) {
    this.clock.offset = value;
  }

  now() {
    return Date.now() + this.clock.offset;
  }

  close() {
    this.#ops_thread?.close();
    this.#state_thread?.close();
    this.db.close();
  }

  /** The blocks' statements: `store.q.block.get(id)` reads one block's row, deleted or not. */
  get q() {
    return this.blocks.q;
  }

  seq() {
    return this.current_seq;
  }

  /** The next change number: it lives in memory while a write runs and is stored once at the write's end. */
  next_seq() {
    this.current_seq += 1;
    return this.current_seq;
  }

  /**
   * A transaction function of this connection's that may write (and its deferred, immediate and exclusive forms), as
   * better-sqlite3 makes them, that settles first (see settle). A read uses read_transaction.
   */
  transaction(fn) {
    const transaction = this.db.transaction(fn);
    const settled = (...args) => {
      this.settle();
      return transaction(...args);
    };
    for (const form of ['deferred', 'immediate', 'exclusive']) {
      settled[form] = (...args) => {
        this.settle();
        return transaction[form](...args);
      };
    }
    return settled;
  }

  /** A transaction function of this connection's that only reads: it never waits for a batch. */
  read_transaction(fn) {
    return this.db.transaction(fn);
  }

  // Runs one write as a transaction. The sequence counter lives in memory while the
  // transaction runs and is stored once at its end; a failed write leaves it as it was. A write inside another
  // write is part of its transaction: its changes share the outer write's number in the event log.
  write(fn) {
    this.settle();
    const start = this.current_seq;
    // Inside a transaction of a caller's, which may still be rolled back after this write.
    const nested = this.db.inTransaction;
    const outermost = this.#writes_open === 0;
    this.#writes_open += 1;
    try {
      const done = this.db.transaction(() => {
        if (outermost) this.events.begin();
        this.spans.begin_write();
        const result = fn();
        this.blocks.flush_created();
        if (this.current_seq !== start) this.blocks.save_seq(this.current_seq);
        this.spans.end_write(nested);
        return result;
      })();
      this.#checkpoint_soon();
      return done;
    } catch (err) {
      this.current_seq = start;
      // The rows were rolled back with the write, and with them what the titles learnt from it.
      this.blocks.write_failed();
      this.spans.forget_titles();
      throw err;
    } finally {
      this.#writes_open -= 1;
    }
  }

  // How many writes are running, one inside another.
  #writes_open = 0;

  /**
   * A large batch's body for the edits thread (see ops_thread.mjs), to parse and apply off the event loop: its chunks
   * go to `push(chunk)` as they come (read by read_json_chunks); then `apply_ops_off_loop({ body, open })`, or
   * `drop()` when it is refused.
   */
  ops_body() {
    return { ...this.#edits().body(), store: this };
  }

  /**
   * Applies a large batch of edits on the edits thread: `body` from ops_body(), or `ops` parsed already; `open` the
   * space open as it came. Gives what apply_ops gives, or throws as it throws.
   */
  async apply_ops_off_loop({ body, ops, open }) {
    const at = { open, now: this.now(), session: { ...this.blocks.session } };
    this.#batches_open += 1;
    batch_begun();
    let reply;
    try {
      reply = await (body ? body.apply(at) : this.#edits().apply_ops(ops, at));
      if (reply.session.last >= (this.blocks.session.last ?? 0)) this.blocks.session = reply.session;
    } finally {
      this.#caught_up();
      this.#batches_open -= 1;
      batch_ended();
    }
    this.#checkpoint_soon();
    return reply.result;
  }

  // Batches sent to the edits thread that this store has not yet gone on from.
  #batches_open = 0;

  #edits() {
    this.#ops_thread ??= new OpsThread(this.db.name);
    return this.#ops_thread;
  }

  /**
   * The last guard of a write of this connection's that comes while the edits thread applies a batch, past the entries
   * that wait for it without holding the event loop (see edits_gate.mjs): waits, holding the loop, until the batch is
   * in (or rolled back), says so, and goes on from it. A write of this connection's comes after the batch, never
   * inside it.
   */
  settle() {
    if (this.#batches_open === 0) return;
    const started = Date.now();
    this.#ops_thread?.wait();
    loop_held(Date.now() - started, new Error('a write came while a batch of edits was being applied').stack);
    this.#caught_up();
  }

  // After a batch of the edits thread: the change counter goes on from the batch's, and the notes' titles are read
  // again when next needed.
  #caught_up() {
    if (this.db.inTransaction) return;
    this.current_seq = this.blocks.stored_seq();
    this.spans.forget_titles();
  }

  #ops_thread = null;

  // Once the write has been answered, the state's thread (when it runs) copies the write-ahead log into the
  // database file, so that the commit of a later write rarely has to (SQLite does it in the commit that takes the
  // log past 1,000 pages). A write inside a caller's transaction is copied once that transaction has ended.
  #checkpoint_soon() {
    if (this.#checkpoint_due || !this.#state_thread) return;
    this.#checkpoint_due = true;
    setImmediate(() => {
      this.#checkpoint_due = false;
      this.#state_thread?.checkpoint();
    });
  }

  #checkpoint_due = false;

  /** Records a change in the event log, after the creations of blocks this write has still to record. */
  event(fields) {
    this.blocks.flush_created();
    this.events.record(fields);
  }

  // The state as of one point in time, read off the event loop by a thread of this store's own (see
  // state_thread.mjs) on its own connection, so that the blocks are sent a page at a time while writes go on and
  // no read of them holds up other requests: `head` and `tail` as JSON text around `pages()`, the live blocks' JSON
  // as UTF-8 bytes, a page at a time in table order, each page's blocks joined by commas (the pages are to be
  // joined by commas too). `at_start` runs at the moment the state is taken, while this thread waits and so
  // writes nothing, so that what it reads from this store agrees with it; it gives the text to follow the files and
  // attachments, or a function that makes that text of the link spans' JSON as of the same moment (read by the
  // thread after the last page). `tail` is to be read after the last page. `close()` must follow, also when not
  // every page was read.
  // `sent(page)` gives a page's memory back once the socket has taken it.
  async state_reader(at_start = () => '') {
    return this.#state().open(at_start);
  }

  // Starts the state's thread ahead of the first state: its start costs as much CPU time as a whole state.
  prepare_state() {
    this.#state().prepare();
  }

  // The spans of live blocks still to show (linked and suggested ones, and those that found nothing), as JSON text,
  // read by the state's thread off the event loop.
  async spans_json() {
    return this.#state().spans();
  }

  #state() {
    this.#state_thread ??= new StateThread(this.db.name);
    return this.#state_thread;
  }

  #state_thread = null;

  /** Removes every note, file record, fact and version from this store (the notes of a space that leaves). */
  wipe_notes() {
    this.spans.forget_titles();
    this.transaction(() => {
      for (const table of ['attachments', 'file_reps', 'spans', 'history', 'events', 'facts', 'facts_set_aside', 'entities', 'blocks', 'files']) {
        this.db.prepare(`DELETE FROM ${table}`).run();
      }
    })();
  }
}

// Each of the store's methods is answered by the area that holds what it reads and writes: `store.add_fact(…)` is
// `store.facts.add_fact(…)`.
const AREA_METHODS = {
  blocks: [
    'since_json', 'apply_ops', 'restore', 'undelete', 'add_plugin_block', 'update_plugin_block', 'plugin_block_counts',
    'make_mine', 'live_block', 'last_top_level_key', 'notes_called', 'note_count',
  ],
  versions: ['history', 'changes'],
  index: ['search'],
  spans: ['decide_span'],
  files: [
    'add_file', 'file', 'files_named', 'reps', 'set_reps', 'add_file_version', 'live_attachments', 'attach', 'detach',
    'file_ids',
  ],
  facts: [
    'facts_with_attribute', 'live_fact_counts', 'fact_subject', 'knows_subject', 'live_facts', 'all_live_facts',
    'ended_facts', 'incoming_facts', 'facts_of', 'add_fact', 'add_facts', 'end_fact_ids', 'end_facts',
    'fact_sizes_on', 'fact_sizes_from', 'set_facts_aside', 'bring_back', 'entity', 'search_entities', 'entities_of_kind', 'ensure_entity', 'merge_entity',
  ],
  views: ['saved_views', 'saved_view', 'add_saved_view', 'set_saved_view_page', 'delete_saved_view'],
  device_records: [
    'add_sign_in_completion', 'sign_in_completions', 'network_blocks', 'set_network_block', 'network_pauses',
    'set_network_pause', 'setting', 'set_setting', 'spaces_list', 'space_get', 'space_by_request', 'space_add',
    'space_update', 'space_remove',
  ],
};
for (const [area, names] of Object.entries(AREA_METHODS)) {
  for (const name of names) {
    Store.prototype[name] = function answer(...args) {
      return this[area][name](...args);
    };
  }
}
