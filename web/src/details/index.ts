export { DetailsPane, paneRoute } from './DetailsPane';
export { EntityPage } from './EntityPage';
export { FactsList } from './FactsList';
