// The notification worker: shows nothing by itself and intercepts no requests; it only answers notification clicks
// by bringing a window of this origin to the notification's page.
const ALLOWED_ROUTE = /^#\/(?:inbox|settings\/notifications|settings\/jobs(?:\/[A-Za-z0-9_-]+)?|needs(?:\/[A-Za-z0-9_-]+)?)$/;
const FALLBACK_ROUTE = '#/settings/notifications';

function routeOf(data) {
  const route = data && typeof data === 'object' ? data.route : undefined;
  return typeof route === 'string' && ALLOWED_ROUTE.test(route) ? route : FALLBACK_ROUTE;
}

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const origin = self.location.origin;
  const target = `${origin}/${routeOf(event.notification.data)}`;
  event.waitUntil(
    (async () => {
      const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
      const client = windows.find((c) => {
        try {
          return new URL(c.url).origin === origin;
        } catch {
          return false;
        }
      });
      if (client) {
        try {
          const moved = await client.navigate(target);
          await (moved ?? client).focus();
          return;
        } catch {
          // A window this worker does not control cannot be navigated from here: open the page instead.
        }
      }
      await self.clients.openWindow(target);
    })(),
  );
});
