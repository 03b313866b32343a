// The space picker's list logic: filtering, moving the active entry and jumping by typed letters.

export interface PickerSpace {
  id: string;
  name: string;
  disabled?: boolean;
  current?: boolean;
}

/** More than this many entries in all (spaces and away spaces) brings up the filter field. */
export const filterThreshold = 6;
/** Letters typed within this many ms of the previous one extend the jump text. */
export const typeaheadWindow = 800;

export function showsFilter(spaces: number, away: number): boolean {
  return spaces + away > filterThreshold;
}

/** Entries whose name contains the text, ignoring case. */
export function filterByName<T extends { name: string }>(entries: readonly T[], text: string): T[] {
  const q = text.trim().toLocaleLowerCase();
  if (!q) return [...entries];
  return entries.filter((e) => e.name.toLocaleLowerCase().includes(q));
}

/** The entry the rows start from: the current space, else the first. */
export function initialActive(spaces: readonly PickerSpace[]): number {
  const i = spaces.findIndex((s) => s.current);
  return i >= 0 ? i : spaces.length > 0 ? 0 : -1;
}

/** Jump-to-letter state: the text typed so far and when the last letter came. */
export interface Typeahead {
  text: string;
  at: number;
}

/** Adds a typed letter and finds the first entry whose name starts with the typed text. */
export function typeahead(
  state: Typeahead | null,
  letter: string,
  now: number,
  spaces: readonly PickerSpace[],
): { state: Typeahead; index: number } {
  const text = state && now - state.at <= typeaheadWindow ? state.text + letter : letter;
  const q = text.toLocaleLowerCase();
  const index = spaces.findIndex((s) => s.name.toLocaleLowerCase().startsWith(q));
  return { state: { text, at: now }, index };
}
