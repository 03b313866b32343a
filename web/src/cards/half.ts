// The built-in flashcards half: the review page and the table of every card.
import type { ViewHalf } from '../views/registry';
import { lazyPart } from '../shared/ui/lazyPart';
import { dayAfter, reviewSpec } from './reviewScheduler';

// The review page is drawn only once its view is opened: loaded then (or ahead, once the first screen is in).
const ReviewPage = lazyPart(() => import('./ReviewPage').then((m) => m.ReviewPage));

export const CARDS_HALF: ViewHalf = {
  id: 'core.cards',
  name: 'Flashcards',
  version: '0.2.0',
  description: 'Review notes worth remembering, on a spaced schedule.',
  author: 'Tovrin',
  views: [
    {
      id: 'cards.review',
      type: 'core.table',
      label: 'Review',
      icon: 'bookmark-check',
      nav: true,
      pluginId: 'core.cards',
      defaultSpec: () => reviewSpec(dayAfter(new Date(), 0)),
      render: ReviewPage,
    },
    {
      id: 'cards.table',
      type: 'core.table',
      label: 'Flashcards',
      icon: 'layout-list',
      nav: true,
      pluginId: 'core.cards',
      defaultSpec: () => ({
        type: 'core.table',
        title: 'Flashcards',
        settings: {
          type: 'cards/Card',
          columns: ['front', 'priority', 'due', 'reviews', 'topics', 'note'],
          sort: [
            { field: 'priority', dir: 'asc' },
            { field: 'due', dir: 'asc' },
          ],
        },
      }),
    },
  ],
};
