// The plugins that are part of the app itself, described for the plugin pages as a plugin would be: what it is,
// what it adds and what it may do. Like the other built-ins they count only while the built-in test switch is on.
import { builtInsOn } from '../store/slices/plugins';

export interface InAppPlugin {
  id: string;
  name: string;
  description: string;
  /** What it adds, as feature rows. */
  adds: readonly { title: string; detail: string }[];
  /** What it may do; "this space" is the space the page shows it in. */
  can: readonly { kind: string; title: string; detail: string }[];
}

export const GATHER: InAppPlugin = {
  id: 'core.gather',
  name: 'Gather',
  description: 'Picks and places your own paragraphs into views you can name, save and pin. It never writes a word.',
  adds: [
    { title: 'A view', detail: 'Gather, and the views you save from it, pinned in the sidebar' },
    { title: 'In Ctrl K', detail: 'Gather notes about…' },
  ],
  can: [
    { kind: 'read', title: 'Reads', detail: 'Every note in this space' },
    { kind: 'write', title: 'Writes', detail: 'Saved views: which paragraphs, in what order. Never your words' },
    { kind: 'ai', title: 'AI', detail: "Decides what belongs, with this space's AI" },
  ],
};

const IN_APP: readonly InAppPlugin[] = [GATHER];

/** The in-app plugin of this id, while the built-ins are available. */
export function inAppPlugin(id: string): InAppPlugin | null {
  if (!builtInsOn()) return null;
  return IN_APP.find((p) => p.id === id) ?? null;
}

/** Every in-app plugin while the built-ins are available. */
export function inAppPlugins(): readonly InAppPlugin[] {
  return builtInsOn() ? IN_APP : [];
}

/** An in-app plugin's text with "this space" naming the space. */
export const inSpace = (text: string, spaceName: string | null) => (spaceName ? text.replace('this space', spaceName) : text);
