// Interface state: which block is edited, selected or flashed; the panels, drawer, sheet, palette and popovers; the
// theme and the person's display preferences, each kept in local storage.
import type { AppStore } from './surface';
import { currentLayout, type Layout } from '../../lib/layout';
import { readKey, writeKey } from '../../lib/storage';

const FLASH_LIFETIME = 1800;

export type Theme = 'light' | 'dark' | 'system';

export const INTERFACE_MEMBERS = [
  'editingId', 'selectedId', 'focusRequest', 'flashId', 'openSpanId', 'editorPosition', 'theme', 'sidebarOpen',
  'streamMode', 'showTimestamps', 'factMargin', 'inspectorOpen', 'sheetOpen', 'drawerOpen', 'inspectorTab',
  'popover', 'needsFocus', 'paletteOpen', 'paletteMode', 'layout', 'edit', 'stopEditing', 'select',
  'rememberEditor', 'zoom', 'jump', 'openThing', 'openConversationBlock', 'toggleSpan', 'setStreamMode',
  'toggleTimestamps', 'setFactMargin', 'setTheme', 'applyTheme', 'toggleSidebar', 'detailsShown',
  'toggleInspector', 'setInspectorTab', 'openAbout', 'closeOverlays', 'setPopover', 'openNeeds', 'openPalette',
  'closePalette',
] as const satisfies readonly (keyof InterfaceSlice)[];

function storedTheme(): Theme {
  const theme = readKey('k3lto.theme');
  return theme === 'dark' || theme === 'system' ? theme : 'light';
}

export class InterfaceSlice {
  // Editing and selection
  editingId: string | null = null;
  selectedId: string | null = null;
  focusRequest: { id: string; caret: 'end' | number; end?: number } | null = null;
  flashId: string | null = null;
  openSpanId: string | null = null;
  editorPosition: { note: string; id: string; start: number; end: number } | null = null;

  // Preferences
  theme: Theme = storedTheme();
  sidebarOpen = readKey('k3lto.sidebar') !== 'closed';
  streamMode: 'outline' | 'list' = readKey('k3lto.streamMode') === 'outline' ? 'outline' : 'list';
  showTimestamps = readKey('k3lto.timestamps') === 'always';
  factMargin = readKey('tovrin.factMargin') !== 'off';

  // Panels
  inspectorOpen = false;
  sheetOpen = false;
  drawerOpen = false;
  inspectorTab = 'about';
  popover: string | null = null;
  needsFocus: string | null = null;
  paletteOpen = false;
  paletteMode = 'all';
  /** The frame's layout; tests replace it. */
  layout: () => Layout = currentLayout;

  constructor(private readonly app: AppStore) {}

  // ---- Editing and selection ----

  edit(id: string, caret: 'end' | number = 'end', end?: number): void {
    this.editingId = id;
    this.selectedId = id;
    this.focusRequest = { id, caret, end };
    this.app.changed();
  }

  stopEditing(id: string): void {
    this.app.flushText(id);
    if (this.editingId === id) {
      this.editingId = null;
      this.app.changed();
    }
  }

  select(id: string | null): void {
    this.selectedId = id;
    this.app.changed();
  }

  /** On a note page, remembers the caret so that coming back from settings puts it back. */
  rememberEditor(id: string, start: number, end: number): void {
    const route = this.app.route;
    if (route.name !== 'block') return;
    this.editorPosition = { note: route.id, id, start, end };
  }

  zoom(id: string): void {
    this.app.flushAllText();
    this.app.go({ name: 'block', id });
  }

  jump(id: string): void {
    const app = this.app;
    if (!app.blocks.has(id)) return;
    const note = app.noteOf(id);
    const route = app.route;
    const onPage = route.name === 'block' && (route.id === id || app.path(id).includes(route.id));
    if (!onPage && !(route.name === 'stream' && this.streamMode === 'outline')) {
      app.go({ name: 'block', id: note });
    }
    app.reveal(id);
    this.selectedId = id;
    this.flash(id);
    app.changed();
  }

  private flash(id: string): void {
    this.flashId = id;
    setTimeout(() => {
      if (this.flashId !== id) return;
      this.flashId = null;
      this.app.changed();
    }, FLASH_LIFETIME);
  }

  /** A known block is jumped to; anything else opens as an item page. */
  openThing(id: string): void {
    if (this.app.blocks.has(id)) this.jump(id);
    else this.app.go({ name: 'entity', id });
  }

  async openConversationBlock(id: string): Promise<void> {
    const app = this.app;
    if (!app.blocks.has(id)) await app.reloadBlocks();
    if (!app.blocks.has(id)) {
      app.toast('This paragraph is no longer available.', 'error');
      return;
    }
    app.go({ name: 'block', id });
    this.selectedId = id;
    app.changed();
  }

  toggleSpan(spanId: string): void {
    this.openSpanId = this.openSpanId === spanId ? null : spanId;
    this.app.changed();
  }

  // ---- Preferences ----

  setStreamMode(mode: 'outline' | 'list'): void {
    this.streamMode = mode;
    writeKey('k3lto.streamMode', mode);
    this.app.changed();
  }

  toggleTimestamps(): void {
    this.showTimestamps = !this.showTimestamps;
    writeKey('k3lto.timestamps', this.showTimestamps ? 'always' : 'hover');
    this.app.changed();
  }

  setFactMargin(on: boolean): void {
    this.factMargin = on;
    writeKey('tovrin.factMargin', on ? 'on' : 'off');
    this.app.changed();
  }

  setTheme(theme: Theme): void {
    this.theme = theme;
    writeKey('k3lto.theme', theme);
    this.applyTheme();
    this.app.changed();
  }

  applyTheme(): void {
    if (typeof document === 'undefined') return;
    let dark = this.theme === 'dark';
    if (this.theme === 'system') {
      try {
        dark = window.matchMedia('(prefers-color-scheme: dark)').matches;
      } catch {
        dark = false;
      }
    }
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  }

  // ---- Panels ----

  toggleSidebar(): void {
    const layout = this.layout();
    if (layout === 'compact') return;
    if (layout === 'medium') {
      this.drawerOpen = !this.drawerOpen;
    } else {
      this.sidebarOpen = !this.sidebarOpen;
      writeKey('k3lto.sidebar', this.sidebarOpen ? 'open' : 'closed');
    }
    this.app.changed();
  }

  /** The details: a sheet in the compact and medium layouts, the side inspector in the wide one. */
  detailsShown(): boolean {
    return this.layout() === 'wide' ? this.inspectorOpen : this.sheetOpen;
  }

  private showDetails(open: boolean): void {
    if (this.layout() === 'wide') this.inspectorOpen = open;
    else this.sheetOpen = open;
  }

  toggleInspector(): void {
    this.showDetails(!this.detailsShown());
    this.app.changed();
  }

  setInspectorTab(tab: string): void {
    this.inspectorTab = tab;
    if (!this.detailsShown()) this.showDetails(true);
    this.app.changed();
  }

  openAbout(id: string, tab = 'about'): void {
    this.selectedId = id;
    this.app.slices.pages.rememberInspection(id);
    this.setInspectorTab(tab);
  }

  closeOverlays(): void {
    this.sheetOpen = false;
    this.drawerOpen = false;
    this.app.changed();
  }

  setPopover(name: string | null): void {
    this.popover = name;
    if (name !== 'needs') this.needsFocus = null;
    this.app.changed();
  }

  openNeeds(focus: string | null = null): void {
    this.popover = 'needs';
    this.needsFocus = focus;
    this.app.changed();
  }

  openPalette(mode = 'all'): void {
    this.paletteOpen = true;
    this.paletteMode = mode;
    this.app.changed();
  }

  closePalette(): void {
    this.paletteOpen = false;
    this.app.changed();
  }
}
