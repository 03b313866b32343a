// The script inlined into index.html (see vite.config.ts): paints the opened note's first screen from the early answer.
import { startFirstScreen } from './firstScreen';

startFirstScreen(window);
