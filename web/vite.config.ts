import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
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
