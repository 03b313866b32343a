// The plugins the server lists, each as the page reads it: id, name, its declared attributes, types and
// computations, and `ui` (block actions, block tags, open requests). This server loads no plugins yet; in test mode
// a test lists plugins of its own through the fixture control (routes/testing.mjs).
export const TEST_PLUGINS_KEY = 'test.plugins';

export function listed_plugins(store, config) {
  if (!config.test_mode) return [];
  const list = store.setting(TEST_PLUGINS_KEY);
  return Array.isArray(list) ? list : [];
}
