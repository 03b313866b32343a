// The icon of a change kind.
import { FileText, Lightbulb, Link2, Move, Paperclip, PenLine, RotateCcw, Trash2, Undo2, type LucideIcon } from 'lucide-react';
import { kindOf, type Category } from './historyLogic';

const BY_KIND: Record<string, LucideIcon> = { deleted: Trash2, undeleted: Undo2, restored: RotateCcw, file_edited: FileText };
const BY_CATEGORY: Record<Category, LucideIcon> = {
  writing: PenLine,
  structure: Move,
  links: Link2,
  concepts: Lightbulb,
  files: Paperclip,
};

export function ChangeIcon({ kind, size = 14 }: { kind: string; size?: number }) {
  const Icon = BY_KIND[kind] ?? BY_CATEGORY[kindOf(kind).category];
  return <Icon size={size} aria-hidden="true" />;
}
