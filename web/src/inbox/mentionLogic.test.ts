import { describe, expect, it } from 'vitest';
import { applyPick, defaultAssistant, mentionOptions, mentionPlugins, mentionQuery, showsUnread } from './mentionLogic';

describe('the mention query', () => {
  it.each([
    ['@', 1, ''],
    ['ask @As', 7, 'As'],
    ['ask\t@the.bot-2_x', 16, 'the.bot-2_x'],
    ['@Ünïcode', 8, 'Ünïcode'],
    ['mail me@home', 12, null],
    ['ask @As then', 12, null],
    ['ask @As then', 7, 'As'],
    ['@a b', 4, null],
  ])('%j with the caret at %i gives %j', (text, caret, query) => {
    expect(mentionQuery(text, caret)).toBe(query);
  });
});

const listing = (n: number) => ({
  plugins: Array.from({ length: n }, (_, i) => ({ id: `you.bot${i}`, name: `Bot ${i}`, ui: { mention: { run: 'x' } } })),
});

describe('the picker options', () => {
  it('lists only enabled plugins with a mention entry, at most eight, matching name or id', () => {
    const list = {
      plugins: [
        ...listing(9).plugins,
        { id: 'you.quiet', name: 'Quiet', ui: {} },
        { id: 'you.off', name: 'Off bot', enabled: false, ui: { mention: {} } },
        { id: 'you.hidden', name: 'Hidden bot', ui: { mention: {} } },
      ],
    };
    const plugins = mentionPlugins(list, (id) => id !== 'you.hidden');
    expect(plugins.map((p) => p.id)).toEqual(listing(9).plugins.map((p) => p.id));
    expect(mentionOptions(plugins, '')).toHaveLength(8);
    expect(mentionOptions(plugins, 'BOT').map((p) => p.id)).toHaveLength(8);
    expect(mentionOptions(plugins, 'you.bot3').map((p) => p.name)).toEqual(['Bot 3']);
    expect(mentionOptions(plugins, 'nobody')).toEqual([]);
  });

  it('picks the chosen assistant, else the Tovrin assistant, else none', () => {
    const plugins = mentionPlugins(
      { plugins: [{ id: 'net.tovrin.assistant', name: 'Assistant', ui: { mention: {} } }, ...listing(2).plugins] },
      () => true,
    );
    expect(defaultAssistant(plugins, 'you.bot1')?.id).toBe('you.bot1');
    expect(defaultAssistant(plugins, 'you.gone')?.id).toBe('net.tovrin.assistant');
    expect(defaultAssistant(plugins.slice(1), null)).toBeNull();
  });
});

describe('a pick', () => {
  it('puts the name in place of the query and asks with the words around it', () => {
    expect(applyPick('Where should we stay @As in Rome', 24, 'Assistant')).toEqual({
      text: 'Where should we stay @Assistant in Rome',
      caret: 31,
      question: 'Where should we stay in Rome',
    });
    expect(applyPick('@', 1, 'Bot')).toEqual({ text: '@Bot', caret: 4, question: '' });
  });
});

describe('the unread mark', () => {
  it('shows for an unread notice of a plugin that is not muted only', () => {
    const notice = { id: 'mention_1', plugin: 'you.bot', read: false };
    expect(showsUnread(notice, { muted: [] })).toBe(true);
    expect(showsUnread(notice, { muted: ['you.bot'] })).toBe(false);
    expect(showsUnread({ ...notice, read: true }, { muted: [] })).toBe(false);
  });
});
