// Lists of ids that are changed in place rather than copied (a note's entries can hold tens of thousands of lines,
// and a copy per key press costs more than the key), each with a log of its latest changes, so that a reader that
// keeps what it built from a list follows the changes instead of comparing the list with an older copy.

/** One change of a list: at `at`, `removed` taken out and `added` put in. */
export interface IdSplice {
  at: number;
  removed: readonly string[];
  added: readonly string[];
}

/** How many changes a log keeps; a reader further behind reads the list again. */
const KEPT = 32;

export class IdLog {
  /** Moves on with every change. */
  version = 0;
  private from = 0;
  private changes: { version: number; splice: IdSplice }[] = [];

  /** Notes a change made in place. */
  note(splice: IdSplice): void {
    this.version++;
    if (this.changes.length >= KEPT) this.from = this.changes.splice(0, KEPT / 2).pop()!.version;
    this.changes.push({ version: this.version, splice });
  }

  /** The changes after `version`, oldest first, each at its place in the list as it was then; null when not known. */
  since(version: number): readonly IdSplice[] | null {
    if (version < this.from || version > this.version) return null;
    let at = this.changes.length;
    while (at > 0 && this.changes[at - 1].version > version) at--;
    return this.changes.slice(at).map((c) => c.splice);
  }
}

// The log of each list changed in place; lists without one never change.
const logs = new WeakMap<readonly string[], IdLog>();

/** The log of a list that is changed in place, made for it on first use. */
export function logFor(ids: readonly string[]): IdLog {
  let log = logs.get(ids);
  if (!log) {
    log = new IdLog();
    logs.set(ids, log);
  }
  return log;
}

/** The log of a list, if it is one that changes in place. */
export function logOf(ids: readonly string[]): IdLog | undefined {
  return logs.get(ids);
}
