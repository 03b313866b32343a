import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { mapColours, parseColour, toHex8, toRgba, type Rgba } from './colour';
import { DesignTokens, seconds } from './designTokens';
import { renderTokenCss } from './tokenCss';
import { themeSource } from './tokens';

const cssPath = fileURLToPath(new URL('./tokens.css', import.meta.url));

/** Reads `--name: value;` declarations of one top-level block selector. */
function declarations(css: string, selector: string): Map<string, string> {
  const start = css.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no block ${selector}`);
  const body = css.slice(start, css.indexOf('}', start));
  const out = new Map<string, string>();
  for (const m of body.matchAll(/--([\w-]+):\s*([^;]+);/g)) out.set(m[1], m[2]);
  return out;
}

function colours(value: string): Rgba[] {
  const found: Rgba[] = [];
  mapColours(value, (c) => (found.push(c), ''));
  return found;
}

describe('tokens.css', () => {
  it('matches the token source', () => {
    const generated = renderTokenCss();
    if (process.env.UPDATE_TOKENS_CSS === '1') writeFileSync(cssPath, generated);
    expect(readFileSync(cssPath, 'utf8')).toBe(generated);
  });

  it('holds every theme colour of both themes as 8-digit hex equal to the object colour', () => {
    const css = renderTokenCss();
    const light = declarations(css, ':root,\n[data-theme=light]');
    const dark = declarations(css, '[data-theme=dark]');
    for (const [theme, decls] of [['light', light], ['dark', dark]] as const) {
      const object = DesignTokens.colors[theme];
      expect([...decls.keys()].sort()).toEqual(Object.keys(object).sort());
      for (const [token, value] of Object.entries(object)) {
        const sheet = decls.get(token)!;
        expect(sheet).not.toMatch(/rgba|#[0-9a-f]{6}\b(?![0-9a-f])/i);
        // The sheet holds the same colours as the object, to the precision of one alpha byte.
        const sheetColours = colours(sheet);
        const objectColours = colours(value);
        expect(sheetColours.length, `${theme} ${token}`).toBe(objectColours.length);
        sheetColours.forEach((c, i) => {
          const o = objectColours[i];
          expect([c.r, c.g, c.b], `${theme} ${token}`).toEqual([o.r, o.g, o.b]);
          expect(Math.abs(c.a - o.a), `${theme} ${token}`).toBeLessThanOrEqual(1 / 255);
        });
        expect(mapColours(sheet, () => 'C'), `${theme} ${token}`).toBe(mapColours(value, () => 'C'));
      }
    }
    expect(css).toContain('color-scheme: light');
    expect(css).toContain('color-scheme: dark');
  });

  it.each([
    [':root', 'space-80', '80px'],
    [':root', 'radius-sm', '6px'],
    [':root', 'radius', '8px'],
    [':root', 'radius-lg', '12px'],
    [':root', 'control-height', '32px'],
    [':root', 'touch-target', '44px'],
    [':root', 'text-note-title', '24px'],
    [':root', 'tracking-display', '-0.025em'],
    [':root', 'leading-code', '1.6'],
    [':root', 'weight-micro', '550'],
    [':root', 'motion-attention', '1.6s'],
    [':root', 'motion-quick', '0.12s'],
    [':root', 'ease-out', 'cubic-bezier(0.16, 1, 0.3, 1)'],
    [':root', 'keyboard-inset', '0px'],
    [':root', 'hairline', '1px'],
    [':root, light', 'surface', '#ffffffff'],
    [':root, light', 'panel', '#f6f5f2db'],
    [':root, light', 'canvas', '#fbfbfaff'],
    ['dark', 'canvas', '#141416ff'],
    ['dark', 'scrim', '#00000080'],
  ])('%s --%s is %s', (where, name, value) => {
    const css = renderTokenCss();
    const sel = where === ':root' ? ':root' : where === 'dark' ? '[data-theme=dark]' : ':root,\n[data-theme=light]';
    expect(declarations(css, sel).get(name)).toBe(value);
  });

  it('applies compact type and touch controls for phone widths and the phone host, touch controls for coarse pointers', () => {
    const css = renderTokenCss();
    const phoneHost = declarations(css, ':root[data-platform=phone]');
    expect(Object.fromEntries(phoneHost)).toEqual({
      'control-height': '44px',
      'text-body': '16px',
      'text-label': '15px',
      'text-caption': '13px',
      'text-editor': '17px',
      'text-note-title': '26px',
    });
    const coarse = css.slice(css.indexOf('@media (pointer: coarse)'));
    const coarseBlock = coarse.slice(0, coarse.indexOf('}'));
    expect(coarseBlock).toContain('--control-height: 44px');
    expect(coarseBlock).not.toContain('--text-body');
    expect(css).toMatch(/@media \(max-width: 699\.98px\) \{\s*:root \{[^}]*--text-body: 16px/);
  });
});

describe('colour conversion', () => {
  it.each([
    ['#ffffff', '#ffffffff', 'rgba(255, 255, 255, 1)'],
    ['rgba(246, 245, 242, 0.86)', '#f6f5f2db', 'rgba(246, 245, 242, 0.86)'],
    ['rgba(0, 0, 0, 0.5)', '#00000080', 'rgba(0, 0, 0, 0.5)'],
    ['rgb(1, 2, 3)', '#010203ff', 'rgba(1, 2, 3, 1)'],
  ])('%s', (input, hex, rgba) => {
    expect(toHex8(parseColour(input))).toBe(hex);
    expect(toRgba(parseColour(input))).toBe(rgba);
  });

  it.each(['red', '#fff', 'rgba(300, 0, 0, 1)', 'rgba(0, 0, 0, 2)'])('rejects %s', (bad) => {
    expect(() => parseColour(bad)).toThrow();
  });

  it('converts each colour inside shadows and gradients', () => {
    expect(mapColours(themeSource.light['mark-3'], toHex8)).toBe('linear-gradient(135deg, #f4f3f0ff, #e6e5e1ff)');
    expect(mapColours('0 1px 2px rgba(0, 0, 0, 0.3)', toHex8)).toBe('0 1px 2px #0000004d');
  });

  it('every alpha survives the round trip through hex within the rounding of one byte', () => {
    for (const theme of Object.values(themeSource))
      for (const value of Object.values(theme))
        for (const lit of value.match(/rgba\([^)]*\)/g) ?? []) {
          const back = parseColour(toHex8(parseColour(lit)));
          expect(Math.abs(back.a - parseColour(lit).a)).toBeLessThanOrEqual(1 / 255);
        }
  });
});

describe('DesignTokens', () => {
  it('gives the code rgba colours and durations in seconds', () => {
    expect(DesignTokens.colors.dark.accent).toBe('rgba(165, 158, 242, 1)');
    expect(DesignTokens.colors.light['shadow-sm']).toBe(
      '0 1px 2px rgba(22, 20, 34, 0.04), 0 1px 1px rgba(22, 20, 34, 0.025)',
    );
    expect(seconds('sheet')).toBe(0.3);
    expect(DesignTokens.layout.nav).toBe(232);
    expect(DesignTokens.themeNames).toEqual({ light: 'Pearl', dark: 'Black pearl' });
  });
});
