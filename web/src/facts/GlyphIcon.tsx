// The glyphs plugins may name, each drawn as the lucide icon of the same name, and the icons of the fact kinds.
import {
  Archive, Bell, Bookmark, BookmarkCheck, CalendarDays, Check, CircleCheck, CircleDot, Clock, Eye, EyeOff, Flag,
  Heart, Inbox, LayoutList, Lightbulb, Link, List, Minus, Newspaper, Pin, Plus, Quote, Rss, Sparkles, Star, Tag,
  ThumbsDown, ThumbsUp, X, type LucideIcon,
} from 'lucide-react';
import { isGlyph, type Glyph, type GlyphKind } from '../lib/factDisplay';

const ICONS: Record<Glyph, LucideIcon> = {
  archive: Archive,
  bell: Bell,
  bookmark: Bookmark,
  'bookmark-check': BookmarkCheck,
  'calendar-days': CalendarDays,
  check: Check,
  'circle-check': CircleCheck,
  clock: Clock,
  eye: Eye,
  'eye-off': EyeOff,
  flag: Flag,
  heart: Heart,
  inbox: Inbox,
  'layout-list': LayoutList,
  lightbulb: Lightbulb,
  list: List,
  minus: Minus,
  newspaper: Newspaper,
  pin: Pin,
  plus: Plus,
  quote: Quote,
  rss: Rss,
  sparkles: Sparkles,
  star: Star,
  tag: Tag,
  'thumbs-down': ThumbsDown,
  'thumbs-up': ThumbsUp,
  x: X,
};

const KIND_ICONS: Partial<Record<GlyphKind, LucideIcon>> = {
  date: CalendarDays,
  type: CircleCheck,
  state: CircleDot,
  link: Link,
};

export interface GlyphIconProps {
  name: unknown;
  size?: number;
  /** Filled at 22 % opacity, as an active button's icon is. */
  filled?: boolean;
}

/** The named glyph; an unknown or absent name draws nothing. */
export function GlyphIcon({ name, size = 14, filled }: GlyphIconProps) {
  if (!isGlyph(name)) return null;
  const Icon = ICONS[name];
  return <Icon size={size} aria-hidden="true" fill={filled ? 'currentColor' : 'none'} fillOpacity={filled ? 0.22 : undefined} />;
}

/** The icon of a fact kind; plain facts have none. */
export function KindIcon({ kind, size = 12 }: { kind: GlyphKind; size?: number }) {
  const Icon = KIND_ICONS[kind];
  return Icon ? <Icon size={size} aria-hidden="true" /> : null;
}
