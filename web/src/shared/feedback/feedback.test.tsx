// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { $, $$, cleanup, click, key, render, typeInto } from '../ui/testRender';
import { AsyncButton } from './AsyncButton';
import { BringButton } from './BringButton';
import { Feedback } from './Feedback';
import { typeahead } from './pickerLogic';
import { SpacePickerList, type AwayEntry, type SpaceEntry } from './SpacePicker';

afterEach(() => cleanup());

const flush = () => act(async () => {});

describe('AsyncButton', () => {
  it('starts the action once when clicked twice quickly, then returns to its label', async () => {
    let finish!: () => void;
    const action = vi.fn(() => new Promise<void>((r) => (finish = r)));
    render(<AsyncButton action={action}>Save</AsyncButton>);
    const b = $<HTMLButtonElement>('button');
    click(b);
    click(b);
    expect(action).toHaveBeenCalledTimes(1);
    expect(b.getAttribute('aria-busy')).toBe('true');
    expect(b.disabled).toBe(true);
    expect(b.textContent).toBe('Working…');
    expect(b.querySelector('.ui-spinner')).not.toBeNull();
    await act(async () => finish());
    expect(b.textContent).toBe('Save');
    expect(b.disabled).toBe(false);
    click(b);
    expect(action).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['a rejected promise', () => Promise.reject(new Error('Server said no')), 'Server said no'],
    ['a synchronous throw', () => { throw new Error('Broken'); }, 'Broken'],
    ['a thrown string', () => Promise.reject('plain text'), 'plain text'],
  ])('reports %s through onError', async (_name, action, message) => {
    const onError = vi.fn();
    render(<AsyncButton action={action} onError={onError} pendingLabel="Saving…">Save</AsyncButton>);
    click($('button'));
    await flush();
    expect(onError).toHaveBeenCalledWith(message);
    expect($('button').textContent).toBe('Save');
  });
});

describe('Feedback', () => {
  it.each([
    [{ error: new Error('Offline'), loading: true }, '.ui-feedback.error', 'alert', 'OfflineTry again'],
    [{ loading: true }, '.ui-feedback.muted', 'status', 'Loading…'],
    [{ loading: 'Fetching spaces…' }, '.ui-feedback.muted', 'status', 'Fetching spaces…'],
    [{ empty: { title: 'No notes', detail: 'Write one' } }, '.ui-feedback.empty', null, 'No notesWrite onechild'],
  ])('%j', (props, selector, role, text) => {
    render(
      <Feedback {...props} retry={() => {}}>
        <span>child</span>
      </Feedback>,
    );
    const box = $(selector);
    expect(box.getAttribute('role')).toBe(role);
    expect(box.textContent).toBe(text);
  });

  it('shows only the children otherwise, and retries on request', () => {
    const retry = vi.fn();
    const r = render(<Feedback><span className="kid">child</span></Feedback>);
    expect(r.container.innerHTML).toBe('<span class="kid">child</span>');
    cleanup();
    render(<Feedback error="Nope" retry={retry} />);
    click($('button'));
    expect(retry).toHaveBeenCalled();
  });
});

it('BringButton spins and is disabled while pending', () => {
  const r = render(<BringButton label="Bring Work here" pending onClick={() => {}} />);
  const b = $<HTMLButtonElement>('button.ui-bring');
  expect(b.disabled).toBe(true);
  expect(b.getAttribute('aria-label')).toBe('Bring Work here');
  expect(b.querySelector('.ui-bring-ring')).not.toBeNull();
  r.rerender(<BringButton label="Bring Work here" onClick={() => {}} />);
  expect(b.disabled).toBe(false);
  expect(b.querySelector('.ui-bring-ring')).toBeNull();
});

const spaces = (n: number, extra: Partial<SpaceEntry>[] = []): SpaceEntry[] =>
  Array.from({ length: n }, (_, i) => ({ id: `s${i}`, name: ['Work', 'Home', 'Books', 'Recipes', 'Garden', 'Travel', 'Music', 'Wood'][i], ...extra[i] }));
const away = (names: string[]): AwayEntry[] =>
  names.map((name, i) => ({ id: `a${i}`, name, row: <span className="away">{name}</span> }));

describe('SpacePicker', () => {
  it('shows no filter for 6 entries and one for 7', () => {
    render(<SpacePickerList title="Spaces" spaces={spaces(6)} onPick={() => {}} />);
    expect(document.querySelector('input')).toBeNull();
    cleanup();
    render(<SpacePickerList title="Spaces" spaces={spaces(5)} away={away(['Old'])} onPick={() => {}} />);
    expect(document.querySelector('input')).toBeNull();
    cleanup();
    render(<SpacePickerList title="Spaces" spaces={spaces(6)} away={away(['Old'])} onPick={() => {}} autoFocusFilter />);
    const input = $<HTMLInputElement>('input');
    expect(input.getAttribute('aria-label')).toBe('Filter spaces');
    expect(input.getAttribute('role')).toBe('combobox');
    expect(input.placeholder).toBe('Filter');
    expect(document.activeElement).toBe(input);
  });

  it('narrows both lists as one types, ignoring case, and picks the first match with Enter', () => {
    const onPick = vi.fn();
    render(<SpacePickerList title="Spaces" spaces={spaces(7)} away={away(['Old work', 'Archive'])} awayTitle="On other devices" onPick={onPick} />);
    const input = $<HTMLInputElement>('input');
    typeInto(input, 'WOR');
    expect($$('.ui-picker-name').map((e) => e.textContent)).toEqual(['Work']);
    expect($$('.away').map((e) => e.textContent)).toEqual(['Old work']);
    typeInto(input, 'o');
    expect($$('.ui-picker-name').map((e) => e.textContent)).toEqual(['Work', 'Home', 'Books']);
    key(input, 'ArrowDown');
    key(input, 'ArrowDown');
    key(input, 'ArrowDown');
    expect(input.getAttribute('aria-activedescendant')).toMatch(/-s0$/);
    key(input, 'ArrowUp');
    key(input, 'Enter');
    expect(onPick).toHaveBeenCalledWith('s2');
    typeInto(input, 'zebra');
    expect($('.ui-picker-empty').textContent).toBe('No space called “zebra”');
  });

  it('never picks a disabled entry', () => {
    const onPick = vi.fn();
    render(<SpacePickerList title="Spaces" spaces={spaces(3, [{ disabled: true }])} onPick={onPick} />);
    click($$('.ui-picker-row')[0]);
    key($$('.ui-picker-row')[0], 'Enter');
    expect(onPick).not.toHaveBeenCalled();
    click($$('.ui-picker-row')[1]);
    expect(onPick).toHaveBeenCalledWith('s1');
  });

  it('without a filter focuses the current space first and jumps by typed letters', () => {
    render(<SpacePickerList title="Spaces" spaces={spaces(5, [{}, {}, { current: true }])} onPick={() => {}} />);
    expect(document.activeElement?.textContent).toContain('Books');
    expect(document.activeElement?.getAttribute('aria-selected')).toBe('true');
    key(document.activeElement!, 'r');
    expect(document.activeElement?.textContent).toContain('Recipes');
    key(document.activeElement!, 'End');
    expect(document.activeElement?.textContent).toContain('Garden');
    key(document.activeElement!, 'ArrowDown');
    expect(document.activeElement?.textContent).toContain('Work');
  });
});

describe('typeahead', () => {
  const list = [{ id: '1', name: 'Garden' }, { id: '2', name: 'Gallery' }, { id: '3', name: 'Home' }];
  it.each([
    ['one letter', null, 'g', 1000, 0, 'g'],
    ['letters within 800 ms extend the text', { text: 'ga', at: 1000 }, 'l', 1800, 1, 'gal'],
    ['a later letter starts over', { text: 'ga', at: 1000 }, 'h', 1801, 2, 'h'],
    ['no match', null, 'z', 0, -1, 'z'],
  ])('%s', (_n, state, letter, now, index, text) => {
    const r = typeahead(state, letter, now, list);
    expect(r.index).toBe(index);
    expect(r.state.text).toBe(text);
  });
});
