import './shared/design/index.css';
import { datesSetUp, firstScreenDrawn } from './boot/firstScreenDrawn';

// The app's code is its own script, fetched with the page (the build links it for preloading) but run only here: on
// a note's page whose first screen is painted from the early answer, the start waits until that screen has been
// drawn (and, when this script runs before the answer is in, a little for the answer), so that neither running the
// app's code nor its work (the routing, the store's set-up, the first render) comes between the answer and the frame
// that shows its lines.
// Its start also waits a little for the locale's date data, which its first render needs.
const start = () => Promise.all([import('./app/appStart'), datesSetUp(window)]).then(([app]) => app.start());
// Where the page's head has run the app's script with the page (no first screen to paint), that script has started it.
if (!window.__TOVRIN_APP_AT_ONCE__) {
  const drawn = firstScreenDrawn(window);
  if (drawn) void drawn.then(start);
  else void start();
}
