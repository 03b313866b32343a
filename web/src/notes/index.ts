export { NotesList } from './NotesList';
export { NotePage } from './NotePage';
export { ViewsList } from './ViewsList';
export { registerViewSources, type ViewSources, type ViewContribution, type HalfViews, type HalfView } from '../views/registry';
