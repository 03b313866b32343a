// Colour literal conversions between the two forms the tokens take: rgba for code, 8-digit hex for the style sheet.

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

const hexPattern = /#([0-9a-f]{6}|[0-9a-f]{8})\b/gi;
const rgbaPattern = /rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*(?:,\s*([0-9]*\.?[0-9]+)\s*)?\)/gi;

/** Parses "#rrggbb", "#rrggbbaa", "rgb(…)" or "rgba(…)"; throws on anything else. */
export function parseColour(text: string): Rgba {
  const t = text.trim();
  const hex = /^#([0-9a-f]{6}|[0-9a-f]{8})$/i.exec(t);
  if (hex) {
    const h = hex[1];
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: h.length === 8 ? Math.round((n(6) / 255) * 1000) / 1000 : 1 };
  }
  const m = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*(?:,\s*([0-9]*\.?[0-9]+)\s*)?\)$/i.exec(t);
  if (m) {
    const c = { r: Number(m[1]), g: Number(m[2]), b: Number(m[3]), a: m[4] === undefined ? 1 : Number(m[4]) };
    if ([c.r, c.g, c.b].some((v) => v > 255) || c.a > 1) throw new Error(`Colour out of range: ${text}`);
    return c;
  }
  throw new Error(`Not a colour: ${text}`);
}

const hex2 = (v: number) => Math.round(v).toString(16).padStart(2, '0');

export function toHex8(c: Rgba): string {
  return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}${hex2(c.a * 255)}`;
}

export function toRgba(c: Rgba): string {
  return `rgba(${c.r}, ${c.g}, ${c.b}, ${c.a})`;
}

/** Rewrites every colour literal inside a value (a colour, shadow list or gradient) with `convert`. */
export function mapColours(value: string, convert: (c: Rgba) => string): string {
  return value
    .replace(rgbaPattern, (lit) => convert(parseColour(lit)))
    .replace(hexPattern, (lit) => convert(parseColour(lit)));
}
