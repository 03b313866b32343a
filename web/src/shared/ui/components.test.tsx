// @vitest-environment happy-dom
import { act, useRef, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Button, Field, Input, SegmentedControl, Switch } from './controls';
import { Skeleton } from './lists';
import { Modal } from './Modal';
import { Menu, MenuItem } from './Popup';
import { $, $$, cleanup, click, key, render } from './testRender';
import { useFocusTrap } from './useFocusTrap';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('controls', () => {
  it('a switch reports the opposite value and shows its state', () => {
    const onChange = vi.fn();
    render(<Switch on={false} label="Sync" onChange={onChange} />);
    const sw = $('[role=switch]');
    expect(sw.getAttribute('aria-checked')).toBe('false');
    expect(sw.className).toBe('ui-button switch');
    click(sw);
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it('a field describes its input by hint and error and marks it invalid', () => {
    render(<Field id="name" label="Name" hint="Shown to others" error="Too long" />);
    const input = $('input');
    expect(input.id).toBe('name');
    expect(input.getAttribute('aria-describedby')).toBe('name-hint name-error');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(input.className).toBe('ui-input field');
    expect($('#name-error').getAttribute('role')).toBe('alert');
  });

  it('segmented controls are tabs by default and pressed buttons in a group', () => {
    const options = [
      { id: 'a', label: 'A' },
      { id: 'b', label: 'B' },
    ];
    render(<SegmentedControl value="b" options={options} onChange={() => {}} label="Mode" />);
    expect($$('[role=tab]').map((b) => b.getAttribute('aria-selected'))).toEqual(['false', 'true']);
    cleanup();
    render(<SegmentedControl value="a" options={options} onChange={() => {}} label="Mode" role="group" />);
    expect($$('button').map((b) => b.getAttribute('aria-pressed'))).toEqual(['true', 'false']);
    // The segments look alike but for the current one: none of them takes a button variant.
    expect($$('button').map((b) => b.className)).toEqual(['ui-button ui-segment on', 'ui-button ui-segment']);
  });
});

describe('Skeleton', () => {
  it('is never shown when loading ends before 240 ms', () => {
    vi.useFakeTimers();
    const r = render(<Skeleton />);
    act(() => vi.advanceTimersByTime(239));
    expect(document.querySelector('[role=status]')).toBeNull();
    r.unmount();
    act(() => vi.advanceTimersByTime(10));
    expect(document.querySelector('[role=status]')).toBeNull();
  });

  it('appears after 240 ms with its rows, widths set through the style object', () => {
    vi.useFakeTimers();
    render(<Skeleton count={3} />);
    act(() => vi.advanceTimersByTime(240));
    expect($('[role=status]').getAttribute('aria-label')).toBe('Loading');
    const bars = $$<HTMLElement>('.ui-skeleton-bar');
    expect(bars).toHaveLength(6);
    expect(bars[2].style.width).toBe('55%');
  });
});

function MenuHarness({ onPick }: { onPick: (s: string) => void }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement | null>(null);
  return (
    <>
      <Button ref={anchor} onClick={() => setOpen(true)}>
        Open
      </Button>
      {open ? (
        <Menu label="Actions" anchor={anchor.current} onClose={() => setOpen(false)}>
          <MenuItem onClick={() => onPick('one')}>One</MenuItem>
          <MenuItem disabled>Two</MenuItem>
          <MenuItem onClick={() => onPick('three')}>Three</MenuItem>
          <MenuItem checked onClick={() => onPick('four')}>
            Four
          </MenuItem>
        </Menu>
      ) : null}
    </>
  );
}

describe('Menu', () => {
  it('moves with the arrows past disabled items, wraps, and returns focus on Escape', () => {
    const onPick = vi.fn();
    render(<MenuHarness onPick={onPick} />);
    const opener = $('button');
    opener.focus();
    click(opener);
    const menu = $('.ui-menu');
    expect(menu.getAttribute('role')).toBe('menu');
    expect(document.activeElement?.textContent).toBe('One');
    const seen: string[] = [];
    for (const k of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'End', 'Home']) {
      key(document.activeElement!, k);
      seen.push(document.activeElement!.textContent!);
    }
    expect(seen).toEqual(['Three', 'Four', 'One', 'Four', 'Four', 'One']);
    expect($('[role=menuitemcheckbox]').getAttribute('aria-checked')).toBe('true');
    const esc = key(document.activeElement!, 'Escape');
    expect(esc.defaultPrevented).toBe(true);
    expect(document.querySelector('.ui-menu')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('closes on a pointer-down outside but not inside', () => {
    render(<MenuHarness onPick={() => {}} />);
    click($('button'));
    act(() => {
      $('.ui-menu-item').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    });
    expect(document.querySelector('.ui-menu')).not.toBeNull();
    act(() => {
      document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    });
    expect(document.querySelector('.ui-menu')).toBeNull();
  });

  it('keys never leave the menu', () => {
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    render(<MenuHarness onPick={() => {}} />);
    click($('button'));
    key(document.activeElement!, 'ArrowDown');
    key(document.activeElement!, 'x');
    document.removeEventListener('keydown', outer);
    expect(outer).not.toHaveBeenCalled();
  });
});

function Trap({ active }: { active: boolean }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useFocusTrap(ref, active);
  return (
    <div ref={ref}>
      <button>first</button>
      <button disabled>off</button>
      <input />
      <div inert>
        <button>hidden</button>
      </div>
      <button>last</button>
    </div>
  );
}

describe('useFocusTrap', () => {
  it('cycles Tab and Shift+Tab among enabled controls and returns focus afterwards', () => {
    const outside = document.createElement('button');
    document.body.appendChild(outside);
    outside.focus();
    const r = render(<Trap active />);
    const last = $$('button').find((b) => b.textContent === 'last')!;
    last.focus();
    const e = key(last, 'Tab');
    expect(e.defaultPrevented).toBe(true);
    expect(document.activeElement?.textContent).toBe('first');
    key(document.activeElement!, 'Tab', { shiftKey: true });
    expect(document.activeElement?.textContent).toBe('last');
    key(document.activeElement!, 'Tab', { shiftKey: true });
    expect(document.activeElement?.tagName).toBe('INPUT');
    r.rerender(<Trap active={false} />);
    expect(document.activeElement).toBe(outside);
  });
});

describe('Modal', () => {
  it('closes on Escape unless the caller prevented it', () => {
    const onClose = vi.fn();
    let prevent = true;
    render(
      <Modal label="Rename" onClose={onClose} onKeyDown={(e) => prevent && e.preventDefault()}>
        <Input />
      </Modal>,
    );
    const dialog = $('[role=dialog]');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    key($('input'), 'Escape');
    expect(onClose).not.toHaveBeenCalled();
    prevent = false;
    key($('input'), 'Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('swallows files dropped on it and stops pastes', () => {
    const outsideDrop = vi.fn();
    const outsidePaste = vi.fn();
    document.addEventListener('drop', outsideDrop);
    document.addEventListener('paste', outsidePaste);
    render(
      <Modal label="Rename" onClose={() => {}}>
        <Input />
      </Modal>,
    );
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    act(() => {
      $('input').dispatchEvent(drop);
      $('input').dispatchEvent(new Event('paste', { bubbles: true }));
    });
    document.removeEventListener('drop', outsideDrop);
    document.removeEventListener('paste', outsidePaste);
    expect(drop.defaultPrevented).toBe(true);
    expect(outsideDrop).not.toHaveBeenCalled();
    expect(outsidePaste).not.toHaveBeenCalled();
  });

  it('closes on a scrim click only with dismissOutside, and not after a drag', () => {
    const onClose = vi.fn();
    const r = render(<Modal label="x" onClose={onClose} />);
    const press = (el: Element, x2 = 5) =>
      act(() => {
        el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: 5, clientY: 5, button: 0 }));
        el.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: x2, clientY: 5, button: 0 }));
      });
    press($('.modal-backdrop'));
    expect(onClose).not.toHaveBeenCalled();
    r.unmount();
    render(<Modal label="x" onClose={onClose} dismissOutside />);
    press($('.modal-backdrop'), 30);
    press($('.modal'));
    expect(onClose).not.toHaveBeenCalled();
    press($('.modal-backdrop'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
