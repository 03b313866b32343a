import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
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

export default defineConfig({
  plugins: [react(), preloadTextFont()],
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
