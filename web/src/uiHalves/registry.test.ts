import { describe, expect, it } from 'vitest';
import { buildUiHalfRegistry, folderOf, type UiHalf } from './registry';
import { UI_HALVES } from './index';

const half = (id: string): UiHalf => ({ id, name: id, version: '1.0.0', description: '' });

describe('the UI-half registry', () => {
  it('lists built-ins in their fixed order, then local halves by path; a local half needs an id no earlier half has', () => {
    const builtIns = ['core.cards', 'core.text', 'core.image', 'core.research', 'core.ocr'].map(half);
    const modules = {
      '../../../plugins/zeta/ui.ts': { default: half('you.zeta') },
      '../../../plugins/alpha/ui.tsx': { default: half('you.alpha') },
      '../../../plugins/no-id/ui.ts': { default: { name: 'No id' } },
      '../../../plugins/no-default/ui.js': { viewers: [] },
      '../../../plugins/copy/ui.ts': { default: half('core.text') },
      '../../../plugins/again/ui.ts': { default: half('you.zeta') },
    };
    const registry = buildUiHalfRegistry(builtIns, modules);
    expect(registry.map((r) => [r.plugin.id, r.source, r.folder])).toEqual([
      ['core.image', 'builtin', null],
      ['core.text', 'builtin', null],
      ['core.ocr', 'builtin', null],
      ['core.research', 'builtin', null],
      ['core.cards', 'builtin', null],
      ['you.zeta', 'local', 'plugins/again'],
      ['you.alpha', 'local', 'plugins/alpha'],
    ]);
  });

  it('names a local half by its plugin folder', () => {
    expect(folderOf('../../../plugins/word-stats/ui.ts')).toBe('plugins/word-stats');
    expect(folderOf('../../../plugins/word-stats/lib/ui.ts')).toBeNull();
  });

  it('holds the built-in halves and the example local half the page is built with', () => {
    expect(UI_HALVES.map((r) => r.plugin.id)).toEqual([
      'core.image',
      'core.media',
      'core.pdf',
      'core.text',
      'core.ocr',
      'core.info',
      'core.tasks',
      'core.library',
      'core.research',
      'core.cards',
      'example.word-stats',
    ]);
    const stats = UI_HALVES.at(-1)!;
    expect([stats.source, stats.folder, stats.plugin.name, stats.plugin.version, stats.plugin.author]).toEqual(['local', 'plugins/word-stats', 'Word stats', '1.0.0', 'you']);
    expect(stats.plugin.viewers?.map((v) => [v.id, v.title, v.role])).toEqual([['stats', 'Stats', 'lens']]);
  });
});
