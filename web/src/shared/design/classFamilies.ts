// The registry of the style sheet's class families: every class a rule names belongs to one family (by prefix), is
// one of the few plain component names, or is a state modifier used together with a family class.

export interface ClassFamily {
  /** Prefix including its dash ("ui-"), or a whole class name when `exact`. */
  prefix: string;
  what: string;
  exact?: boolean;
}

const families = (what: string, ...prefixes: string[]): ClassFamily[] => prefixes.map((prefix) => ({ prefix, what }));
const plain = (what: string, ...names: string[]): ClassFamily[] =>
  names.map((prefix) => ({ prefix, what, exact: true }));

export const classFamilies: readonly ClassFamily[] = [
  ...families('base components: controls, lists, menus, popups, sheets, pickers, feedback', 'ui-'),
  ...plain('base components with plain names', 'switch', 'badge', 'modal', 'modal-backdrop', 'modal-head', 'menu'),
  ...families('settings pages', 'st-'),
  ...families('multi-step flows', 'flow-'),
  ...plain('multi-step flows', 'flow', 'learn-body'),
  ...families('the frame, page bar, navigation, toasts, editing toolbar, dialogs', 'frame-', 'page-', 'bar-', 'nav-', 'toast-', 'edit-bar-', 'modal-'),
  ...plain('the frame and page chrome', 'frame', 'page', 'toast', 'edit-bar', 'app-viewport', 'stamps-always'),
  ...families('typography classes and the design gallery', 'type-', 'design-'),
  ...families('update prompts', 'update-'),
  ...families(
    'notes interface',
    'detail-', 'search-', 'palette-', 'line-', 'tree-', 'fact-', 'span-', 'hist-', 'tray-', 'pv-', 'cal-', 'board-',
    'vt-', 'fv-', 'review-', 'mention-', 'coach-', 'inspector-', 'fc-',
  ),
  ...plain('notes interface', 'palette', 'line', 'tree', 'ref', 'attachments', 'file-card'),
  ...families('plugins pages', 'pl-'),
  ...families('developer tools', 'sys-'),
  ...families(
    'account, recovery code, devices, security, needs-you, spaces, first run, AI',
    'rc-', 'kit-', 'dv-', 'sec-', 'e2ee-', 'needs-', 'switcher-', 'fr-', 'ai-', 'usage-', 'ny-', 'statusbar-', 'space-',
  ),
  ...plain('the space switcher and the status bar', 'switcher', 'statusbar'),
  ...plain('the first-run setup screen', 'setup-screen'),
  ...plain('the beta tag and the sync dot of network and spaces', 'beta-tag', 'sync-dot'),
];

/** Modifiers that only ever appear together with a family class ("ui-row selected", "switch on"). */
export const modifierClasses: ReadonlySet<string> = new Set([
  'primary', 'secondary', 'ghost', 'danger', 'link', 'icon', 'on', 'off', 'two', 'selected', 'busy', 'sticky',
  'neutral', 'accent', 'success', 'warning', 'error', 'muted', 'empty', 'wide', 'large', 'field', 'over-modal',
  'active', 'spin', 'current', 't0', 't1', 't2', 't3', 'compact', 'warn', 'done', 'local', 'yours', 'found', 'wrong', 'ok',
  'over', 'pill', 'waiting', 'open',
]);

/** The family a class belongs to, "modifier" for a state modifier, or null when it is unregistered. */
export function classFamilyOf(className: string): ClassFamily | 'modifier' | null {
  if (modifierClasses.has(className)) return 'modifier';
  let best: ClassFamily | null = null;
  for (const f of classFamilies) {
    const hit = f.exact ? className === f.prefix : className.startsWith(f.prefix) && className.length > f.prefix.length;
    if (hit && (!best || f.prefix.length > best.prefix.length)) best = f;
  }
  return best;
}

/** Class names used by the selectors of a style sheet (comments and url() arguments skipped). */
export function classesInCss(css: string): Set<string> {
  const stripped = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/url\([^)]*\)/g, '').replace(/"[^"]*"|'[^']*'/g, '');
  const out = new Set<string>();
  // Only selector text: everything outside declaration blocks' bodies.
  for (const m of stripped.matchAll(/([^{}]*)\{/g)) {
    const selector = m[1];
    if (selector.trim().startsWith('@')) continue;
    for (const c of selector.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) out.add(c[1]);
  }
  return out;
}
