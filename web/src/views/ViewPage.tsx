// The view page (routes `lens` and `view`): the view description the store ran, drawn by the renderer of its type, with the
// toolbar to switch layout, pin the view and choose a board's grouping; the proposal dialog of view operations.
import { useRef, useState, type ReactNode } from 'react';
import { SlidersHorizontal } from 'lucide-react';
import type { AppStore } from '../store/appStore';
import type { ViewSpec } from '../store/slices/pages';
import { useStore } from '../store/useStore';
import { Button, IconButton, SegmentedControl } from '../shared/ui/controls';
import { Empty, PageLayout, Skeleton } from '../shared/ui/lists';
import { Menu, MenuItem, MenuSeparator } from '../shared/ui/Popup';
import { Dialog } from '../shared/ui/Modal';
import './TableView';
import './BoardView';
import './CalendarView';
import './PluginView';
import { contributionFor, rendererFor, type RendererProps } from './registry';
import { layoutOffers, type Layout, type ModelField } from './viewLogic';
import { GatheredPage } from './GatheredPage';
import './views.css';

/** Renderers that draw the whole page themselves and take the toolbar. */
const WHOLE_PAGE = new Set(['core.board', 'core.calendar', 'core.table', 'core.plugin-view']);

function ViewOptions({ store, lens, spec, fields }: { store: AppStore; lens: string | null; spec: ViewSpec; fields: ModelField[] }) {
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const pinnable = lens !== null && !lens.startsWith('type:');
  const groupings = spec.type === 'core.board' ? fields.filter((f) => Array.isArray(f.options) && f.options.length > 0) : [];
  if (!pinnable && groupings.length <= 1) return null;
  const groupBy = (spec.settings as { groupBy?: unknown } | undefined)?.groupBy;
  const close = () => setOpen(false);
  return (
    <>
      <IconButton ref={button} label="View options" variant="ghost" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <SlidersHorizontal size={16} aria-hidden="true" />
      </IconButton>
      {open ? (
        <Menu label="View options" anchor={button.current} onClose={close} align="end" role="menu">
          {pinnable ? (
            <MenuItem
              onClick={() => {
                close();
                store.togglePin(lens);
              }}
            >
              {store.isPinned(lens) ? 'Unpin' : 'Pin'}
            </MenuItem>
          ) : null}
          {groupings.length > 0 ? <MenuSeparator /> : null}
          {groupings.map((f) => (
            <MenuItem
              key={f.name}
              checked={groupBy === f.name}
              onClick={() => {
                close();
                void store.runSpec({ ...spec, settings: { ...(spec.settings as object), groupBy: f.name } }, lens);
              }}
            >
              {`Group by ${f.label.toLowerCase()}`}
            </MenuItem>
          ))}
        </Menu>
      ) : null}
    </>
  );
}

/** The toolbar: the layouts the view offers and the view options. */
function ViewToolbar({ store, lens, spec, model, own }: { store: AppStore; lens: string | null; spec: ViewSpec; model: unknown; own: boolean }) {
  const fields = ((model as { fields?: unknown } | null)?.fields ?? []) as ModelField[];
  const settings = (spec.settings ?? {}) as { type?: unknown };
  const offers = typeof settings.type === 'string' && !own ? layoutOffers(spec, fields) : [];
  return (
    <div className="view-toolbar">
      {offers.length > 1 ? (
        <SegmentedControl<Layout>
          label="Layout"
          role="group"
          value={spec.type as Layout}
          options={offers}
          onChange={(type) => void store.runSpec({ ...spec, type }, lens)}
        />
      ) : null}
      <ViewOptions store={store} lens={lens} spec={spec} fields={fields} />
    </div>
  );
}

function ProposalDialog({ store }: { store: AppStore }) {
  const proposal = useStore((s) => s.proposal, store);
  if (!proposal) return null;
  const question = typeof proposal.question === 'string' ? proposal.question : 'Choose one';
  return (
    <Dialog title={question} className="proposal" dismissOutside onClose={() => store.dismissProposal()}>
      <div className="proposal-options">
        {(proposal.options ?? []).map((o, i) => (
          <Button key={i} className="proposal-option" onClick={() => void store.chooseProposal(o)}>
            <span>{o.label ?? ''}</span>
            {typeof (o as { score?: unknown }).score === 'number' ? (
              <span className="proposal-score">{`${Math.round((o as { score: number }).score * 100)}%`}</span>
            ) : null}
          </Button>
        ))}
      </div>
    </Dialog>
  );
}

export function ViewPage({ store }: { store: AppStore }) {
  const page = useStore((s) => s.page, store);
  // The listing and the plugins' on/off states decide whether a plugin's contribution is on.
  useStore((s) => s.plugins, store);
  useStore((s) => s.pluginStates, store);
  if (!page) return <PageLayout column="wide" className="view-page" label="Loading view"><Skeleton count={4} /></PageLayout>;
  const spec = page.spec;
  if (spec?.type === 'core.page' || (page.viewId && !spec)) return <GatheredPage store={store} />;

  const frame = (body: ReactNode, toolbar?: ReactNode) => (
    <PageLayout column="wide" title={page.title} toolbar={toolbar} className="view-page">
      {body}
    </PageLayout>
  );
  if (page.error !== null) {
    return frame(
      <div className="view-error" role="alert">
        <p>{page.error}</p>
        <Button onClick={() => void store.reloadView()}>Try again</Button>
      </div>,
    );
  }
  if (!spec || page.model === null) return frame(<Skeleton count={4} />);

  const contribution = contributionFor(store, page.lens);
  const own = contribution?.render && contribution.type === spec.type ? contribution.render : null;
  const Render = own ?? rendererFor(spec.type);
  if (!Render) return frame(<Empty>Nothing on here can show this view</Empty>);
  const toolbar = <ViewToolbar store={store} lens={page.lens} spec={spec} model={page.model} own={own !== null} />;
  const props: RendererProps = {
    store,
    spec,
    model: page.model,
    viewId: page.viewId,
    reload: () => void store.reloadView(),
    op: (name, args) => store.viewOp(name, args),
    setSpec: (next) => void store.runSpec(next, page.lens),
    openBlock: (id) => store.openThing(id),
    inspectBlock: (id) => store.openAbout(id),
    toolbar,
  };
  return (
    <>
      {WHOLE_PAGE.has(spec.type) ? <Render {...props} /> : frame(<div className="view-page-body"><Render {...props} /></div>, toolbar)}
      <ProposalDialog store={store} />
    </>
  );
}
