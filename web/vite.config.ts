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
  plugins: [react(), preloadTextFont(), inlineFirstScreen()],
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
