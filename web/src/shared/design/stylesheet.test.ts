import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { classesInCss, classFamilyOf } from './classFamilies';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

/** The sheet as the bundler sees it: index.css with its local imports inlined (package imports kept as names). */
function sheet(path = resolve(here, 'index.css')): string {
  return readFileSync(path, 'utf8').replace(/@import '([^']+)';/g, (line, target: string) =>
    target.startsWith('.') ? sheet(resolve(dirname(path), target)) : line,
  );
}

describe('the style sheet', () => {
  const css = sheet();

  it('names only classes of a registered family', () => {
    const classes = [...classesInCss(css)];
    expect(classes.length).toBeGreaterThan(100);
    expect(classes.filter((c) => classFamilyOf(c) === null)).toEqual([]);
  });

  it('defines the shared animations', () => {
    const names = [...css.matchAll(/@keyframes ([\w-]+)/g)].map((m) => m[1]).sort();
    expect(names).toEqual(
      ['tray-turn', 'pulse', 'fade', 'rise', 'spin', 'sec-flash', 'popup-in', 'frame-fade', 'skeleton', 'ui-pulse', 'ui-ring-turn', 'st-draw'].sort(),
    );
  });

  it('uses only custom properties that the tokens or a rule define', () => {
    const defined = new Set([...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
    // Set at run time through the style object: the sheet offset by the drag, the draw length by the caller, a
    // glyph's kind colour by the glyph.
    for (const runtime of ['--sheet-offset', '--draw-length', '--glyph-tint']) defined.add(runtime);
    const used = new Set([...css.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]));
    expect([...used].filter((v) => !defined.has(v))).toEqual([]);
  });

  it('settles every transition and animation at once with reduced motion', () => {
    const block = css.slice(css.indexOf('@media (prefers-reduced-motion: reduce)'));
    expect(block).toMatch(/animation-duration: 0\.01ms !important/);
    expect(block).toMatch(/animation-iteration-count: 1 !important/);
    expect(block).toMatch(/transition-duration: 0\.01ms !important/);
    expect(block).toMatch(/scroll-behavior: auto !important/);
  });

  it('leaves the "system" theme to the page: no rule follows the system colour scheme', () => {
    expect(css).not.toContain('prefers-color-scheme');
  });

  it('holds no remote or inline-script sources', () => {
    expect(css).not.toMatch(/url\(\s*['"]?(https?:|\/\/)/);
    expect(css).not.toMatch(/expression\(|javascript:/i);
  });
});

describe('classFamilyOf', () => {
  it.each([
    ['ui-row', 'ui-'],
    ['st-row', 'st-'],
    ['frame-detail', 'frame-'],
    ['modal-head', 'modal-head'],
    ['switch', 'switch'],
    ['on', 'modifier'],
    ['ui-', null],
    ['random', null],
    ['uix-row', null],
  ])('%s belongs to %s', (cls, family) => {
    const f = classFamilyOf(cls);
    expect(f === null || f === 'modifier' ? f : f.prefix).toBe(family);
  });
});

describe('bundled fonts', () => {
  const faces = (pkg: string) => {
    const text = readFileSync(require.resolve(`@fontsource-variable/${pkg}/wght.css`), 'utf8');
    return [...text.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
  };

  it.each([
    ['inter', 'Inter Variable', '100 900', ['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin']],
    ['jetbrains-mono', 'JetBrains Mono Variable', '100 800', ['cyrillic-ext', 'cyrillic', 'greek', 'vietnamese', 'latin-ext', 'latin']],
  ])('%s is served by unicode-range subset with swap display', (pkg, family, weights, subsets) => {
    const list = faces(pkg);
    expect(list.map((f) => new RegExp(`files/${pkg}-([a-z-]+)-wght-normal\\.woff2`).exec(f)?.[1])).toEqual(subsets);
    for (const f of list) {
      expect(f).toContain(`font-family: '${family}'`);
      expect(f).toContain(`font-weight: ${weights}`);
      expect(f).toContain('font-display: swap');
      expect(f).toMatch(/unicode-range: U\+/);
      // Relative file URLs: the bundler copies each subset into the build.
      expect(f).toMatch(/src: url\(\.\/files\//);
    }
  });

  it('are declared by the sheet exactly as the packages declare them, with JetBrains Mono cyrillic-ext inlined', () => {
    const fonts = readFileSync(resolve(here, 'fonts.css'), 'utf8');
    expect(fonts).toContain("@import '@fontsource-variable/inter/wght.css'");
    const ours = [...fonts.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
    const normalise = (face: string) =>
      face
        .replace(/url\([^)]*?files\/([\w-]+\.woff2)(\?inline)?'?\)/, 'url($1)')
        .replace(/\s+/g, ' ')
        .trim();
    expect(ours.map(normalise)).toEqual(faces('jetbrains-mono').map(normalise));
    const inlined = ours.filter((f) => f.includes('?inline'));
    expect(inlined).toHaveLength(1);
    expect(inlined[0]).toContain('jetbrains-mono-cyrillic-ext-wght-normal.woff2?inline');
    const tokens = readFileSync(resolve(here, 'tokens.css'), 'utf8');
    expect(tokens).toMatch(/--font-sans: "Inter Variable",/);
    expect(tokens).toMatch(/--font-mono: "JetBrains Mono Variable",/);
  });
});
