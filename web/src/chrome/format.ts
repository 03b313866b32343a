// Text helpers of the chrome: file sizes and the short page names used for back labels.
import type { Route } from '../router/route';
import { routeTitle } from '../router/route';
import { truncate } from '../lib/format';

/** Bytes as "512 B", "12 KB" (no decimals) or "3.4 MB" (one decimal). */
export function formatBytes(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 1_048_576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

/** The first line of a text, trimmed. */
export function firstLine(text: string | null | undefined): string {
  return (text ?? '').split('\n')[0].trim();
}

/** What `pageName` needs to know beyond the route. */
export interface PageNameSources {
  /** The text of a block, when it is known. */
  blockText(id: string): string | null | undefined;
  /** A lens's label, when a contribution has one. */
  lensLabel(type: string): string | null | undefined;
  /** The open page's title, when one is open. */
  pageTitle: string | null | undefined;
  /** A saved view's intent. */
  viewIntent(id: string): string | null | undefined;
}

export const PAGE_NAME_LENGTH = 28;

/** The short name of a page, as back buttons show it. */
export function pageName(route: Route, sources: PageNameSources): string {
  switch (route.name) {
    case 'block': {
      const line = firstLine(sources.blockText(route.id));
      return line === '' ? 'Note' : truncate(line, PAGE_NAME_LENGTH);
    }
    case 'lens': {
      const label = sources.lensLabel(route.type) || sources.pageTitle || 'View';
      return truncate(label, PAGE_NAME_LENGTH);
    }
    case 'view':
      return truncate(sources.viewIntent(route.id) || 'Gather', PAGE_NAME_LENGTH);
    default:
      return routeTitle(route);
  }
}
