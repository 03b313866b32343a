// The design-system gallery and the settings-patterns gallery: the components working with sample data in both
// themes. Nothing here changes notes or the account; actions only show toasts.
import { MoreHorizontal, Plus, X } from 'lucide-react';
import { useRef, useState, type ReactNode } from 'react';
import { appStore, type Theme } from '../store/appStore';
import { useStore } from '../store/useStore';
import { DesignTokens } from '../shared/design/designTokens';
import { AsyncButton } from '../shared/feedback/AsyncButton';
import { Feedback } from '../shared/feedback/Feedback';
import { Badge, Button, Field, IconButton, Input, SegmentedControl, Select, Switch, Tag } from '../shared/ui/controls';
import { Divider, Empty, ListSection, Row, Skeleton } from '../shared/ui/lists';
import { Dialog, ModalPresence, Sheet } from '../shared/ui/Modal';
import { Menu, MenuItem } from '../shared/ui/Popup';
import {
  ConfirmDialog,
  DangerRow,
  Disclosure,
  LearnMore,
  SettingsChoiceRow,
  SettingsFilter,
  SettingsGlyph,
  SettingsGroup,
  SettingsPage,
  SettingsRow,
  SettingsSwitchRow,
  SettingsTag,
  SettingsTextRow,
  type BackTarget,
} from '../shared/settings';
import { Avatar } from './SettingsNav';
import { THEME_CHOICES } from './settingsRouter';

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const toast = (text: string) => appStore.toast(text, 'info');

function Topic({ title, purpose, children }: { title: string; purpose: string; children?: ReactNode }) {
  return (
    <section className="design-section" aria-label={title}>
      <h2 className="type-heading">{title}</h2>
      <p className="design-purpose">{purpose}</p>
      <div className="design-examples">{children}</div>
    </section>
  );
}

const SWATCHES = ['canvas', 'surface', 'panel-solid', 'accent', 'success', 'warning', 'danger'] as const;
const TYPE_ROLES = Object.entries(DesignTokens.type) as [string, { size: number; line: number; weight: number }][];
const SPACING = [4, 8, 12, 16, 24, 32, 48, 64] as const;

function ExampleDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog title="Example dialog" onClose={onClose} dismissOutside>
      <p className="design-purpose">A dialog holds one focused task.</p>
      <div className="design-row design-end">
        <Button onClick={onClose}>Cancel</Button>
        <Button variant="primary" onClick={onClose}>
          Done
        </Button>
      </div>
    </Dialog>
  );
}

function StatusExamples() {
  const [state, setState] = useState<'loaded' | 'loading' | 'error' | 'empty'>('loaded');
  return (
    <>
      <div className="design-row">
        <Badge>Local</Badge>
        <Badge tone="success">Saved</Badge>
        <Badge tone="warning">Needs attention</Badge>
        <Badge tone="danger">Failed</Badge>
        <Badge tone="accent">Selected</Badge>
      </div>
      <div className="design-row">
        <Button onClick={() => setState('loading')}>Show loading</Button>
        <Button onClick={() => setState('error')}>Show error</Button>
        <Button onClick={() => setState('empty')}>Show empty</Button>
        <Button onClick={() => appStore.toast('Example saved.', 'success')}>Show toast</Button>
      </div>
      <div className="design-frame">
        <Feedback
          loading={state === 'loading' ? 'Loading example…' : false}
          error={state === 'error' ? 'The example could not load.' : null}
          empty={state === 'empty' ? { title: 'Nothing here yet', detail: 'Explain the next useful action.' } : null}
          retry={() => setState('loaded')}
        >
          {state === 'loaded' ? <p className="design-purpose">Example loaded.</p> : null}
        </Feedback>
      </div>
    </>
  );
}

function SurfaceExamples({ openDialog, openSheet }: { openDialog: () => void; openSheet: () => void }) {
  const [menu, setMenu] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  return (
    <>
      <div className="design-row">
        <Button onClick={openDialog}>Open dialog</Button>
        <Button onClick={openSheet}>Open sheet</Button>
        <Button ref={anchor} aria-haspopup="menu" aria-expanded={menu} onClick={() => setMenu(!menu)}>
          Open menu
        </Button>
      </div>
      {menu ? (
        <Menu label="Example actions" anchor={anchor.current} onClose={() => setMenu(false)}>
          <MenuItem
            onClick={() => {
              setMenu(false);
              toast('Example copied.');
            }}
          >
            Copy example
          </MenuItem>
          <MenuItem disabled>Unavailable action</MenuItem>
          <MenuItem onClick={() => setMenu(false)}>Close menu</MenuItem>
        </Menu>
      ) : null}
    </>
  );
}

function ExampleSheets({ open, onClose }: { open: 'example' | 'long' | null; onClose: () => void }) {
  return (
    <ModalPresence open={open !== null}>
      {open === 'example' ? (
        <Sheet key="example" title="Example sheet" onClose={onClose}>
          <Row title="A temporary choice" onClick={onClose} />
          <Row title="Another choice" onClick={onClose} />
        </Sheet>
      ) : open === 'long' ? (
        <Sheet key="long" title="Example list" onClose={onClose}>
          {Array.from({ length: 20 }, (_, i) => (
            <Row key={i} title={`Example choice ${i + 1}`} onClick={onClose} />
          ))}
        </Sheet>
      ) : null}
    </ModalPresence>
  );
}

export function DesignGallery({ from }: { from: 'appearance' | 'developer' }) {
  const theme = useStore((s) => s.theme, appStore);
  const [dialog, setDialog] = useState(false);
  const [sheet, setSheet] = useState<'example' | 'long' | null>(null);
  const [segment, setSegment] = useState<'board' | 'table' | 'calendar'>('board');
  const [name, setName] = useState('');
  const [validated, setValidated] = useState(false);
  const [on, setOn] = useState(true);
  const back: BackTarget = from === 'developer' ? { label: 'Developer', path: ['developer'] } : { label: 'Appearance', path: ['appearance'] };
  return (
    <SettingsPage title="Design system" back={back} className="design-gallery">
      <p className="st-lead-text">
        The same foundations and components used by Tovrin on your computer, phone and browser. These examples don’t
        change your notes or account.
      </p>
      <SettingsGroup title="Preview">
        <SettingsRow label="Theme">
          <Select aria-label="Preview theme" value={theme} onChange={(e) => appStore.setTheme(e.target.value as Theme)}>
            {THEME_CHOICES.map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </Select>
        </SettingsRow>
      </SettingsGroup>

      <Topic
        title="Color and surfaces"
        purpose="Canvas holds the page. Surface holds controls and cards. Accent marks selection; status colors always accompany words."
      >
        <div className="design-swatches">
          {SWATCHES.map((name) => (
            <figure className="design-swatch" key={name}>
              <span className="design-chip" style={{ background: `var(--${name})` }} />
              <figcaption>{`--${name}`}</figcaption>
            </figure>
          ))}
        </div>
      </Topic>

      <Topic
        title="Typography"
        purpose="Inter is the interface and writing face. JetBrains Mono is for code and identifiers. Roles define hierarchy independently of HTML heading level."
      >
        {TYPE_ROLES.map(([role, t]) => (
          <div className="design-type" key={role}>
            <div className={`type-${role}`}>A quiet place to think</div>
            <div className="design-caption">{`${role} · ${t.size}px / ${t.line} · weight ${t.weight}`}</div>
          </div>
        ))}
      </Topic>

      <Topic
        title="Spacing"
        purpose="Use the shared spacing scale for rhythm. Larger steps separate sections; smaller steps associate a label, value and control."
      >
        {SPACING.map((n) => (
          <div className="design-space" key={n}>
            <span className="design-bar" style={{ width: n }} />
            <span className="design-caption">{n}</span>
          </div>
        ))}
      </Topic>

      <Topic
        title="Actions"
        purpose="Primary advances the current task. Secondary supports it. Ghost is quiet; danger identifies destructive actions. Links navigate. Icon buttons require a name."
      >
        <div className="design-row">
          <Button variant="primary" onClick={() => setDialog(true)}>
            Primary action
          </Button>
          <Button variant="secondary">Secondary</Button>
          <Button variant="ghost">Ghost</Button>
          <Button variant="danger" onClick={() => appStore.toast('Example only: nothing was deleted.', 'info')}>
            Destructive example
          </Button>
          <Button disabled>Unavailable</Button>
          <IconButton label="Add example" variant="ghost">
            <Plus size={16} aria-hidden="true" />
          </IconButton>
          <IconButton label="Dismiss example" variant="ghost">
            <X size={16} aria-hidden="true" />
          </IconButton>
          <AsyncButton action={() => wait(700)} pendingLabel="Saving example…">
            Async action
          </AsyncButton>
        </div>
      </Topic>

      <Topic
        title="Patterns"
        purpose="Screens compose these instead of drawing their own chrome: a segmented choice at its own width, quiet buttons, tags for facts (yours solid, found ones with a dotted rule), rows on hairlines and a one-line empty state."
      >
        <SegmentedControl
          label="Layout"
          role="group"
          value={segment}
          options={[
            { id: 'board', label: 'Board' },
            { id: 'table', label: 'Table' },
            { id: 'calendar', label: 'Calendar' },
          ]}
          onChange={setSegment}
        />
        <div className="design-row">
          <Button variant="ghost" onClick={() => toast('Marked done, as an example.')}>
            Mark done
          </Button>
          <Tag tone="yours">doing</Tag>
          <Tag tone="found">due Nov 15</Tag>
        </div>
        <div className="design-frame">
          <ListSection label="Today">
            <Row title="Call the framer" subtitle="Workshop" />
            <Row title="Read chapter four" subtitle="Reading list" />
          </ListSection>
        </div>
        <Empty>Nothing saved yet</Empty>
      </Topic>

      <Topic
        title="Fields and preferences"
        purpose="A field keeps its label, help and validation together. Switches change an immediate preference; selects choose one value."
      >
        <Field
          label="Example name"
          hint="Use a name you can recognize."
          error={validated && name.trim() === '' ? 'Enter a name to continue.' : undefined}
        >
          <Input value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <div className="design-row">
          <Button onClick={() => setValidated(true)}>Validate example</Button>
          <Switch on={on} label="Example switch" onChange={setOn} />
          <Select aria-label="Example select" defaultValue="all">
            <option value="all">All notes</option>
            <option value="pinned">Pinned notes</option>
          </Select>
        </div>
      </Topic>

      <Topic
        title="Status and feedback"
        purpose="Badges describe state. Inline feedback stays beside the affected content. Toasts acknowledge an action; actionable messages remain available."
      >
        <StatusExamples />
      </Topic>

      <Topic
        title="Menus, dialogs and sheets"
        purpose="A menu offers nearby actions. A dialog contains a focused task. A sheet offers temporary choices on a compact screen. Escape closes and restores focus; guarded workflows decide whether closing is allowed."
      >
        <SurfaceExamples openDialog={() => setDialog(true)} openSheet={() => setSheet('example')} />
      </Topic>

      <Topic
        title="Groups and dividers"
        purpose="A group owns its row separators. An explicit divider replaces that boundary; it never adds a second line."
      >
        <SettingsGroup>
          <SettingsRow label="First row" value="One" />
          <SettingsRow label="Second row" value="Two" />
          <Divider />
          <SettingsRow label="Third row" value="Three" />
        </SettingsGroup>
      </Topic>

      <Topic
        title="Motion"
        purpose="Motion explains a change of state. It never delays typing or navigation. Your system’s reduced-motion setting removes movement and surface fades."
      >
        <SettingsGroup>
          <SettingsRow label="Control feedback and exit" value={`${DesignTokens.motion.duration.quick} ms`} />
          <SettingsRow label="Page and dialog entrance" value={`${DesignTokens.motion.duration.standard} ms`} />
          <SettingsRow label="Sheet entrance" value={`${DesignTokens.motion.duration.sheet} ms`} />
        </SettingsGroup>
      </Topic>

      <Topic
        title="Touch interactions"
        purpose="Press a control, then slide away to cancel its feedback. Pull a sheet down by its header to close it; a short pull settles back. Long lists scroll below the header. All gestures also have ordinary buttons."
      >
        <div className="design-row">
          <Button onClick={() => setSheet('long')}>Open long sheet</Button>
        </div>
        <p className="design-purpose">
          On a phone, tap the current navigation tab to return to the top. Tap Search again to focus its field. Editing
          tools keep your text selection and keyboard in place.
        </p>
      </Topic>

      <ModalPresence open={dialog}>{dialog ? <ExampleDialog onClose={() => setDialog(false)} /> : null}</ModalPresence>
      <ExampleSheets open={sheet} onClose={() => setSheet(null)} />
    </SettingsPage>
  );
}

const SAMPLE_TABS = [
  { id: 'general', label: 'General' },
  { id: 'ai', label: 'AI' },
  { id: 'plugins', label: 'Plugins' },
  { id: 'privacy', label: 'Privacy' },
] as const;

function PersonRow() {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  return (
    <SettingsRow label="Ada Byron" meta="ada@example.com" leading={<Avatar name="Ada Byron" />}>
      <IconButton ref={anchor} label="More" variant="ghost" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <MoreHorizontal size={16} aria-hidden="true" />
      </IconButton>
      {open ? (
        <Menu label="Sample actions" anchor={anchor.current} onClose={() => setOpen(false)} align="end">
          <MenuItem
            onClick={() => {
              setOpen(false);
              toast('Sample: support ID copied');
            }}
          >
            Copy support ID
          </MenuItem>
        </Menu>
      ) : null}
    </SettingsRow>
  );
}

function Decisions() {
  const [asking, setAsking] = useState(false);
  return (
    <SettingsGroup title="Decisions">
      <SettingsRow label="Confirm with a figure" accent onClick={() => setAsking(true)} />
      <DangerRow
        label="Delete space"
        confirm={{
          title: 'Delete Field notes?',
          line: 'Its notes and files leave this device. This can’t be undone.',
          action: 'Delete space',
          run: async () => {
            await wait(300);
            toast('Sample: nothing was deleted');
          },
        }}
      />
      <ModalPresence open={asking}>
        {asking ? (
          <ConfirmDialog
            title="Switch Field notes to Tovrin private AI?"
            line="Its 42 notes will be read again."
            figure={<SettingsGlyph name="Tovrin private AI" icon="sparkles" tile={56} />}
            confirm="Switch"
            tone="primary"
            onConfirm={async () => {
              await wait(300);
              toast('Sample: nothing was switched');
            }}
            onClose={() => setAsking(false)}
          />
        ) : null}
      </ModalPresence>
    </SettingsGroup>
  );
}

export function SettingsGallery() {
  const [tab, setTab] = useState<(typeof SAMPLE_TABS)[number]['id']>('general');
  const [switchOn, setSwitchOn] = useState(true);
  const [name, setName] = useState('Field notes');
  const [model, setModel] = useState('tovrin');
  const [approval, setApproval] = useState('ask');
  const [plugins, setPlugins] = useState({ tasks: true, library: false });
  const [show, setShow] = useState('all');
  return (
    <SettingsPage
      title="Settings patterns"
      back={{ label: 'Developer', path: ['developer'] }}
      chip={<SettingsTag>Sample data</SettingsTag>}
    >
      <SegmentedControl className="st-tabs" label="Sample tabs" value={tab} options={SAMPLE_TABS} onChange={setTab} />

      <SettingsGroup title="Rows">
        <SettingsRow label="Label and value" value="Value" />
        <SettingsRow label="With a second line" meta="At most eight words of hint" />
        <SettingsRow label="Pushes a page" to={['developer']} />
        <SettingsRow label="An action" accent onClick={() => toast('Sample action')} />
        <SettingsRow label="Unavailable" disabled onClick={() => toast('Sample action')} />
        <PersonRow />
      </SettingsGroup>

      <SettingsGroup title="Status tags">
        <SettingsRow label="Success">
          <SettingsTag tone="green">Synced</SettingsTag>
        </SettingsRow>
        <SettingsRow label="Warning">
          <SettingsTag tone="amber">Needs a look</SettingsTag>
        </SettingsRow>
        <SettingsRow label="Plain">
          <SettingsTag>On this device</SettingsTag>
        </SettingsRow>
        <SettingsRow label="Danger">
          <SettingsTag tone="red">Revoked</SettingsTag>
        </SettingsRow>
        <SettingsRow label="Accent">
          <SettingsTag tone="violet">New</SettingsTag>
        </SettingsRow>
      </SettingsGroup>

      <SettingsGroup title="Controls" foot="One caption at most, for money, privacy or what can't be undone">
        <SettingsSwitchRow label="A switch" on={switchOn} onChange={setSwitchOn} />
        <SettingsSwitchRow
          label="A switch that fails"
          meta="It snaps back and says why"
          on={false}
          onChange={async () => {
            await wait(300);
            throw new Error("Couldn't reach this device's engine");
          }}
        />
        <SettingsTextRow
          label="Name"
          value={name}
          onSave={async (text) => {
            await wait(400);
            setName(text);
          }}
        />
        <SettingsTextRow
          label="A field that fails"
          value="Leave me"
          onSave={async () => {
            await wait(300);
            throw new Error('That name is taken');
          }}
        />
        <SettingsChoiceRow
          label="Model"
          value={model}
          options={[
            { value: 'tovrin', label: 'Tovrin private AI' },
            { value: 'qwen', label: 'Qwen3.5 2B on this device' },
            { value: 'off', label: 'Off' },
          ]}
          onChange={setModel}
        />
        <SettingsRow label="In a row" meta="Small text actions">
          <Button variant="ghost" onClick={() => toast('Sample: denied')}>
            Deny
          </Button>
          <Button variant="primary" onClick={() => toast('Sample: approved')}>
            Approve
          </Button>
        </SettingsRow>
      </SettingsGroup>

      <SettingsGroup title="One of several">
        <SettingsRow label="Ask each time" checked={approval === 'ask'} onClick={() => setApproval('ask')} />
        <SettingsRow label="Approve automatically" checked={approval === 'auto'} onClick={() => setApproval('auto')} />
        <SettingsRow label="Standing grant" meta="While every device is off" checked={false} disabled value={<SettingsTag>Soon</SettingsTag>} />
      </SettingsGroup>

      <SettingsGroup title="A list of plugins">
        <SettingsRow label="Tasks" meta="Tasks view · 2 facts" leading={<SettingsGlyph name="Tasks" icon="tasks" />} to={['developer']}>
          <Switch on={plugins.tasks} label="Tasks in Field notes" onChange={(on) => setPlugins({ ...plugins, tasks: on })} />
        </SettingsRow>
        <SettingsRow label="Library" meta="Library view · 8 facts" leading={<SettingsGlyph name="Library" icon="books" />} to={['developer']}>
          <Switch on={plugins.library} label="Library in Field notes" onChange={(on) => setPlugins({ ...plugins, library: on })} />
        </SettingsRow>
        <LearnMore label="Learn about plugins">
          <p>Explanations that matter sit here, collapsed. Everything else is cut.</p>
        </LearnMore>
      </SettingsGroup>

      <div className="design-row">
        <SettingsFilter
          label="Show"
          value={show}
          options={[
            { value: 'all', label: 'All activity' },
            { value: 'sent', label: 'Sent' },
            { value: 'refused', label: 'Refused' },
          ]}
          onChange={setShow}
        />
      </div>
      <SettingsGroup title="Loading">
        <Skeleton count={3} />
      </SettingsGroup>
      <SettingsGroup title="An error">
        <Feedback error="Couldn't load the sample list." retry={() => toast('Sample retry')} />
      </SettingsGroup>
      <SettingsGroup title="Signed out">
        <SettingsRow label="Sign in" meta="For sync and Tovrin private AI" accent onClick={() => toast('Sample: opens sign-in')} />
      </SettingsGroup>
      <SettingsGroup title="Empty">
        <Feedback empty={{ title: 'No keys yet' }}>
          <Button onClick={() => toast('Sample: adds a key')}>Add a key</Button>
        </Feedback>
      </SettingsGroup>
      <SettingsGroup title="Warning caption" foot="Not running on this computer: the model isn't downloaded" warn>
        <SettingsRow label="Runs on" value="Any of my devices" />
      </SettingsGroup>
      <Disclosure label="For developers">
        <table className="st-table">
          <thead>
            <tr>
              <th>Kind</th>
              <th>Name</th>
              <th>Details</th>
            </tr>
          </thead>
          <tbody>
            <tr>
              <td>Attribute</td>
              <td className="st-mono">tasks/due</td>
              <td>A date</td>
            </tr>
            <tr>
              <td>Type</td>
              <td>Task</td>
              <td>Blocks where tasks/task is set</td>
            </tr>
          </tbody>
        </table>
      </Disclosure>

      <Decisions />
    </SettingsPage>
  );
}
