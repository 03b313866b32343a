import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { build, type Plugin, type Rolldown } from 'vite';
import react from '@vitejs/plugin-react';

/**
 * Asks for the text font with the page itself: the first screen's lines are measured as they are drawn, and a font
 * that arrives after them would change their heights.
 */
function preloadTextFont(): Plugin {
  return {
    name: 'tovrin-preload-text-font',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const font = Object.keys(ctx.bundle ?? {}).find((name) => /\/inter-latin-wght-normal-[^/]*\.woff2$/.test(name));
        if (!font) return [];
        return [{ tag: 'link', attrs: { rel: 'preload', href: `/${font}`, as: 'font', type: 'font/woff2', crossorigin: '' }, injectTo: 'head' }];
      },
    },
  };
}

/**
 * Links the app's own script (src/app/appStart.tsx, which src/main.tsx loads once the first screen allows it) and the
 * scripts it needs from the page's head, so that they are fetched and compiled with the page but run only when the
 * start asks for them; on a page with no first screen to paint, the app's script is run with the page (see below).
 */
function preloadAppStart(): Plugin {
  return {
    name: 'tovrin-preload-app-start',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle ?? {};
        const chunks = Object.values(bundle).filter((c) => c.type === 'chunk');
        const start = chunks.find((c) => c.facadeModuleId?.endsWith('/src/app/appStart.tsx'));
        if (!start) return [];
        const entries = new Set(chunks.filter((c) => c.isEntry).map((c) => c.fileName));
        const files: string[] = [];
        const visit = (file: string) => {
          if (entries.has(file) || files.includes(file)) return;
          files.push(file);
          const chunk = bundle[file];
          if (chunk?.type === 'chunk') chunk.imports.forEach(visit);
        };
        visit(start.fileName);
        const tags = files.map((file) => ({ tag: 'link', attrs: { rel: 'modulepreload', href: `/${file}`, crossorigin: '' }, injectTo: 'head' as const }));
        // Where no first screen is painted (any page but a note's), the app's script is written into the page as one
        // of its own module scripts, so that it runs, as the entry script does, in the task that ends the page's
        // parsing: loaded by the entry script instead, it would run in a task of its own, after a frame of the empty
        // page. Its start runs at once then (src/app/appStart.tsx). The script stands before the entry script, after
        // the painter's, and before the style sheet's link, which would hold the parser until the sheet is in.
        const atOnce =
          '<script>(function(){var e=window.__TOVRIN_FIRST_STATE__;if(e&&e.painting)return;window.__TOVRIN_APP_AT_ONCE__=true;' +
          `document.write('<script type="module" crossorigin src="/${start.fileName}"><\\/script>')})()</script>`;
        const entryTag = /<script type="module"[^>]*><\/script>/;
        if (!entryTag.test(html)) throw new Error("the page's entry script was not found");
        return { html: html.replace(entryTag, (tag) => `${atOnce}\n    ${tag}`), tags };
      },
    },
  };
}

const FIRST_SCREEN_MARK = '<!--first-screen-script-->';

/**
 * Puts the note's first-screen painter (src/boot/firstScreenScript.ts, bundled on its own into one small script) into
 * index.html as an inline script, where the page marks its place: it must run as soon as the early answer is in,
 * not after the app's script has loaded. The desktop shell allows the page's inline scripts by their digests, which
 * its build takes from the built page.
 */
function inlineFirstScreen(): Plugin {
  const entry = fileURLToPath(new URL('./src/boot/firstScreenScript.ts', import.meta.url));
  return {
    name: 'tovrin-inline-first-screen',
    transformIndexHtml: {
      order: 'pre',
      async handler(html) {
        if (!html.includes(FIRST_SCREEN_MARK)) return html;
        const out = await build({
          configFile: false,
          logLevel: 'warn',
          build: {
            write: false,
            minify: true,
            target: 'es2020',
            lib: { entry, formats: ['iife'], name: 'tovrinFirstScreen' },
          },
        });
        const outputs = (Array.isArray(out) ? out : [out]) as Rolldown.RolldownOutput[];
        const chunk = outputs.flatMap((o) => o.output).find((c) => c.type === 'chunk');
        if (!chunk || chunk.type !== 'chunk') throw new Error('the first-screen script was not built');
        // An inline script ends at the first "</script": the code never holds one.
        const code = chunk.code.trim().replace(/<\/(script)/gi, '<\\/$1');
        return html.replace(FIRST_SCREEN_MARK, `<script>${code}</script>`);
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), preloadTextFont(), preloadAppStart(), inlineFirstScreen()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell embeds every built file; fonts stay files rather than data URLs.
    assetsInlineLimit: 0,
    // One style sheet, loaded with the page: a page loaded later would otherwise add its own and restyle the whole
    // document when it arrives.
    cssCodeSplit: false,
    // The pages loaded later are fetched by the browser's own module loading; the preload helper's work of listing
    // and linking each page's files ran on the page's thread while the first screen was drawn.
    modulePreload: false,
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    // Rendering tests of long outlines take seconds on a loaded machine; the default 5 s failed there.
    testTimeout: 20000,
  },
});
