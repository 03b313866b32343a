// The layers of web/src (see README.md, "Layers"), checked by `npm run check:layers`. Data flows down: a folder may
// import its own layer and the layers below it, never one above. Tests are left out: a test sets the app up as a
// page would and may import any layer, and nothing imports a test.
const LIB = 'src/lib/';
const BASE = 'src/(api|host|notifications)/';
const STATE = 'src/(store|router|data)/';
const SHARED = 'src/shared/';
const CHROME = 'src/chrome/';
const TOP = 'src/(main\\.tsx$|app/|boot/)';

const below = (...layers) => `^(${layers.join('|')})`;

/** A rule that keeps `from` to the listed layers (and to anything outside src/, such as packages). */
function onlyDown(name, comment, from, allowed) {
  return {
    name,
    comment,
    severity: 'error',
    from: { path: `^${from}` },
    to: { path: '^src/', pathNot: below(...allowed) },
  };
}

module.exports = {
  forbidden: [
    onlyDown('lib-imports-nothing-of-the-app', 'lib/ holds pure helpers: they know nothing of the app.', LIB, [LIB]),
    onlyDown(
      'base-talks-to-server-and-host-only',
      'api/, host/ and notifications/ talk to the notes server and the host; they import nothing of the app.',
      BASE,
      [LIB, BASE],
    ),
    onlyDown(
      'state-below-the-page',
      'store/, router/ and data/ hold the state and navigation: they import only the layers below and pure helpers.',
      STATE,
      [LIB, BASE, STATE],
    ),
    onlyDown(
      'shared-knows-no-feature',
      'shared/ holds components with no knowledge of features or of the frame.',
      SHARED,
      [LIB, BASE, STATE, SHARED],
    ),
    onlyDown(
      'chrome-knows-no-feature',
      'chrome/ draws the frame around every page from the store; it imports no feature and not the assembly.',
      CHROME,
      [LIB, BASE, STATE, SHARED, CHROME],
    ),
    {
      name: 'slices-see-the-store-through-their-type-module',
      comment:
        'Inside store/, data flows model/ to slices/ to the assembly (appStore.ts and the hooks beside it): neither ' +
        "model/ nor a slice imports the assembly; a slice's view of the store is slices/surface.ts.",
      severity: 'error',
      from: { path: '^src/store/(model|slices)/' },
      to: { path: '^src/store/[^/]+$' },
    },
    {
      name: 'store-model-below-the-slices',
      comment: 'store/model/ holds what the slices work on; it imports no slice.',
      severity: 'error',
      from: { path: '^src/store/model/' },
      to: { path: '^src/store/slices/' },
    },
    {
      name: 'only-the-assembly-imports-the-assembly',
      comment:
        'main.tsx, app/ and boot/ put the app together: nothing below them imports them. A feature that shows ' +
        "another's piece reads it from a registry (the settings slots, the view registry, the palette's sources, " +
        "the editor's slots) or imports a feature below it.",
      severity: 'error',
      from: { path: '^src/', pathNot: `^${TOP}` },
      to: { path: `^${TOP}` },
    },
    {
      name: 'no-folder-cycle',
      comment: 'Folders import each other one way only (type-only imports included): the features form a ladder.',
      severity: 'error',
      scope: 'folder',
      from: { path: '^src/' },
      to: { path: '^src/', circular: true },
    },
    {
      name: 'no-file-cycle',
      comment:
        'No module reaches itself through its imports. A cycle made only of `import type` is allowed: the compiler ' +
        'erases such imports, so no module waits on another at load (the store slices and their type module).',
      severity: 'error',
      from: { path: '^src/' },
      to: { path: '^src/', circular: true, via: { dependencyTypesNot: ['type-only'] } },
    },
    {
      name: 'no-unresolved-import',
      comment: 'An import the checker cannot follow would slip past every rule above.',
      severity: 'error',
      from: { path: '^src/' },
      to: { couldNotResolve: true },
    },
  ],
  options: {
    exclude: { path: ['\\.test\\.tsx?$', '^src/.*/test[A-Z][^/]*\\.tsx?$'] },
    doNotFollow: { path: 'node_modules' },
    // Type-only imports are dependencies too: a type from a higher layer ties a lower one to it.
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.js', '.mjs', '.json'] },
  },
};
