// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { applyPlatformAttributes, installPressFeedback, keyboardInset, PHONE_VIEWPORT } from './platform';

describe('keyboard inset', () => {
  it.each([
    ['no visual viewport', 800, null, 0],
    ['keyboard open', 800, { height: 450, offsetTop: 0, scale: 1 }, 350],
    ['scrolled visual viewport', 800, { height: 450, offsetTop: 50, scale: 1 }, 300],
    ['zoomed in', 800, { height: 400, offsetTop: 0, scale: 2 }, 0],
    ['never negative', 800, { height: 900, offsetTop: 0, scale: 1 }, 0],
  ])('%s', (_name, inner, vv, want) => expect(keyboardInset(inner, vv)).toBe(want));
});

describe('platform attributes', () => {
  it('marks the phone and locks its viewport; elsewhere the page is web', () => {
    document.head.innerHTML = '<meta name="viewport" content="width=device-width">';
    applyPlatformAttributes(document, false);
    expect(document.documentElement.dataset.platform).toBe('web');
    applyPlatformAttributes(document, true);
    expect(document.documentElement.dataset.platform).toBe('phone');
    expect(document.querySelector('meta[name=viewport]')!.getAttribute('content')).toBe(PHONE_VIEWPORT);
  });
});

describe('press feedback', () => {
  const down = (target: Element, pointerType: string, x = 5, y = 5) => {
    const e = new PointerEvent('pointerdown', { bubbles: true, pointerType, isPrimary: true, button: 0, clientX: x, clientY: y, pointerId: 1 });
    target.dispatchEvent(e);
  };

  it.each([
    ['touch on a button marks it', '<button id="t"><span id="in">x</span></button>', 'in', 'touch', true],
    ['a mouse never does', '<button id="t"><span id="in">x</span></button>', 'in', 'mouse', false],
    ['a disabled button is left alone', '<button id="t" disabled><span id="in">x</span></button>', 'in', 'pen', false],
    ['aria-disabled is left alone', '<a id="t" href="#" aria-disabled="true"><span id="in">x</span></a>', 'in', 'touch', false],
    ['inside inert is left alone', '<div inert><summary id="t"><span id="in">x</span></summary></div>', 'in', 'touch', false],
  ])('%s', (_name, html, inner, pointer, marked) => {
    document.body.innerHTML = html;
    const remove = installPressFeedback(window);
    down(document.getElementById(inner)!, pointer);
    expect(document.getElementById('t')!.hasAttribute('data-pressed')).toBe(marked);
    window.dispatchEvent(new PointerEvent('pointerup'));
    expect(document.getElementById('t')!.hasAttribute('data-pressed')).toBe(false);
    remove();
  });
});
