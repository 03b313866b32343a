// @vitest-environment happy-dom
import { act, useRef, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Button } from './controls';
import { DetailPane, detailUnmountDelay } from './DetailPane';
import type { Layout } from '../../lib/layout';
import { Menu, MenuItem } from './Popup';
import { $, cleanup, click, key, render } from './testRender';
import { useSheetDrag } from './useSheetDrag';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const pane = (open: boolean, layout: Layout, onClose = () => {}) => (
  <DetailPane open={open} layout={layout} title="Details" label="Details" onClose={onClose}>
    <button className="inside">Inside</button>
  </DetailPane>
);

describe('DetailPane', () => {
  it.each([
    ['wide', 'complementary', false],
    ['medium', 'dialog', true],
    ['compact', 'dialog', true],
  ] as const)('in the %s layout it is a %s (scrim %s)', (layout, role, scrim) => {
    render(pane(true, layout));
    const aside = $('aside');
    expect(aside.getAttribute('role')).toBe(role);
    expect(aside.className).toBe('frame-detail ui-draggable-sheet');
    expect(aside.getAttribute('data-open')).toBe('true');
    expect(aside.hasAttribute('data-detent')).toBe(layout === 'compact');
    expect(document.querySelector('.detail-scrim') !== null).toBe(scrim);
    expect($('.detail-body').className).toBe('detail-body inspector-body ui-sheet-body');
  });

  it('is inert while closed and keeps its content until the closing transition ends', () => {
    vi.useFakeTimers();
    const r = render(pane(true, 'medium'));
    r.rerender(pane(false, 'medium'));
    expect($('aside').hasAttribute('inert')).toBe(true);
    act(() => vi.advanceTimersByTime(detailUnmountDelay - 1));
    expect(document.querySelector('.inside')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(document.querySelector('.inside')).toBeNull();
    expect(detailUnmountDelay).toBe(360);
  });

  it('closes on Escape and on a scrim click', () => {
    const onClose = vi.fn();
    render(pane(true, 'medium', onClose));
    key($('.inside'), 'Escape');
    click($('.detail-scrim'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('traps focus as a dialog but not as a side panel', () => {
    const before = document.createElement('button');
    document.body.appendChild(before);
    before.focus();
    const r = render(pane(true, 'wide'));
    expect(document.activeElement).toBe(before);
    r.unmount();
    render(pane(true, 'medium'));
    expect($('aside').contains(document.activeElement)).toBe(true);
  });
});

function ScrollHarness({ onClose }: { onClose: () => void }) {
  const [open, setOpen] = useState(true);
  const anchor = useRef<HTMLButtonElement | null>(null);
  const [, setReady] = useState(false);
  return (
    <div className="scroller" style={{ overflow: 'auto', height: 100 }}>
      <Button ref={(el) => { anchor.current = el; if (el) setReady(true); }}>Open</Button>
      {open && anchor.current ? (
        <Menu label="m" anchor={anchor.current} onClose={() => { setOpen(false); onClose(); }}>
          <div className="menu-scroll" style={{ overflow: 'auto' }}>
            <MenuItem>One</MenuItem>
          </div>
        </Menu>
      ) : null}
    </div>
  );
}

describe('Menu and scrolling', () => {
  it('closes when the list holding its button scrolls, not when it scrolls inside', () => {
    const onClose = vi.fn();
    render(<ScrollHarness onClose={onClose} />);
    expect(document.querySelector('.ui-menu')).not.toBeNull();
    act(() => {
      $('.menu-scroll').dispatchEvent(new Event('scroll'));
    });
    expect(onClose).not.toHaveBeenCalled();
    const scroller = $('.scroller');
    act(() => {
      scroller.scrollTop = 40;
      scroller.dispatchEvent(new Event('scroll'));
    });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

function DragHarness({ onClose }: { onClose: () => void }) {
  const sheet = useRef<HTMLDivElement | null>(null);
  const handle = useRef<HTMLDivElement | null>(null);
  useSheetDrag({ sheet, handle, onClose });
  return (
    <div ref={sheet} className="sheet">
      <div ref={handle} className="handle">
        <button className="close">x</button>
      </div>
    </div>
  );
}

describe('useSheetDrag', () => {
  const pointer = (el: Element, type: string, y: number, t: number, extra: PointerEventInit = {}) => {
    const e = new PointerEvent(type, { bubbles: true, clientY: y, button: 0, isPrimary: true, pointerId: 1, ...extra });
    Object.defineProperty(e, 'timeStamp', { value: t });
    act(() => {
      el.dispatchEvent(e);
    });
  };

  it('follows the pointer through the style object and closes on a quick flick', () => {
    const onClose = vi.fn();
    render(<DragHarness onClose={onClose} />);
    const handle = $('.handle');
    const sheet = $('.sheet');
    pointer(handle, 'pointerdown', 100, 0);
    expect(sheet.hasAttribute('data-dragging')).toBe(true);
    pointer(handle, 'pointermove', 120, 10);
    expect(sheet.style.getPropertyValue('--sheet-offset')).toBe('20px');
    pointer(handle, 'pointermove', 140, 20);
    pointer(handle, 'pointerup', 140, 30);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(sheet.hasAttribute('data-dragging')).toBe(false);
    expect(sheet.style.getPropertyValue('--sheet-offset')).toBe('');
  });

  it('settles after a slow pull, ignores controls in the handle and cancels on window blur', () => {
    const onClose = vi.fn();
    render(<DragHarness onClose={onClose} />);
    const handle = $('.handle');
    pointer(handle, 'pointerdown', 100, 0);
    pointer(handle, 'pointermove', 140, 400);
    pointer(handle, 'pointerup', 140, 410);
    pointer($('.close'), 'pointerdown', 100, 500);
    expect($('.sheet').hasAttribute('data-dragging')).toBe(false);
    pointer(handle, 'pointerdown', 100, 600);
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    pointer(handle, 'pointerup', 900, 610);
    expect(onClose).not.toHaveBeenCalled();
  });
});
