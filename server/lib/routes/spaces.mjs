// /api/spaces: the spaces on this device and the current one. The stand-in has one space, kept on this device.

// The current space, made on the first start.
export function current_space(store) {
  let space = store.setting('space');
  if (!space) {
    const now = Date.now();
    space = { id: 'local', name: 'Notes', kind: 'local', lastOpenedAt: now, createdAt: now };
    store.set_setting('space', space);
  }
  return space;
}

export default function spaces_routes(router, { store }) {
  current_space(store);
  router.add('GET', '/api/spaces', () => {
    const space = current_space(store);
    return { spaces: [space], current: space.id };
  });
}
