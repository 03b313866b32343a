// What the desktop window shows, read through the accessibility bus of the test's own D-Bus session (the web engine
// publishes the page's roles, names and texts there, as a screen reader sees them), and the pointer driven onto it
// with xdotool: controls are found by role and name, as a person finds them, and clicked where they are drawn.
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './session.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// Debian's own Python, which has the GObject bindings of the accessibility library.
const python = '/usr/bin/python3';

/** Why the accessibility bus can't be read here, or false when it can. */
export function a11yMissing() {
  try {
    execFileSync(python, ['-c', "import gi; gi.require_version('Atspi', '2.0'); from gi.repository import Atspi"], { stdio: 'ignore' });
    return false;
  } catch {
    return 'python3-gi with the Atspi bindings (gir1.2-atspi-2.0) is missing';
  }
}

export function screenReader(session, app = 'tovrin-desktop') {
  const env = { ...process.env, ...session.env };
  const xdo = (...args) => execFileSync('xdotool', args, { env });
  let seen = [];

  // Every element showing, in document order; each knows its parent's index and its text's pieces with their boxes.
  function read() {
    try {
      const out = execFileSync(python, [join(here, 'a11y_tree.py'), app], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 30000 });
      seen = JSON.parse(out);
    } catch {
      seen = []; // the page is being replaced or the bus is busy: nothing to see this time
    }
    return seen;
  }

  const matches = (want, value) => (want instanceof RegExp ? want.test(value) : want === value);
  const inside = (tree, node, ancestor) => {
    for (let p = node.parent; p >= 0; p = tree[p].parent) if (tree[p] === ancestor) return true;
    return false;
  };

  // The elements matching `q`: `role`, `name` (exact text or a pattern), `text` (a piece of its text), `states` it
  // must have, `not` states it must not have, `within` (another query its element must be inside).
  function query(tree, q) {
    const scope = q.within ? query(tree, q.within) : null;
    return tree.filter((n) => (q.role === undefined || n.role === q.role)
      && (q.name === undefined || matches(q.name, n.name))
      && (q.text === undefined || (n.pieces ?? []).some((p) => matches(q.text, p[0])))
      && (q.states ?? []).every((s) => n.states.includes(s))
      && !(q.not ?? []).some((s) => n.states.includes(s))
      && (!scope || scope.some((s) => inside(tree, n, s))));
  }

  const describe = (q) => [q.role ?? 'element', q.name !== undefined ? `"${q.name}"` : '', q.text !== undefined ? `with text "${q.text}"` : '',
    q.states?.length ? `(${q.states.join(', ')})` : '', q.not?.length ? `(not ${q.not.join(', ')})` : '',
    q.within ? `inside ${describe(q.within)}` : ''].filter(Boolean).join(' ');

  // What was showing, for failure messages: named controls and the texts, in order.
  function summary(tree = seen) {
    const parts = [];
    for (const n of tree) {
      if (n.name && !['application', 'frame', 'document web'].includes(n.role)) parts.push(`${n.role} "${n.name}"${n.states.includes('checked') ? ' (checked)' : ''}`);
      for (const p of n.pieces ?? []) if (p[0] !== n.name) parts.push(`"${p[0]}"`);
    }
    const text = [...new Set(parts)].join('; ');
    return text.length > 3000 ? `${text.slice(0, 3000)}…` : text || 'nothing (no page on the accessibility bus)';
  }

  // Waits for an element matching `q` whose box holds still between two readings (a sheet may still be sliding in).
  async function find(q, timeoutMs = 60000) {
    let last;
    return until(describe(q), () => {
      const node = query(read(), q)[0];
      const same = node && last && JSON.stringify(node.box) === JSON.stringify(last.box);
      last = node;
      return same ? node : undefined;
    }, timeoutMs).catch((e) => { throw new Error(`${e.message}; showing: ${summary()}`); });
  }

  // Waits until nothing matches `q` while `present` (another query) shows.
  async function gone(q, present, timeoutMs = 60000) {
    await until(`${describe(q)} to go while ${describe(present)} shows`, () => {
      const tree = read();
      return query(tree, present).length > 0 && query(tree, q).length === 0;
    }, timeoutMs).catch((e) => { throw new Error(`${e.message}; showing: ${summary()}`); });
  }

  const centre = (box) => [Math.round(box[0] + box[2] / 2), Math.round(box[1] + box[3] / 2)];

  function clickAt(node) {
    const [x, y] = centre(node.box);
    xdo('mousemove', String(x), String(y), 'click', '1');
  }

  // Clicks the element matching `q` once it shows.
  async function click(q, timeoutMs) {
    const node = await find(q, timeoutMs);
    clickAt(node);
    return node;
  }

  // Clicks the element matching `q` until `after` (a query) shows; only for clicks that do the same thing when
  // repeated (opening a page, closing a welcome), since a click may land before the page listens.
  async function clickUntil(q, after, timeoutMs = 90000) {
    const end = Date.now() + timeoutMs;
    await click(q, timeoutMs);
    for (;;) {
      try {
        return await find(after, 15000);
      } catch (e) {
        if (Date.now() > end) throw e;
      }
      const again = query(read(), q)[0];
      if (again) clickAt(again);
    }
  }

  // The palette (Ctrl+K): types `words`, waits until the result named `item` is the chosen one, and opens it.
  async function palette(words, item) {
    xdo('key', 'ctrl+k');
    await find({ role: 'combo box', name: 'Search', within: { role: 'dialog', name: 'Search' } });
    xdo('type', '--delay', '40', words);
    await find({ role: 'combo box', name: 'Search', text: words, within: { role: 'dialog', name: 'Search' } });
    await find({ role: 'list item', name: item, states: ['selected'], within: { role: 'list box', name: 'Results' } });
    xdo('key', 'Return');
    await gone({ role: 'dialog', name: 'Search' }, { role: 'document web' });
  }

  return { find, gone, click, clickUntil, palette, xdo };
}
