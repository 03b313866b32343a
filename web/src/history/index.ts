export { BlockHistory } from './BlockHistory';
export { HistoryPage } from './HistoryPage';
export { wordDiff, diffTokens, DIFF_TOKEN_LIMIT, type DiffPiece } from './wordDiff';
