// The plugins the server lists, each as the page reads it: id, name, its declared attributes, types and
// computations, and `ui` (block actions, block tags, open requests). These are the ones a test lists through the
// test mode's fixture control (routes/testing.mjs); the plugins folder's come from the plugin host beside them.
export const TEST_PLUGINS_KEY = 'test.plugins';

export function listed_plugins(store, config) {
  if (!config.test_mode) return [];
  const list = store.setting(TEST_PLUGINS_KEY);
  return Array.isArray(list) ? list : [];
}
