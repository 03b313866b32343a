// Mentions register their line slots when this module loads; the inbox page is the route "inbox".
import './Mentions';

export { InboxPage } from './InboxPage';
