// How history and details name a block: its AI gist, else its text, cut; null when it no longer exists.
import { truncate } from '../lib/format';
import type { AppStore } from '../store/appStore';
import type { Names } from './historyLogic';

export function gistOrText(store: AppStore, id: string): string | null {
  const block = store.blocks.get(id);
  if (!block) return null;
  const gist = (store.index.ai.get(id) as { gist?: unknown } | undefined)?.gist;
  return typeof gist === 'string' && gist.trim() !== '' ? gist.trim() : block.text.trim();
}

export function blockNames(store: AppStore): Names {
  return {
    block: (id, cut) => {
      const text = gistOrText(store, id);
      return text === null ? null : truncate(text, cut);
    },
  };
}
