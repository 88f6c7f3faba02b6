import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

// The desktop shell's web engine is Chromium 102 (Qt WebEngine 6.4), so every
// script and style sheet is lowered to what that engine understands.
export default defineConfig({
  plugins: [sveltekit()],
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048
  },
  esbuild: { target: 'chrome102' },
  optimizeDeps: { esbuildOptions: { target: 'chrome102' } },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node'
  }
});
