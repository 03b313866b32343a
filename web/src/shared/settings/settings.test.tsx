// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { $, $$, cleanup, click, key, render, typeInto } from '../ui/testRender';
import { PublishedBarProvider, usePublishedBar } from '../../chrome/PageBar';
import { appStore } from '../../store/appStore';
import { ConfirmDialog } from './confirm';
import { SettingsChoiceRow, SettingsTextRow, textRowSave } from './fields';
import { glyphIcon, glyphTint, resolveBack, settingsHash } from './places';
import { SettingsRow, SettingsSwitchRow } from './rows';
import { SettingsPage } from './SettingsPage';

afterEach(() => cleanup());

const flush = () => act(async () => {});

const realMatchMedia = window.matchMedia;

/** Answers the layout queries as a window of this width would. */
function setWidth(width: number) {
  window.matchMedia = ((query: string) => ({
    matches: query.includes('699.98px') ? width < 700 : query.includes('1100px') ? width <= 1100 : false,
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
}

afterEach(() => {
  window.matchMedia = realMatchMedia;
});

describe('settings places', () => {
  it('encodes each segment of a settings hash', () => {
    expect(settingsHash(['space', 'a/b c'])).toBe('#/settings/space/a%2Fb%20c');
    expect(settingsHash([])).toBe('#/settings/');
  });

  it.each([
    ['compact, no back, inner page', 'compact', undefined, ['storage'], { label: 'Settings', path: [] }],
    ['compact, no back, root', 'compact', undefined, [], null],
    ['compact keeps a back to the root', 'compact', { label: 'Settings', path: [] }, ['storage'], { label: 'Settings', path: [] }],
    ['wide drops a back to the root', 'wide', { label: 'Settings', path: [] }, ['storage'], null],
    ['medium drops a back to the root', 'medium', { label: 'Settings', path: [] }, ['about'], null],
    ['wide keeps a deeper back', 'wide', { label: 'Developer', path: ['developer'] }, ['developer', 'gallery'], { label: 'Developer', path: ['developer'] }],
  ] as const)('back: %s', (_name, layout, back, path, want) => {
    expect(resolveBack(back, layout, path)).toEqual(want);
  });

  it.each([
    ['an icon name wins', 'books', 'Tasks', '', 'book'],
    ['a reading list', undefined, 'My reading list', '', 'book'],
    ['a read list', undefined, 'Read list', '', 'book'],
    ['a web address in the description', undefined, 'Saver', 'Keeps a web address', 'link'],
    ['minutes count', undefined, 'Reading time', 'in minutes', 'hash'],
    ['to-do', undefined, 'My to-do list', '', 'list'],
    ['summaries', undefined, 'Summarizer', '', 'sparkles'],
    ['only at word starts', undefined, 'Rebook', 'Fandate', 'plug'],
    ['nothing matches', undefined, 'Weather', '', 'plug'],
  ])('glyph: %s', (_name, icon, name, about, want) => {
    expect(glyphIcon(icon, name, about)).toBe(want);
  });

  it('tints a glyph by a 31-hash of its name, modulo the five kind colours', () => {
    // "a" is 97: 97 mod 5 = 2; "ab" is 97 × 31 + 98 = 3105: mod 5 = 0.
    expect(glyphTint('a')).toBe('source');
    expect(glyphTint('ab')).toBe('question');
    // The hash stays an unsigned 32-bit number however long the name is.
    expect(['question', 'claim', 'source', 'idea', 'todo']).toContain(glyphTint('x'.repeat(500)));
  });
});

describe('SettingsTextRow', () => {
  it.each([
    ['the same text with spaces', ' Name ', 'Name', false, 'restore'],
    ['empty while required', '   ', 'Name', true, 'restore'],
    ['empty while optional', '', 'Name', false, { save: '' }],
    ['a new text, trimmed', '  Other ', 'Name', true, { save: 'Other' }],
  ] as const)('leaving with %s', (_name, draft, value, required, want) => {
    expect(textRowSave(draft, value, required)).toEqual(want);
  });

  it('shows a failed save in its meta line, keeps the draft, and Escape restores the stored value', async () => {
    const onSave = vi.fn(async () => {
      throw new Error('That name is taken');
    });
    render(<SettingsTextRow label="Name" value="Leave me" meta="Shown to others" onSave={onSave} />);
    const input = $<HTMLInputElement>('input');
    act(() => input.focus());
    typeInto(input, ' Taken ');
    act(() => input.blur());
    await flush();
    expect(onSave).toHaveBeenCalledWith('Taken');
    expect($('[role="alert"]').textContent).toBe('That name is taken');
    expect(input.value).toBe(' Taken ');
    act(() => input.focus());
    key(input, 'Escape');
    expect(input.value).toBe('Leave me');
    expect($$('[role="alert"]')).toEqual([]);
    expect(onSave).toHaveBeenCalledTimes(1);
  });

  it('saves on Enter, disables the field while saving and shows "Saved"', async () => {
    let finish!: () => void;
    const onSave = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<SettingsTextRow label="Port" value="80" numeric unit="port" onSave={onSave} />);
    const input = $<HTMLInputElement>('input');
    act(() => input.focus());
    typeInto(input, '80a81');
    expect(input.value).toBe('8081');
    key(input, 'Enter');
    act(() => input.blur());
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(input.disabled).toBe(true);
    await act(async () => finish());
    expect(input.disabled).toBe(false);
    expect($('[aria-label="Saved"]')).toBeTruthy();
  });
});

describe('SettingsSwitchRow', () => {
  it('flips back and shows the reason when its change fails; the next change clears it', async () => {
    let fail = true;
    const onChange = vi.fn(async () => {
      if (fail) throw new Error("Couldn't reach this device's engine");
    });
    render(<SettingsSwitchRow label="A switch that fails" meta="It snaps back and says why" on={false} onChange={onChange} />);
    const sw = $('[role="switch"]');
    click(sw);
    expect(sw.getAttribute('aria-checked')).toBe('true');
    await flush();
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect($('[role="alert"]').textContent).toBe("Couldn't reach this device's engine");
    fail = false;
    click(sw);
    expect($$('[role="alert"]')).toEqual([]);
    await flush();
    expect($('.st-meta').textContent).toBe('It snaps back and says why');
  });
});

describe('SettingsRow', () => {
  it.each([
    ['a place', { to: ['storage'] }, 'A', '#/settings/storage'],
    ['another page', { to: '#/plugins/build' }, 'A', '#/plugins/build'],
    ['an action', { onClick: () => {} }, 'BUTTON', null],
    ['a disabled place', { to: ['storage'], disabled: true }, 'DIV', null],
    ['a plain row', {}, 'DIV', null],
  ] as const)('with %s', (_name, props, tag, href) => {
    const { container } = render(<SettingsRow label="Row" {...(props as object)} />);
    const row = container.firstElementChild!;
    expect(row.tagName).toBe(tag);
    expect(row.getAttribute('href')).toBe(href);
    expect(row.hasAttribute('data-ui-row')).toBe(true);
  });

  it('splits a navigating row with controls into a hit area and an unfocusable chevron link', () => {
    render(
      <SettingsRow label="Tasks" to={['developer']}>
        <button type="button">Switch</button>
      </SettingsRow>,
    );
    expect($('a.st-hit').getAttribute('href')).toBe('#/settings/developer');
    expect($('a.st-chev').getAttribute('tabindex')).toBe('-1');
  });

  it('cuts a long text value with an ellipsis and titles it with the whole', () => {
    const long = 'x'.repeat(60);
    render(<SettingsRow label="Path" value={long} />);
    expect($('.st-value').textContent).toBe(`${'x'.repeat(47)}…`);
    expect($('.st-value').getAttribute('title')).toBe(long);
  });
});

describe('SettingsChoiceRow on a phone', () => {
  it('opens a push page; picking the current option closes it without calling onChange', async () => {
    setWidth(400);
    const onChange = vi.fn();
    const options = [
      { value: 'a', label: 'Tovrin private AI' },
      { value: 'b', label: 'Off', hint: 'Nothing reads your notes' },
    ];
    render(
      <SettingsPage title="AI">
        <SettingsChoiceRow label="Model" value="a" options={options} onChange={onChange} />
      </SettingsPage>,
    );
    click($('.st-choice'));
    const page = $('.st-push[role="dialog"]');
    expect(page.getAttribute('aria-label')).toBe('Model');
    expect($('.bar-back', page).getAttribute('aria-label')).toBe('Back to AI');
    const radios = $$('[role="radio"]', page);
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    click(radios[0]);
    await flush();
    expect($$('.st-push')).toEqual([]);
    expect(onChange).not.toHaveBeenCalled();
    click($('.st-choice'));
    click($$('[role="radio"]')[1]);
    expect(onChange).toHaveBeenCalledWith('b');
  });
});

function PublishedBack() {
  const bar = usePublishedBar();
  return <output>{bar?.back ? bar.back.label : 'none'}</output>;
}

describe('SettingsPage', () => {
  it.each([
    ['a wide window shows no back to the settings root', 1280, 'none'],
    ['a phone shows "Settings"', 400, 'Settings'],
  ])('%s', (_name, width, want) => {
    setWidth(width);
    appStore.applyRoute({ name: 'settings', path: ['storage'] });
    render(
      <PublishedBarProvider>
        <SettingsPage title="Storage" back={{ label: 'Settings', path: [] }} />
        <PublishedBack />
      </PublishedBarProvider>,
    );
    expect($('output').textContent).toBe(want);
  });
});

describe('ConfirmDialog', () => {
  it('disables its buttons while confirming, shows a failure and lets the person try again', async () => {
    let fail!: (e: Error) => void;
    const onClose = vi.fn();
    render(
      <ConfirmDialog
        title="Delete Field notes?"
        line="This can't be undone."
        confirm="Delete space"
        onConfirm={() => new Promise((_r, reject) => (fail = reject))}
        onClose={onClose}
      />,
    );
    const buttons = () => $$<HTMLButtonElement>('.st-confirm button');
    click(buttons().find((b) => b.textContent === 'Delete space')!);
    expect(buttons().every((b) => b.disabled)).toBe(true);
    key($('.st-confirm'), 'Escape');
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => fail(new Error('The space is open elsewhere')));
    expect($('.st-confirm [role="alert"]').textContent).toBe('The space is open elsewhere');
    expect(buttons().every((b) => !b.disabled)).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
  });
});
