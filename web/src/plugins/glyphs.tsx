// The glyphs of what a plugin may do (the install sheet's and the plugin page's items) and of what it adds.
import {
  BookOpen,
  Cloud,
  FileText,
  Globe,
  KeyRound,
  LayoutGrid,
  Lightbulb,
  MousePointerClick,
  PenLine,
  Plus,
  Rows3,
  ShieldCheck,
  ShoppingCart,
  Sparkles,
  Tag,
  type LucideIcon,
} from 'lucide-react';

const KINDS: Readonly<Record<string, LucideIcon>> = {
  read: BookOpen,
  write: PenLine,
  blocks: Rows3,
  ai: Sparkles,
  net: Globe,
  secret: KeyRound,
  files: FileText,
  suggest: Lightbulb,
  act: ShoppingCart,
  cloud: Cloud,
  trust: ShieldCheck,
  button: MousePointerClick,
  view: LayoutGrid,
  tag: Tag,
};

export function KindGlyph({ kind }: { kind: string }) {
  const Icon = KINDS[kind] ?? Plus;
  return <Icon size={18} aria-hidden="true" />;
}
