// Pages and views: the saved views, the open page of a view, gathered page or lens and its runs, view operations
// and their proposals, and which views are pinned.
import type { AppStore } from './surface';
import { pageSpec } from '../../api/endpoints';
import { routeHash, type Route } from '../../router/route';
import { errorMessage, type InterfaceApi } from '../model/api';
import { readKey, readTextList, writeKey } from '../../lib/storage';

const VIEW_REFRESH_DELAY = 150;
const MAX_INSPECTIONS = 100;
const DEFAULT_PINS = ['tasks.board', 'core.calendar', 'core.concepts'];

export interface ViewSpec {
  type: string;
  title?: string;
  [key: string]: unknown;
}

export interface SavedView {
  id: string;
  intent?: string;
  [key: string]: unknown;
}

export interface OpenPage {
  title: string;
  conceptId: string | null;
  viewId: string | null;
  loading: boolean;
  error: string | null;
  data: unknown;
  spec: ViewSpec | null;
  lens: string | null;
  model: unknown;
}

function blankPage(title: string): OpenPage {
  return { title, conceptId: null, viewId: null, loading: true, error: null, data: null, spec: null, lens: null, model: null };
}

export interface ViewProposal {
  op: string;
  options?: { label?: string; args?: Record<string, unknown> }[];
  [key: string]: unknown;
}

export interface ViewOpReply {
  ok?: boolean;
  error?: string;
  proposal?: unknown;
  [key: string]: unknown;
}

export const PAGES_MEMBERS = [
  'views', 'page', 'proposal', 'lensSpecs', 'viewInspections', 'specFor', 'pins', 'unpinnedViews', 'isPinned',
  'togglePin', 'isViewPinned', 'toggleViewPin', 'openCompose', 'openView', 'closePage', 'loadViews', 'runCompose',
  'runView', 'runSpec', 'reloadView', 'recompose', 'pinPage', 'deletePage', 'arrangePage', 'viewOp',
  'chooseProposal', 'dismissProposal', 'refreshSoon',
] as const satisfies readonly (keyof PagesSlice)[];

export class PagesSlice {
  views: SavedView[] = [];
  page: OpenPage | null = null;
  proposal: ViewProposal | null = null;
  lensSpecs = new Map<string, ViewSpec>();
  viewInspections = new Map<string, string>();
  specFor: (lens: string) => ViewSpec | null = () => null;
  pins: string[] = readKey('k3lto.pins') === null ? [...DEFAULT_PINS] : readTextList('k3lto.pins');
  unpinnedViews: string[] = readTextList('tovrin.unpinnedViews');

  constructor(
    private readonly app: AppStore,
    private readonly ui: InterfaceApi,
  ) {}

  // ---- Pins ----

  isPinned(id: string): boolean {
    return this.pins.includes(id);
  }

  togglePin(id: string): void {
    this.pins = this.isPinned(id) ? this.pins.filter((p) => p !== id) : [...this.pins, id];
    writeKey('k3lto.pins', JSON.stringify(this.pins));
    this.app.changed();
  }

  isViewPinned(viewId: string): boolean {
    return !this.unpinnedViews.includes(viewId);
  }

  toggleViewPin(viewId: string): void {
    this.unpinnedViews = this.isViewPinned(viewId)
      ? [...this.unpinnedViews, viewId]
      : this.unpinnedViews.filter((v) => v !== viewId);
    writeKey('tovrin.unpinnedViews', JSON.stringify(this.unpinnedViews));
    this.app.changed();
  }

  /** Remembers the block inspected on the open view or lens page, so that coming back selects it again. */
  rememberInspection(id: string): void {
    const route = this.app.route;
    if (route.name !== 'view' && route.name !== 'lens') return;
    const hash = routeHash(route);
    this.viewInspections.delete(hash);
    this.viewInspections.set(hash, id);
    while (this.viewInspections.size > MAX_INSPECTIONS) {
      this.viewInspections.delete(this.viewInspections.keys().next().value as string);
    }
  }

  // ---- The open page ----

  openCompose(intent: string, conceptId: string | null = null): void {
    this.app.go({ name: 'compose', intent, conceptId });
  }

  openView(viewId: string): void {
    this.app.go({ name: 'view', id: viewId });
  }

  closePage(): void {
    this.page = null;
    this.app.changed();
  }

  /** Opens, keeps or closes the page that a route shows. */
  applyPageContent(route: Route): void {
    const page = this.page;
    if (route.name === 'compose') {
      if (!page || page.viewId || page.title !== route.intent) void this.runCompose(route.intent, route.conceptId);
    } else if (route.name === 'view') {
      if (page?.viewId !== route.id) void this.runView(route.id);
    } else if (route.name === 'lens') {
      if (!page || page.viewId || page.lens !== route.type) void this.runLens(route.type);
    } else {
      this.page = null;
    }
  }

  async loadViews(): Promise<void> {
    try {
      const reply = await this.ui.getViews();
      const list = Array.isArray(reply) ? reply : (reply as { views?: unknown } | null)?.views;
      if (Array.isArray(list)) {
        this.views = list as SavedView[];
        this.app.changed();
      }
    } catch {
      // The list stays as it was; the next load tries again.
    }
  }

  async runCompose(intent: string, conceptId: string | null): Promise<void> {
    const spec = pageSpec(intent, conceptId) as ViewSpec;
    const page: OpenPage = { ...blankPage(intent), conceptId, spec };
    this.page = page;
    this.app.changed();
    try {
      const reply = (await this.ui.runView({ spec })) as { model?: unknown } | null;
      if (this.page !== page) return;
      this.page = { ...page, loading: false, data: reply?.model ?? null };
    } catch (e) {
      if (this.page !== page) return;
      this.page = { ...page, loading: false, error: errorMessage(e) };
    }
    this.app.changed();
  }

  async runView(viewId: string): Promise<void> {
    const saved = this.views.find((v) => v.id === viewId);
    const title = typeof saved?.intent === 'string' && saved.intent !== '' ? saved.intent : 'Pinned page';
    const page: OpenPage = { ...blankPage(title), viewId };
    this.page = page;
    this.app.changed();
    try {
      const reply = (await this.ui.runView({ viewId })) as { spec?: ViewSpec; model?: unknown } | null;
      if (this.page !== page) return;
      const spec = reply?.spec ?? null;
      const model = reply?.model ?? null;
      this.page = {
        ...page,
        loading: false,
        spec,
        model,
        title: typeof spec?.title === 'string' ? spec.title : page.title,
        data: spec?.type === 'core.page' ? model : null,
      };
    } catch (e) {
      if (this.page !== page) return;
      this.page = { ...page, loading: false, error: errorMessage(e) };
    }
    this.app.changed();
  }

  async runSpec(spec: ViewSpec, lens: string | null): Promise<void> {
    if (lens) this.lensSpecs.set(lens, spec);
    const open = this.page;
    const same = open !== null && open.spec?.type === spec.type && open.lens === lens;
    const page: OpenPage = same
      ? { ...open, spec, lens, error: null }
      : {
          ...blankPage(typeof spec.title === 'string' ? spec.title : (lens ?? spec.type)),
          spec,
          lens,
        };
    this.page = page;
    this.app.changed();
    try {
      const reply = (await this.ui.runView({ spec })) as { model?: unknown } | null;
      if (this.page !== page) return;
      this.page = { ...page, loading: false, model: reply?.model ?? null };
    } catch (e) {
      if (this.page !== page) return;
      this.page = { ...page, loading: false, error: errorMessage(e) };
    }
    this.app.changed();
  }

  private async runLens(type: string): Promise<void> {
    const app = this.app;
    let spec = this.lensSpecs.get(type) ?? this.specFor(type);
    if (!spec && app.plugins === null) {
      await app.loadPlugins();
      const route = app.route;
      if (route.name !== 'lens' || route.type !== type) return;
      spec = this.lensSpecs.get(type) ?? this.specFor(type);
    }
    await this.runSpec(spec ?? { type, title: type }, type);
  }

  async reloadView(): Promise<void> {
    const page = this.page;
    if (!page) return;
    if (page.viewId) return this.runView(page.viewId);
    if (page.spec && page.spec.type !== 'core.page') return this.runSpec(page.spec, page.lens);
    return this.runCompose(page.title, page.conceptId);
  }

  /** Runs the open view again after the server's data changed; a gathered page keeps what it gathered. */
  rerunOpenView(): void {
    const page = this.page;
    if (!page?.spec || page.spec.type === 'core.page' || page.loading || this.proposal) return;
    void this.reloadView();
  }

  async recompose(): Promise<void> {
    const page = this.page;
    if (!page || page.viewId || (page.spec && page.spec.type !== 'core.page')) return;
    return this.runCompose(page.title, page.conceptId);
  }

  // ---- View operations ----

  async pinPage(): Promise<void> {
    const page = this.page;
    if (!page || page.viewId || page.loading || !page.spec || page.spec.type !== 'core.page' || page.data === null) {
      return;
    }
    let reply: { viewId?: unknown } | null;
    try {
      reply = (await this.ui.viewOp({ spec: page.spec, op: 'pin', args: { page: page.data } })) as typeof reply;
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return;
    }
    const viewId = typeof reply?.viewId === 'string' ? reply.viewId : null;
    if (!viewId) return;
    if (this.page === page) this.page = { ...page, viewId };
    await this.loadViews();
    if (this.unpinnedViews.includes(viewId)) {
      this.unpinnedViews = this.unpinnedViews.filter((v) => v !== viewId);
      writeKey('tovrin.unpinnedViews', JSON.stringify(this.unpinnedViews));
    }
    this.app.changed();
    this.app.go({ name: 'view', id: viewId });
  }

  async deletePage(): Promise<void> {
    const viewId = this.page?.viewId;
    if (!viewId) return;
    try {
      await this.ui.viewOp({ viewId, op: 'unpin' });
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return;
    }
    await this.loadViews();
    this.app.go({ name: 'gather' });
  }

  async arrangePage(op: string, blockId: string, direction: string): Promise<void> {
    const viewId = this.page?.viewId;
    if (!viewId) return;
    let reply: { ok?: unknown; error?: unknown } | null;
    try {
      reply = (await this.ui.viewOp({ viewId, op, args: { blockId, direction } })) as typeof reply;
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return;
    }
    if (!reply?.ok) {
      const error = typeof reply?.error === 'string' && reply.error !== '' ? reply.error : "Couldn't change the page.";
      this.app.toast(error, 'error');
      return;
    }
    await Promise.all([this.runView(viewId), this.loadViews()]);
  }

  async viewOp(op: string, args: Record<string, unknown> = {}): Promise<ViewOpReply | null> {
    const page = this.page;
    if (!page?.spec) return null;
    let reply: ViewOpReply;
    try {
      reply = ((await this.ui.viewOp({ spec: page.spec, viewId: page.viewId, op, args })) ?? {}) as ViewOpReply;
    } catch (e) {
      this.app.toast(errorMessage(e), 'error');
      return null;
    }
    if (reply.proposal) {
      this.proposal = reply.proposal as ViewProposal;
      this.app.changed();
    }
    if (!reply.ok && typeof reply.error === 'string' && reply.error !== '') this.app.toast(reply.error, 'error');
    void this.reloadView();
    this.refreshSoon();
    return reply;
  }

  async chooseProposal(option: { args?: Record<string, unknown> }): Promise<void> {
    const proposal = this.proposal;
    if (!proposal) return;
    this.proposal = null;
    this.app.changed();
    await this.viewOp(proposal.op, option.args ?? {});
  }

  dismissProposal(): void {
    this.proposal = null;
    this.app.changed();
  }

  /** Re-reads the blocks 150 ms from now, after a view operation changed them on the server. */
  refreshSoon(): void {
    setTimeout(() => void this.app.reloadBlocks(), VIEW_REFRESH_DELAY);
  }
}
