// The system's own views (the calendar, concepts) and the built-in halves with views: tasks (its paragraph buttons
// and its board), the library and research.
import type { BuiltInHalf } from '../store/slices/tray';
import type { ViewContribution, ViewHalf } from './registry';

export const CALENDAR_VIEW: ViewContribution = {
  id: 'core.calendar',
  type: 'core.calendar',
  label: 'Calendar',
  description: 'Dates from across your notes. A plan, a deadline, a day worth remembering.',
  icon: 'calendar-days',
  nav: true,
  pluginId: null,
  defaultSpec: () => ({ type: 'core.calendar', title: 'Calendar', settings: {} }),
};

export const CONCEPTS_VIEW: ViewContribution = {
  id: 'core.concepts',
  type: 'core.table',
  label: 'Concepts',
  description: 'Follow the ideas that connect your notes, and see where they began.',
  icon: 'lightbulb',
  nav: true,
  pluginId: null,
  defaultSpec: () => ({
    type: 'core.table',
    title: 'Concepts',
    settings: {
      type: 'core/Concept',
      columns: ['name', 'noteCount', 'summary', 'notes'],
      sort: [{ field: 'noteCount', dir: 'desc' }],
    },
  }),
};

export const TASKS_HALF: ViewHalf & BuiltInHalf = {
  id: 'core.tasks',
  name: 'Tasks',
  version: '0.2.0',
  description: 'A board of the things you mean to do.',
  author: 'Tovrin',
  blockActions: [
    {
      id: 'tasks.make',
      label: 'Make a task',
      success: 'Added to Tasks',
      icon: 'check',
      when: [{ attribute: 'tasks/task', isNot: true }],
      effect: { type: 'setFact', attribute: 'tasks/task', value: true },
    },
    {
      id: 'tasks.done',
      label: 'Mark done',
      success: 'Task complete',
      icon: 'circle-check',
      when: [{ attribute: 'tasks/task', is: true }, { attribute: 'core/status', isNot: 'done' }],
      effect: { type: 'setFact', attribute: 'core/status', value: 'done' },
    },
    {
      id: 'tasks.reopen',
      label: 'Reopen task',
      success: 'Task reopened',
      icon: 'x',
      when: [{ attribute: 'tasks/task', is: true }, { attribute: 'core/status', is: 'done' }],
      effect: { type: 'setFact', attribute: 'core/status', value: 'todo' },
    },
  ],
  views: [
    {
      id: 'tasks.board',
      type: 'core.board',
      label: 'Tasks',
      description: 'The things you mean to do, together in one place. Every card leads back to your words.',
      icon: 'layout-list',
      nav: true,
      pluginId: 'core.tasks',
      defaultSpec: () => ({
        type: 'core.board',
        title: 'Tasks',
        settings: { type: 'tasks/Task', groupBy: 'status', orderBy: 'order' },
      }),
    },
  ],
};

const table = (title: string, type: string, columns: string[], sort?: { field: string; dir: 'asc' | 'desc' }[]) => () => ({
  type: 'core.table',
  title,
  settings: { type, columns, ...(sort ? { sort } : {}) },
});
const board = (title: string, type: string) => () => ({
  type: 'core.board',
  title,
  settings: { type, groupBy: 'status', orderBy: 'order' },
});

export const LIBRARY_HALF: ViewHalf = {
  id: 'core.library',
  name: 'Library',
  version: '0.1.0',
  description: 'The books, papers and links your notes mention.',
  author: 'Tovrin',
  views: [
    {
      id: 'library.table',
      type: 'core.table',
      label: 'Library',
      icon: 'newspaper',
      nav: true,
      pluginId: 'core.library',
      defaultSpec: table('Library', 'library/Work', ['title', 'author', 'kind', 'year', 'status', 'notes', 'topics']),
    },
    {
      id: 'library.reading',
      type: 'core.board',
      label: 'Reading list',
      description: "Books and other works you've mentioned, with room to keep track of what comes next.",
      icon: 'bookmark',
      nav: true,
      pluginId: 'core.library',
      defaultSpec: board('Reading list', 'library/Work'),
    },
  ],
};

export const RESEARCH_HALF: ViewHalf = {
  id: 'core.research',
  name: 'Research',
  version: '0.1.0',
  description: 'Topics, open questions and claims, organised from your notes.',
  author: 'Tovrin',
  views: [
    {
      id: 'research.topics',
      type: 'core.table',
      label: 'Topics',
      icon: 'lightbulb',
      nav: true,
      pluginId: 'core.research',
      defaultSpec: table('Topics', 'research/Topic', ['name', 'noteCount', 'notes', 'questions', 'works'], [{ field: 'noteCount', dir: 'desc' }]),
    },
    {
      id: 'research.questions',
      type: 'core.board',
      label: 'Questions',
      icon: 'layout-list',
      nav: true,
      pluginId: 'core.research',
      defaultSpec: board('Questions', 'research/Question'),
    },
    {
      id: 'research.claims',
      type: 'core.table',
      label: 'Claims',
      icon: 'quote',
      nav: true,
      pluginId: 'core.research',
      defaultSpec: table('Claims', 'research/Claim', ['claim', 'supportedBy', 'contradictedBy', 'cites', 'topics']),
    },
  ],
};
