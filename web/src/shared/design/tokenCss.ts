// Renders the CSS custom properties of tokens.css from the token source. Pure; tokens.test.ts compares the output
// with the committed file and rewrites it on request.
import { mapColours, toHex8 } from './colour';
import {
  compactType,
  controlHeight,
  fonts,
  layers,
  layout,
  motion,
  radius,
  radiusCssNames,
  space,
  themeSource,
  type,
  type ThemeName,
} from './tokens';

const kebab = (s: string) => s.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
const num = (n: number) => String(Math.round(n * 10000) / 10000);
const px = (n: number) => (n === 0 ? '0px' : `${num(n)}px`);
const em = (n: number) => (n === 0 ? '0' : `${num(n)}em`);

function block(selector: string, decls: [string, string][], indent = ''): string {
  const body = decls.map(([k, v]) => `${indent}  --${k}: ${v};`).join('\n');
  return `${indent}${selector} {\n${body}\n${indent}}`;
}

export function scaleDeclarations(): [string, string][] {
  const d: [string, string][] = [];
  d.push(['font-sans', fonts.sans], ['font-mono', fonts.mono]);
  for (const s of space) d.push([`space-${s}`, px(s)]);
  for (const [k, v] of Object.entries(radius)) d.push([radiusCssNames[k as keyof typeof radius], px(v)]);
  d.push(['control-height', px(controlHeight.desktop)], ['touch-target', px(controlHeight.touch)]);
  for (const [k, v] of Object.entries(layers)) d.push([`layer-${k}`, String(v)]);
  for (const [k, v] of Object.entries(layout)) d.push([`layout-${kebab(k)}`, px(v)]);
  for (const [role, t] of Object.entries(type)) {
    d.push(
      [`text-${role}`, px(t.size)],
      [`leading-${role}`, num(t.line)],
      [`weight-${role}`, String(t.weight)],
      [`tracking-${role}`, em(t.tracking)],
    );
  }
  for (const [k, v] of Object.entries(motion.duration)) d.push([`motion-${k}`, `${num(v / 1000)}s`]);
  d.push(['ease-out', `cubic-bezier(${motion.easeOut.join(', ')})`]);
  for (const [k, v] of Object.entries(motion.distance)) d.push([`distance-${k}`, px(v)]);
  d.push(['keyboard-inset', '0px'], ['hairline', '1px']);
  return d;
}

export function themeDeclarations(theme: ThemeName): [string, string][] {
  return Object.entries(themeSource[theme]).map(([k, v]) => [k, mapColours(v, toHex8)]);
}

function compactDeclarations(): [string, string][] {
  const d: [string, string][] = [['control-height', px(controlHeight.touch)]];
  for (const [role, size] of Object.entries(compactType)) d.push([`text-${role}`, px(size!)]);
  return d;
}

export function renderTokenCss(): string {
  const parts = [
    '/* Generated from tokens.ts by tokenCss.ts: do not edit by hand. */',
    block(':root', scaleDeclarations()),
    block(':root,\n[data-theme=light]', [...themeDeclarations('light')]).replace('{\n', '{\n  color-scheme: light;\n'),
    block('[data-theme=dark]', themeDeclarations('dark')).replace('{\n', '{\n  color-scheme: dark;\n'),
    `@media (min-resolution: 2dppx) {\n${block(':root', [['hairline', '0.5px']], '  ')}\n}`,
    `@media (pointer: coarse) {\n${block(':root', [['control-height', px(controlHeight.touch)]], '  ')}\n}`,
    `@media (max-width: ${layout.compactMax}.98px) {\n${block(':root', compactDeclarations(), '  ')}\n}`,
    block(':root[data-platform=phone]', compactDeclarations()),
  ];
  return parts.join('\n\n') + '\n';
}
