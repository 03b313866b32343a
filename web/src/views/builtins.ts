// The system's own views (the calendar, concepts) and the built-in tasks half: its paragraph buttons and its board.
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
